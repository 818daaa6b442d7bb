import type { ProviderUsage, UsageWindow } from '../lib/bridge';
import { dateTime, t, timeOfDay } from '../i18n';

// The window ids the catalog names; any other window shows the provider's own label.
const WINDOW_KEYS: Readonly<Record<string, string>> = {
  five_hour: 'ai.window.five_hour',
  weekly: 'ai.window.weekly',
  weekly_opus: 'ai.window.weekly_opus',
  weekly_sonnet: 'ai.window.weekly_sonnet',
  monthly: 'ai.window.monthly',
  extra: 'ai.window.extra',
  extra_off: 'ai.window.extra_off',
  quota_hit: 'ai.window.quota_hit',
};

export function windowName(window: UsageWindow): string {
  const key = WINDOW_KEYS[window.id];
  return key === undefined ? window.label : t(key);
}

// The time of day for a time today, else the full local date and time.
export function shortTime(ms: number, now: Date = new Date()): string {
  const at = new Date(ms);
  const today =
    at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate();
  return today ? timeOfDay(ms) : dateTime(ms);
}

export function longTime(ms: number): string {
  return dateTime(ms);
}

export function timeLeft(ms: number): string {
  const minutes = Math.max(0, Math.ceil(ms / 60000));
  const d = Math.floor(minutes / 1440);
  const h = Math.floor((minutes % 1440) / 60);
  const m = minutes % 60;
  if (d > 0) return t('ai.duration.dh', { d, h });
  if (h > 0) return t('ai.duration.hm', { h, m });
  return t('ai.duration.min', { m });
}

// The text of an entry's error: the known codes as a muted note, anything else verbatim in a banner.
export function errorInfo(entry: ProviderUsage): { text: string; muted: boolean } | null {
  const { error, asOf } = entry;
  if (error === null) return null;
  switch (error) {
    case 'rate_limited':
      return asOf === null
        ? { text: t('ai.err.rate_limited_empty'), muted: true }
        : { text: t('ai.err.rate_limited', { time: shortTime(asOf) }), muted: true };
    case 'offline':
      return asOf === null
        ? { text: t('ai.err.offline_empty'), muted: true }
        : { text: t('ai.err.offline', { time: shortTime(asOf) }), muted: true };
    case 'login_expired':
      return { text: t('ai.err.login_expired'), muted: true };
    case 'no_data':
      return { text: t('ai.err.no_data'), muted: true };
    case 'no_percent':
      return { text: t('ai.err.no_percent'), muted: true };
    default:
      return { text: error, muted: false };
  }
}

export interface RingOption {
  value: string;
  text: string;
}

// The ring's choices: one per window with a percentage, for every provider in order.
export function ringOptions(providers: ProviderUsage[]): RingOption[] {
  return providers.flatMap((p) =>
    p.windows
      .filter((w) => w.usedPercent !== null)
      .map((w) => ({
        value: `${p.provider}|${w.id}`,
        text: `${p.name} · ${windowName(w)} (${Math.round(w.usedPercent as number)}%)`,
      })),
  );
}
