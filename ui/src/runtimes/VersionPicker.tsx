import { useEffect, useState } from 'react';
import type { FormEvent } from 'react';
import { commandApi, useMounted } from '../lib/bridge';
import type { AvailableList, Runtime } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { relativeTime, useI18n } from '../i18n';
import { FILTER_FROM, PICK_LIMIT, hasLines, hasLts, shownVersions } from './logic';
import type { PickMode } from './logic';

// The versions a manager can install, by release line, long-term support or all, with a filter and a free entry.
export function VersionPicker({ runtime, busy, onPick }: { runtime: Runtime; busy: boolean; onPick: (v: string) => void }) {
  const { t } = useI18n();
  const mounted = useMounted();
  const [list, setList] = useState<AvailableList | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const [mode, setMode] = useState<PickMode>('lines');
  const [custom, setCustom] = useState('');

  useEffect(() => {
    setList(null);
    setFailure(null);
    commandApi.runtimesAvailable(runtime.id).then(
      (l) => mounted() && setList(l),
      (e) => mounted() && setFailure(errorText(e)),
    );
  }, [runtime.id]);

  const versions = list?.versions ?? [];
  const shown = shownVersions(versions, filter, mode);
  const chips: Array<{ mode: PickMode; text: string }> = [];
  if (hasLines(versions)) chips.push({ mode: 'lines', text: t('rt.pick.lines') });
  if (hasLts(versions)) chips.push({ mode: 'lts', text: t('rt.pick.lts') });
  chips.push({ mode: 'all', text: t('rt.pick.all', { n: versions.length }) });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (custom.trim() !== '') onPick(custom.trim());
  };

  return (
    <div className="rt-panel">
      <h4>{t('rt.pick.title', { name: runtime.name })}</h4>
      {runtime.freeInput && (
        <form className="row tight" onSubmit={submit}>
          <input
            value={custom}
            spellCheck={false}
            placeholder={t('rt.pick.custom')}
            onChange={(e) => setCustom(e.target.value)}
          />
          <button type="submit" className="btn primary" disabled={busy || custom.trim() === ''}>
            {t('rt.pick.install')}
          </button>
        </form>
      )}
      {failure && <div className="banner error">{failure}</div>}
      {!list && !failure && <div className="muted">{t('rt.pick.loading')}</div>}
      {list && (
        <>
          {list.stale && <div className="muted small">{t('rt.pick.stale', { time: relativeTime(list.fetchedAt) })}</div>}
          {versions.length > FILTER_FROM && (
            <>
              {chips.length > 1 && (
                <div className="row tight">
                  {chips.map((c) => (
                    <button
                      key={c.mode}
                      type="button"
                      className={c.mode === mode && filter === '' ? 'chip on' : 'chip'}
                      onClick={() => setMode(c.mode)}
                    >
                      {c.text}
                    </button>
                  ))}
                </div>
              )}
              <input
                value={filter}
                spellCheck={false}
                placeholder={t('rt.pick.filter')}
                onChange={(e) => setFilter(e.target.value)}
              />
            </>
          )}
          <ul className="rt-pick-list">
            {shown.slice(0, PICK_LIMIT).map((v) => (
              <li key={v.id} className="rt-row">
                <code>{v.version}</code>
                {v.tag && <span className="badge">{v.tag}</span>}
                <span className="spacer" />
                {v.installed ? (
                  <span className="muted small">{t('rt.pick.installed')}</span>
                ) : (
                  <button type="button" className="btn small" disabled={busy} onClick={() => onPick(v.id)}>
                    {t('rt.pick.install')}
                  </button>
                )}
              </li>
            ))}
          </ul>
          {shown.length > PICK_LIMIT && (
            <div className="muted small">{t('rt.pick.more', { n: PICK_LIMIT, total: shown.length })}</div>
          )}
        </>
      )}
    </div>
  );
}
