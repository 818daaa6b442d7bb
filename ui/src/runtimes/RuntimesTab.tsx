import { useState } from 'react';
import type { TabViewProps } from '../frame/tabs';
import { useI18n } from '../i18n';
import { AutoApplyControl } from './AutoApplyControl';
import { RuntimeCard } from './RuntimeCard';
import { shortPath } from './logic';
import { useRuntimesData } from './useRuntimesData';
import './runtimes.css';

// The line that makes a login bash read ~/.bashrc too.
const SOURCE_RC = '[ -f ~/.bashrc ] && . ~/.bashrc';

export function RuntimesTab({ focusSignal }: TabViewProps) {
  const { t } = useI18n();
  const { runtimes, probeTimedOut, loginSkipsRc, scanning, job, error, autoApply, updates, scan, readAutoApply, dismissJob, change, upgrade } =
    useRuntimesData(focusSignal);
  const [adding, setAdding] = useState<string | null>(null);

  if (runtimes === null) return <div className="empty rt-tab">{t('rt.scanning')}</div>;

  const busy = job?.running ?? false;
  const hookOn = autoApply?.on ?? false;
  // A shell that outlasted the probe told nothing, so nothing can be said missing from it: no fix and no offer.
  const rows = probeTimedOut ? runtimes.map((r) => ({ ...r, issue: null })) : runtimes;
  const cards = rows.filter((r) => (probeTimedOut ? !r.addable : !r.addable || r.id === adding));
  const addable = probeTimedOut ? [] : rows.filter((r) => r.addable && r.id !== adding);

  return (
    <div className="rt-tab">
      <div className="row tight rt-head">
        {autoApply ? <AutoApplyControl state={autoApply} onChanged={readAutoApply} /> : <span className="spacer" />}
        <button type="button" className="btn" disabled={scanning} onClick={() => void scan(true)}>
          {t(scanning ? 'rt.scanning' : 'rt.rescan')}
        </button>
      </div>
      {error && <div className="banner error">{error}</div>}
      {probeTimedOut && <div className="banner warn">{t('rt.probeTimedOut')}</div>}
      {loginSkipsRc && (
        <div className="banner warn">
          {t('rt.loginSkipsRc', { file: shortPath(loginSkipsRc) })} <code>{SOURCE_RC}</code>
        </div>
      )}
      {cards.length === 0 ? (
        !probeTimedOut && <div className="empty">{t('rt.none')}</div>
      ) : (
        <div className="rt-grid">
          {cards.map((r) => (
            <RuntimeCard
              key={r.id}
              runtime={r}
              adding={r.addable}
              job={job?.lang === r.id ? job : null}
              busy={busy}
              updates={updates.filter((u) => u.lang === r.id)}
              hookOn={hookOn}
              onChange={(action, version) => change(r.id, action, version)}
              onUpgrade={upgrade}
              onCloseAdd={() => setAdding(null)}
              onDismissJob={dismissJob}
              onRefresh={() => void scan(false)}
            />
          ))}
        </div>
      )}
      {addable.length > 0 && (
        <div className="rt-add">
          <h3>{t('rt.add.title')}</h3>
          <div className="row tight rt-chips">
            {addable.map((r) => (
              <button key={r.id} type="button" className="chip" onClick={() => setAdding(r.id)}>
                {`+ ${r.name}`}
              </button>
            ))}
          </div>
          <div className="muted small">{t('rt.add.hint')}</div>
        </div>
      )}
      <p className="muted small rt-footnote">{t('rt.footnote')}</p>
    </div>
  );
}
