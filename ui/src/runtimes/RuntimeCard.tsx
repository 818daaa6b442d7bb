import { useEffect, useState } from 'react';
import type { JobState, LangUpdate, Runtime, RuntimeAction } from '../lib/bridge';
import { useI18n } from '../i18n';
import { InstalledRow } from './InstalledRow';
import { JobPanel } from './JobPanel';
import { MiseInstallPanel } from './MiseInstallPanel';
import { ProjectPinPanel } from './ProjectPinPanel';
import { ShellFixPanel } from './ShellFixPanel';
import { VersionPicker } from './VersionPicker';
import { shortPath } from './logic';

type Panel = 'none' | 'install' | 'mise' | 'fix' | 'project';

interface CardProps {
  runtime: Runtime;
  adding: boolean;
  job: JobState | null;
  busy: boolean;
  updates: LangUpdate[];
  hookOn: boolean;
  onChange: (action: RuntimeAction, version: string) => void;
  onUpgrade: (u: LangUpdate) => void;
  onCloseAdd: () => void;
  onDismissJob: () => void;
  onRefresh: () => void;
}

// One language: what the terminal uses, its trouble and fix, the installed versions and the panel open below them.
export function RuntimeCard(props: CardProps) {
  const { runtime: r, adding, job, busy, updates, hookOn } = props;
  const { t } = useI18n();
  const [panel, setPanel] = useState<Panel>(adding ? (r.manager ? 'install' : 'mise') : 'none');
  const toggle = (p: Panel) => setPanel((old) => (old === p ? 'none' : p));
  const hasManager = r.manager !== null;

  // mise was just installed for a language being added: go on to its versions.
  useEffect(() => {
    if (adding && hasManager) setPanel((old) => (old === 'mise' || old === 'none' ? 'install' : old));
  }, [adding, hasManager]);

  const jobRunning = job?.running ?? false;
  const defaultText = r.installed.find((i) => i.id === r.default)?.version ?? null;

  return (
    <section className="rt-card" data-lang={r.id}>
      <div className="row tight">
        <h3>{r.name}</h3>
        {r.manager ? (
          <span className="badge">{r.managerVersion ? `${r.manager} ${r.managerVersion}` : r.manager}</span>
        ) : (
          !adding && <span className="badge">{t('rt.system')}</span>
        )}
        {adding && !jobRunning && (
          <>
            <span className="spacer" />
            <button type="button" className="btn small" onClick={props.onCloseAdd}>{t('common.close')}</button>
          </>
        )}
      </div>
      <div className="rt-uses">
        {t('rt.terminalUses')}{' '}
        {r.active ? (
          <>
            <b className="ltr">{r.active.version}</b>{' '}
            <code className="small rt-path" title={r.active.path}>{shortPath(r.active.path)}</code>
          </>
        ) : (
          <span>{t('rt.notOnPath')}</span>
        )}
      </div>
      {r.issue && (
        <div className="banner warn">
          {t(`rt.issue.${r.issue.kind}`, {
            active: r.active?.version ?? t('rt.nothing'),
            expected: r.issue.expected,
            manager: r.manager ?? '',
          })}
          {r.issue.fix.length > 0 && (
            <button type="button" className="btn small" onClick={() => toggle('fix')}>{t('rt.fix')}</button>
          )}
        </div>
      )}
      {panel === 'fix' && <ShellFixPanel lang={r.id} onClose={() => setPanel('none')} onSaved={props.onRefresh} />}
      {job && <JobPanel job={job} runtime={r} hookOn={hookOn} onDismiss={props.onDismissJob} />}
      {hasManager ? (
        <>
          {r.installed.length === 0 ? (
            <div className="muted">{t('rt.noneInstalled', { manager: r.manager ?? '' })}</div>
          ) : (
            <ul className="rt-installed">
              {r.installed.map((i) => (
                <InstalledRow
                  key={i.id}
                  item={i}
                  isDefault={i.id === r.default}
                  update={updates.find((u) => u.from === i.id) ?? null}
                  busy={busy}
                  onChange={props.onChange}
                  onUpgrade={props.onUpgrade}
                />
              ))}
            </ul>
          )}
          <div className="row tight">
            <button type="button" className="btn" disabled={busy} onClick={() => toggle('install')}>
              {t('rt.install')}
            </button>
            {r.installed.length > 0 && (
              <button type="button" className="btn" onClick={() => toggle('project')}>{t('rt.project')}</button>
            )}
          </div>
          {panel === 'install' && (
            <VersionPicker
              runtime={r}
              busy={busy}
              onPick={(version) => {
                props.onChange('install', version);
                setPanel('none');
              }}
            />
          )}
          {panel === 'project' && <ProjectPinPanel runtime={r} defaultText={defaultText} hookOn={hookOn} />}
        </>
      ) : jobRunning && r.installManager ? null : r.installManager ? (
        <>
          {!adding && <p className="muted small">{t('rt.readOnly')}</p>}
          <button type="button" className="btn" disabled={busy} onClick={() => toggle('mise')}>
            {t('rt.mise.offer', { name: r.name })}
          </button>
          {panel === 'mise' && (
            <MiseInstallPanel
              busy={busy}
              onInstall={() => {
                props.onChange('install_manager', '');
                setPanel('none');
              }}
              onCancel={() => setPanel('none')}
            />
          )}
        </>
      ) : (
        <p className="muted small">{t('rt.readOnly')}</p>
      )}
    </section>
  );
}
