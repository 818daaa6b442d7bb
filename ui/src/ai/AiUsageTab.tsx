import { useEffect, useState } from 'react';
import { commandApi, useCoreEvent, useMounted, useVisibleInterval } from '../lib/bridge';
import type { UsageSnapshot } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { useI18n } from '../i18n';
import type { TabViewProps } from '../frame/tabs';
import { platformOf } from '../lib/platform';
import { ringOptions } from './logic';
import { ProviderCard } from './ProviderCard';
import './ai.css';

// A snapshot older than this is refreshed when the tab is shown.
export const STALE_MS = 60_000;
// The time-left texts move on this often.
export const TICK_MS = 30_000;

const TRAY_LABEL = { linux: 'ai.tray', win: 'ai.tray.win', mac: 'ai.tray.mac' } as const;

export function AiUsageTab({ focusSignal }: TabViewProps) {
  const { t } = useI18n();
  const [snapshot, setSnapshot] = useState<UsageSnapshot | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const mounted = useMounted();

  const fail = (failure: unknown) => {
    if (mounted()) setError(errorText(failure));
  };

  const refresh = async () => {
    setBusy(true);
    try {
      const fresh = await commandApi.aiUsageRefresh();
      if (!mounted()) return;
      setSnapshot(fresh);
      setError(null);
    } catch (failure) {
      fail(failure);
    } finally {
      if (mounted()) setBusy(false);
    }
  };

  const read = async () => {
    try {
      const current = await commandApi.aiUsage();
      if (mounted()) setSnapshot(current);
      return current;
    } catch (failure) {
      fail(failure);
      return null;
    }
  };

  useEffect(() => {
    void read().then((current) => {
      if (current && (current.updatedAt === null || Date.now() - current.updatedAt > STALE_MS)) void refresh();
    });
  }, [focusSignal]);

  useCoreEvent('ai://usage', () => void read());

  useVisibleInterval(() => setNow(Date.now()), TICK_MS);

  if (!snapshot) return null;
  const ring = snapshot.ring === null ? '' : `${snapshot.ring.provider}|${snapshot.ring.window}`;
  const chooseRing = (value: string) => {
    const [provider, window] = value.split('|');
    commandApi.aiSetRing(value === '' ? null : { provider, window }).catch(fail);
  };
  return (
    <div className="ai-tab">
      <div className="ai-toolbar">
        <span className="muted">{t('ai.intro')}</span>
        <button type="button" className="btn" disabled={busy} onClick={() => void refresh()}>
          {t(busy ? 'ai.refreshing' : 'ai.refresh')}
        </button>
      </div>
      <div className="ai-tray-row">
        <label className="switch">
          <input
            type="checkbox"
            checked={snapshot.trayEnabled}
            onChange={(event) => commandApi.aiSetTray(event.target.checked).catch(fail)}
          />
          <span>{t(TRAY_LABEL[platformOf()])}</span>
        </label>
        {snapshot.trayEnabled && (
          <label className="ai-ring-choice">
            {t('ai.ring')}:{' '}
            <select value={ring} onChange={(event) => chooseRing(event.target.value)}>
              <option value="">{t('ai.ringAuto')}</option>
              {ringOptions(snapshot.providers).map((o) => (
                <option key={o.value} value={o.value}>
                  {o.text}
                </option>
              ))}
            </select>
          </label>
        )}
        {/* Ticked with nothing to show: no provider reports a share of its limit yet, which the tray cannot
            tell. */}
        {snapshot.trayEnabled && snapshot.ringShows === null && (
          <span className="muted small ai-ring-waiting">{t('ai.ringWaiting')}</span>
        )}
      </div>
      {error && <div className="banner error">{error}</div>}
      {snapshot.claudeKeychain === false && (
        <div className="banner info ai-keychain">
          <strong>{t('ai.keychain.title')}</strong>
          <p className="small">{t('ai.keychain.body')}</p>
          <button
            type="button"
            className="btn primary"
            onClick={() => commandApi.aiSetClaudeKeychain(true).catch(fail)}
          >
            {t('ai.keychain.allow')}
          </button>
        </div>
      )}
      {snapshot.providers.length === 0 ? (
        <div className="empty">{t('ai.none')}</div>
      ) : (
        <div className="ai-cards">
          {snapshot.providers.map((entry) => (
            <ProviderCard
              key={entry.provider}
              entry={entry}
              ring={snapshot.trayEnabled ? snapshot.ringShows : null}
              now={now}
            />
          ))}
        </div>
      )}
      {snapshot.claudeKeychain === true && (
        <button type="button" className="btn link small" onClick={() => commandApi.aiSetClaudeKeychain(false).catch(fail)}>
          {t('ai.keychain.stop')}
        </button>
      )}
    </div>
  );
}
