import { currentLocale, t } from './runtime';

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

const UNITS: ReadonlyArray<[Intl.RelativeTimeFormatUnit, number]> = [
  ['year', 365 * DAY],
  ['month', 30 * DAY],
  ['week', 7 * DAY],
  ['day', DAY],
  ['hour', HOUR],
  ['minute', MINUTE],
];

const relativeFormats = new Map<string, Intl.RelativeTimeFormat>();

function relativeFormat(locale: string): Intl.RelativeTimeFormat {
  let format = relativeFormats.get(locale);
  if (!format) {
    format = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
    relativeFormats.set(locale, format);
  }
  return format;
}

export function relativeTime(timeMs: number, nowMs: number = Date.now()): string {
  const diff = timeMs - nowMs;
  for (const [unit, length] of UNITS) {
    if (length <= Math.abs(diff)) return relativeFormat(currentLocale()).format(Math.round(diff / length), unit);
  }
  return t('time.justNow');
}

export function dateTime(timeMs: number): string {
  return new Date(timeMs).toLocaleString(currentLocale(), { dateStyle: 'full', timeStyle: 'short' });
}

export function timeOfDay(timeMs: number): string {
  return new Date(timeMs).toLocaleTimeString(currentLocale(), { hour: '2-digit', minute: '2-digit' });
}
