import { useEffect, useState } from 'react';
import type { FormEvent } from 'react';
import { commandApi, useCoreEvent, useMounted } from '../lib/bridge';
import type { AutoApply, AvailableList, Installed, JobState, LangUpdate, Runtime, ShellFix } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { relativeTime, useI18n } from '../i18n';
import type { TabViewProps } from '../frame/tabs';
import {
  FILTER_FROM, PICK_LIMIT, appliedHint, hasLines, hasLts, jobTexts, shortPath, shownVersions, sizeText,
} from './logic';
import type { PickMode } from './logic';
import './runtimes.css';

type Panel = 'none' | 'install' | 'mise' | 'fix' | 'project';

export function RuntimesTab({ focusSignal }: TabViewProps) {
  const { t } = useI18n();
  const mounted = useMounted();
  const [runtimes, setRuntimes] = useState<Runtime[] | null>(null);
  const [scanning, setScanning] = useState(false);
  const [job, setJob] = useState<JobState | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [autoApply, setAutoApply] = useState<AutoApply | null>(null);
  const [updates, setUpdates] = useState<LangUpdate[]>([]);
  const [adding, setAdding] = useState<string | null>(null);

  const scan = async (force: boolean) => {
    setScanning(true);
    try {
      const list = await commandApi.runtimesScan(force);
      if (!mounted()) return;
      setRuntimes(list);
      setError(null);
    } catch (failure) {
      if (mounted()) setError(errorText(failure));
    } finally {
      if (mounted()) setScanning(false);
    }
  };
  const loadUpdates = async () => {
    try {
      const list = await commandApi.runtimesUpdates();
      if (mounted()) setUpdates(list);
    } catch {
      if (mounted()) setUpdates([]);
    }
  };
  const readJob = () => {
    commandApi.runtimesJob().then((j) => mounted() && setJob(j), () => undefined);
  };
  const readAutoApply = () => {
    commandApi.runtimesAutoApply().then(
      (a) => mounted() && setAutoApply(a),
      () => mounted() && setAutoApply(null),
    );
  };

  useEffect(() => {
    // The unforced scan shows the cached state at once; the forced one brings it up to date.
    void scan(false).then(() => (mounted() ? scan(true) : undefined)).then(() => (mounted() ? loadUpdates() : undefined));
    readJob();
    readAutoApply();
  }, [focusSignal]);

  useCoreEvent('runtimes://job', readJob);
  useCoreEvent('runtimes://changed', () => {
    void scan(false).then(() => (mounted() ? loadUpdates() : undefined));
  });

  const change = (lang: string, action: 'install' | 'uninstall' | 'set_default' | 'install_manager', version: string) => {
    commandApi.runtimesRun(lang, action, version).catch((failure) => mounted() && setError(errorText(failure)));
  };
  const upgrade = (u: LangUpdate) => {
    commandApi.runtimesUpgrade(u.lang, u.from, u.to).catch((failure) => mounted() && setError(errorText(failure)));
  };

  if (runtimes === null) return <div className="empty rt-tab">{t('rt.scanning')}</div>;

  const busy = job?.running ?? false;
  const hookOn = autoApply?.on ?? false;
  const cards = runtimes.filter((r) => !r.addable || r.id === adding);
  const addable = runtimes.filter((r) => r.addable && r.id !== adding);

  return (
    <div className="rt-tab">
      <div className="row tight rt-head">
        {autoApply ? <AutoApplyControl state={autoApply} onChanged={readAutoApply} /> : <span className="spacer" />}
        <button type="button" className="btn" disabled={scanning} onClick={() => void scan(true)}>
          {t(scanning ? 'rt.scanning' : 'rt.rescan')}
        </button>
      </div>
      {error && <div className="banner error">{error}</div>}
      {cards.length === 0 ? (
        <div className="empty">{t('rt.none')}</div>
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
              onDismissJob={() => setJob(null)}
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

interface CardProps {
  runtime: Runtime;
  adding: boolean;
  job: JobState | null;
  busy: boolean;
  updates: LangUpdate[];
  hookOn: boolean;
  onChange: (action: 'install' | 'uninstall' | 'set_default' | 'install_manager', version: string) => void;
  onUpgrade: (u: LangUpdate) => void;
  onCloseAdd: () => void;
  onDismissJob: () => void;
  onRefresh: () => void;
}

function RuntimeCard(props: CardProps) {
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

function InstalledRow(props: {
  item: Installed;
  isDefault: boolean;
  update: LangUpdate | null;
  busy: boolean;
  onChange: CardProps['onChange'];
  onUpgrade: (u: LangUpdate) => void;
}) {
  const { item, isDefault, update, busy } = props;
  const { t } = useI18n();
  const [confirming, setConfirming] = useState(false);
  const size = sizeText(item.bytes);
  let title = '';
  if (update) {
    if (update.from === update.to) title = t('rt.update.titleInPlace', { channel: item.version, version: update.toVersion });
    else title = t(isDefault ? 'rt.update.titleDefault' : 'rt.update.title', { version: update.toVersion });
  }
  return (
    <li className={isDefault ? 'rt-row rt-default' : 'rt-row'}>
      <code>{item.version}</code>
      {isDefault && <span className="badge on">{t('rt.default')}</span>}
      <span className="muted small ltr">{size}</span>
      {update && !confirming && (
        <button
          type="button"
          className="btn small rt-accent"
          title={title}
          disabled={busy}
          onClick={() => props.onUpgrade(update)}
        >
          {`↑ ${update.toVersion}`}
        </button>
      )}
      <span className="spacer" />
      {confirming ? (
        <>
          <span className="small">{t('rt.uninstallConfirm', { version: item.version, size })}</span>
          <button
            type="button"
            className="btn small danger"
            disabled={busy}
            onClick={() => {
              setConfirming(false);
              props.onChange('uninstall', item.id);
            }}
          >
            {t('rt.uninstall')}
          </button>
          <button type="button" className="btn small" onClick={() => setConfirming(false)}>
            {t('common.cancel')}
          </button>
        </>
      ) : (
        !isDefault && (
          <>
            <button type="button" className="btn small" disabled={busy} onClick={() => props.onChange('set_default', item.id)}>
              {t('rt.makeDefault')}
            </button>
            <button type="button" className="btn small" disabled={busy} onClick={() => setConfirming(true)}>
              {t('rt.uninstall')}
            </button>
          </>
        )
      )}
    </li>
  );
}

function JobPanel({ job, runtime, hookOn, onDismiss }: {
  job: JobState; runtime: Runtime; hookOn: boolean; onDismiss: () => void;
}) {
  const { t } = useI18n();
  const { inPlace, doneKey, params } = jobTexts(job, runtime);
  if (job.running) {
    return (
      <div className="rt-job" role="status">
        <div className="row tight">
          <span>{inPlace ? t('rt.job.update', params) : t(`rt.job.${job.action}`, params)}</span>
          {job.percent !== null && <span>{`${Math.round(job.percent)}%`}</span>}
          <span className="spacer" />
          <button type="button" className="btn small" onClick={() => void commandApi.runtimesCancel().catch(() => undefined)}>
            {t('common.cancel')}
          </button>
        </div>
        <div className="rt-bar">
          {job.percent === null ? (
            <div className="rt-bar-inner rt-sliding" />
          ) : (
            <div className="rt-bar-inner" style={{ width: `${job.percent}%` }} />
          )}
        </div>
        {job.line !== '' && <div className="muted small rt-line">{job.line}</div>}
      </div>
    );
  }
  const hint = job.action === 'set_default' ? appliedHint(runtime, hookOn) : null;
  return (
    <div className={job.error !== null ? 'banner error rt-job' : 'banner info rt-job'} role="status">
      <div className="row tight">
        <span>
          {job.error !== null ? (
            <>
              {t('rt.job.failed')}: <code>{job.error}</code>
            </>
          ) : job.cancelled ? (
            t('rt.job.cancelled')
          ) : (
            t(doneKey, params)
          )}
        </span>
        <span className="spacer" />
        <button type="button" className="btn small" onClick={onDismiss}>{t('common.close')}</button>
      </div>
      {hint && job.error === null && !job.cancelled && <div className="small">{t(hint)}</div>}
    </div>
  );
}

function VersionPicker({ runtime, busy, onPick }: { runtime: Runtime; busy: boolean; onPick: (v: string) => void }) {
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

function ProjectPinPanel({ runtime, defaultText, hookOn }: { runtime: Runtime; defaultText: string | null; hookOn: boolean }) {
  const { t } = useI18n();
  const mounted = useMounted();
  const file = runtime.projectFile ?? '';
  const manager = runtime.manager ?? '';
  const initial = runtime.installed.find((i) => i.version === defaultText) ?? runtime.installed[0];
  const [folder, setFolder] = useState<string | null>(null);
  const [content, setContent] = useState<string | null>(null);
  const [version, setVersion] = useState<string>(initial?.id ?? '');
  const [done, setDone] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  const choose = async () => {
    setFailure(null);
    setDone(null);
    try {
      const dir = await commandApi.runtimesPickFolder();
      if (!mounted() || dir === null) return;
      setFolder(dir);
      const pin = await commandApi.runtimesProjectGet(dir, runtime.id);
      if (mounted()) setContent(pin.content);
    } catch (e) {
      if (mounted()) setFailure(errorText(e));
    }
  };
  const write = async () => {
    if (folder === null) return;
    try {
      const path = await commandApi.runtimesProjectSet(folder, runtime.id, version);
      if (!mounted()) return;
      setDone(path);
      setContent(null);
    } catch (e) {
      if (mounted()) setFailure(errorText(e));
    }
  };

  return (
    <div className="rt-panel">
      <h4>{t('rt.project.title')}</h4>
      <p className="small">
        {t('rt.project.intro', { file, manager })}{' '}
        {manager === 'nvm' && !hookOn ? t('rt.project.nvmUse') : t('rt.project.auto', { manager })}
      </p>
      <div className="row tight">
        <button type="button" className="btn" onClick={() => void choose()}>{t('rt.project.choose')}</button>
        {folder !== null && <code className="small">{shortPath(folder)}</code>}
      </div>
      {folder !== null && (
        <>
          {content !== null && (
            <>
              <div className="small">{t('rt.project.existing', { file })}</div>
              <pre className="rt-pre">{content}</pre>
            </>
          )}
          <div className="row tight">
            <label className="small">
              {t('rt.project.version')}{' '}
              <select value={version} onChange={(e) => setVersion(e.target.value)}>
                {runtime.installed.map((i) => (
                  <option key={i.id} value={i.id}>{i.version}</option>
                ))}
              </select>
            </label>
            <button type="button" className="btn primary" disabled={version === ''} onClick={() => void write()}>
              {t('rt.project.write', { file })}
            </button>
          </div>
        </>
      )}
      {done !== null && <div className="banner info">{t('rt.project.done', { file: shortPath(done) })}</div>}
      {failure && <div className="banner error">{failure}</div>}
    </div>
  );
}

function MiseInstallPanel({ busy, onInstall, onCancel }: { busy: boolean; onInstall: () => void; onCancel: () => void }) {
  const { t } = useI18n();
  return (
    <div className="rt-panel">
      <h4>{t('rt.mise.title')}</h4>
      <p className="small">{t('rt.mise.intro', { dir: '~/.local/bin' })}</p>
      <div className="row tight">
        <button type="button" className="btn primary" disabled={busy} onClick={onInstall}>{t('rt.mise.install')}</button>
        <button type="button" className="btn" onClick={onCancel}>{t('common.cancel')}</button>
      </div>
    </div>
  );
}

function AutoApplyControl({ state, onChanged }: { state: AutoApply; onChanged: () => void }) {
  const { t } = useI18n();
  const mounted = useMounted();
  const [confirming, setConfirming] = useState(false);
  const [done, setDone] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const set = async (on: boolean) => {
    try {
      await commandApi.runtimesSetAutoApply(on);
      if (!mounted()) return;
      setConfirming(false);
      setDone(on);
      onChanged();
    } catch (e) {
      if (mounted()) setFailure(errorText(e));
    }
  };
  const flip = (on: boolean) => {
    setFailure(null);
    setDone(false);
    if (on) setConfirming(true);
    else if (confirming) setConfirming(false);
    else void set(false);
  };

  return (
    <div className="rt-auto">
      <label className="switch">
        <input type="checkbox" checked={state.on || confirming} onChange={(e) => flip(e.target.checked)} />
        {t('rt.auto.label')}
      </label>
      <div className="muted small">{t('rt.auto.hint')}</div>
      {confirming && (
        <div className="rt-panel">
          <h4>{t('rt.auto.title', { file: shortPath(state.file) })}</h4>
          <p className="small">{t('rt.auto.intro', { script: shortPath(state.script) })}</p>
          <pre className="rt-pre rt-accent-text">{state.line}</pre>
          <div className="row tight">
            <button type="button" className="btn primary" onClick={() => void set(true)}>{t('rt.auto.apply')}</button>
            <button type="button" className="btn" onClick={() => setConfirming(false)}>{t('common.cancel')}</button>
          </div>
        </div>
      )}
      {done && <div className="banner info">{t('rt.auto.done')}</div>}
      {failure && <div className="banner error">{failure}</div>}
    </div>
  );
}

function ShellFixPanel({ lang, onClose, onSaved }: { lang: string; onClose: () => void; onSaved: () => void }) {
  const { t } = useI18n();
  const mounted = useMounted();
  const [fix, setFix] = useState<ShellFix | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [applied, setApplied] = useState<{ backup: string | null } | null>(null);

  useEffect(() => {
    commandApi.runtimesShellFix(lang).then(
      (f) => mounted() && setFix(f),
      (e) => mounted() && setFailure(errorText(e)),
    );
  }, [lang]);

  if (!fix) return failure ? <div className="banner error">{failure}</div> : null;
  const file = shortPath(fix.file);
  const apply = async () => {
    try {
      const result = await commandApi.runtimesShellApply(lang);
      if (!mounted()) return;
      setApplied({ backup: result.backup });
      onSaved();
    } catch (e) {
      if (mounted()) setFailure(errorText(e));
    }
  };
  const undo = async () => {
    try {
      await commandApi.runtimesShellUndo();
      if (!mounted()) return;
      onSaved();
      onClose();
    } catch (e) {
      if (mounted()) setFailure(errorText(e));
    }
  };

  return (
    <div className="rt-panel">
      <h4>{t('rt.fix.title', { file })}</h4>
      <p className="small">{t('rt.fix.intro')}</p>
      <pre className="rt-pre">
        {'# >>> brimlatch >>>\n'}
        {fix.lines.map((line, i) => (
          <span key={i} className={fix.current.includes(line) ? undefined : 'rt-accent-text rt-new'}>
            {`${shortPath(line)}\n`}
          </span>
        ))}
        {'# <<< brimlatch <<<'}
      </pre>
      {applied ? (
        <div className="banner info">
          {t('rt.fix.done')}
          {applied.backup && <div className="small">{t('rt.fix.backup', { file: shortPath(applied.backup) })}</div>}
          <button type="button" className="btn small" onClick={onClose}>{t('common.close')}</button>
        </div>
      ) : (
        <div className="row tight">
          <button type="button" className="btn primary" onClick={() => void apply()}>{t('rt.fix.apply')}</button>
          <button type="button" className="btn" onClick={onClose}>{t('common.cancel')}</button>
        </div>
      )}
      {fix.current.length > 0 && !applied && (
        <button type="button" className="btn link small" onClick={() => void undo()}>
          {t('rt.fix.undo', { file })}
        </button>
      )}
      {failure && <div className="banner error">{failure}</div>}
    </div>
  );
}
