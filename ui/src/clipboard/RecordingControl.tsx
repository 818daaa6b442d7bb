import { useCallback, useRef, useState } from 'react';
import { Icon } from '../frame/Icon';
import { timeOfDay, useI18n } from '../i18n';
import type { Params } from '../i18n';
import { commandApi, useVisibleInterval } from '../lib/bridge';
import type { ClipStatus } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { usePressOutside } from '../lib/pressOutside';

export const REDRAW_MS = 30_000;

const CHOICES: ReadonlyArray<{ label: string; minutes: number | undefined }> = [
  { label: 'rec.for15', minutes: 15 },
  { label: 'rec.for60', minutes: 60 },
  { label: 'rec.untilResume', minutes: undefined },
];

// The time left until a timed pause ends: whole minutes, at least one, and from an hour on whole hours.
export function timeLeft(untilMs: number, nowMs: number, t: (key: string, params?: Params) => string) {
  const minutes = Math.max(1, Math.round((untilMs - nowMs) / 60_000));
  return minutes >= 60 ? t('rec.hours', { n: Math.round(minutes / 60) }) : t('rec.minutes', { n: minutes });
}

export function RecordingControl({ status, compact = false, onError }: {
  status: ClipStatus;
  compact?: boolean;
  onError: (message: string) => void;
}) {
  const { t } = useI18n();
  const [menuOpen, setMenuOpen] = useState(false);
  const [, redraw] = useState(0);
  const rootRef = useRef<HTMLDivElement>(null);
  const until = status.paused ? status.pausedUntil : null;

  // The time left is told afresh while an end is shown.
  useVisibleInterval(() => redraw((n) => n + 1), REDRAW_MS, until !== null);

  usePressOutside(rootRef, menuOpen, useCallback(() => setMenuOpen(false), []));

  const setPaused = (paused: boolean, minutes?: number) => {
    commandApi.clipSetPaused(paused, minutes).catch((failure) => onError(errorText(failure)));
  };

  if (status.paused) {
    return (
      <div className={`recording paused${compact ? ' compact' : ''}`}>
        <Icon name="pause" />
        <div className="recording-text">
          <strong>{t('rec.paused')}</strong>
          {!compact && <span> {t('rec.pausedExplain')}</span>}{' '}
          <span>
            {until !== null
              ? t('rec.resumesAt', { time: timeOfDay(until), left: timeLeft(until, Date.now(), t) })
              : t('rec.staysOff')}
          </span>
        </div>
        <button type="button" className="btn primary" onClick={() => setPaused(false)}>{t('rec.resume')}</button>
      </div>
    );
  }
  if (compact) return null;
  return (
    <div className="recording on" ref={rootRef}>
      <span className="recording-dot" />
      <strong>{t('rec.saving')}</strong>
      <button type="button" className="btn" title={t('rec.pauseTitle')} aria-expanded={menuOpen}
        onClick={() => setMenuOpen((open) => !open)}>
        {t('rec.pause')}
        <Icon name="chevronDown" size={13} />
      </button>
      {menuOpen && (
        <div className="menu" role="menu">
          <p className="menu-hint">{t('rec.menuHint')}</p>
          {CHOICES.map((choice) => (
            <button type="button" role="menuitem" className="menu-item" key={choice.label}
              onClick={() => {
                setMenuOpen(false);
                setPaused(true, choice.minutes);
              }}>
              {t(choice.label)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
