import { useEffect, useState } from 'react';
import { commandApi, useCoreEvent, useMounted } from '../lib/bridge';
import type { SysmonSnapshot } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { platformOf } from '../lib/platform';
import { useI18n } from '../i18n';
import { UsageGauge } from '../frame/UsageGauge';
import { METRICS, gaugeOf, withMetric } from './logic';
import type { MetricName } from './logic';
import './system.css';

export const REFRESH_MS = 2_000;

const TRAY_LABEL = { linux: 'sys.tray', win: 'sys.tray.win', mac: 'sys.tray.mac' } as const;
const ON_TOP_BAR = { linux: 'ai.onTopBar', win: 'ai.onTopBar.win', mac: 'ai.onTopBar.mac' } as const;

export function SystemTab() {
  const { t } = useI18n();
  const [snapshot, setSnapshot] = useState<SysmonSnapshot | null>(null);
  const [error, setError] = useState<string | null>(null);
  const mounted = useMounted();

  const refresh = async () => {
    try {
      const fresh = await commandApi.sysmonGet();
      if (!mounted()) return;
      setSnapshot(fresh);
      setError(null);
    } catch (failure) {
      if (mounted()) setError(errorText(failure));
    }
  };

  // Every 2 seconds while the tab is mounted, whether or not the window is visible.
  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    return () => clearInterval(timer);
  }, []);

  useCoreEvent('sysmon://settings', () => void refresh());

  const choose = async (metric: MetricName, on: boolean) => {
    if (!snapshot) return;
    try {
      const next = await commandApi.sysmonSetTray(withMetric(snapshot.tray, metric, on));
      if (mounted()) setSnapshot(next);
    } catch (failure) {
      if (mounted()) setError(errorText(failure));
    }
  };

  const banner = error && <div className="banner error">{error}</div>;
  if (!snapshot) return banner || null;
  const platform = platformOf();
  const label = (metric: MetricName) => t(`sys.${metric}`);
  return (
    <div className="system-tab">
      <p className="muted">{t('sys.intro')}</p>
      {banner}
      <div className="system-gauges">
        {METRICS.map((metric) => {
          const { value, lines } = gaugeOf(metric, snapshot.load);
          const shown = snapshot.tray[metric];
          return (
            <div
              key={metric}
              className={`system-gauge${shown ? ' system-gauge-shown' : ''}`}
              title={shown ? t(ON_TOP_BAR[platform]) : undefined}
            >
              <UsageGauge percent={value} size={96} stroke={9} />
              <div className="system-gauge-name">{label(metric)}</div>
              {lines.map((line, i) => (
                <div key={i} className={i > 0 ? 'small muted' : 'small'}>
                  {'key' in line ? (
                    t(line.key, line.values)
                  ) : 'path' in line ? (
                    <code className="system-mount">{line.path}</code>
                  ) : (
                    line.text
                  )}
                </div>
              ))}
            </div>
          );
        })}
      </div>
      <h3>{t(TRAY_LABEL[platform])}</h3>
      <div className="system-switches">
        {METRICS.map((metric) => (
          <label key={metric} className="switch">
            <input
              type="checkbox"
              checked={snapshot.tray[metric]}
              onChange={(event) => void choose(metric, event.target.checked)}
            />
            <span>{label(metric)}</span>
          </label>
        ))}
      </div>
      {platform === 'win' && <p className="muted small">{t('sys.trayHint.win')}</p>}
    </div>
  );
}
