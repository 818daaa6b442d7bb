import { useState } from 'react';
import type { FormEvent, ReactNode } from 'react';
import { commandApi } from '../lib/bridge';
import type { Enabled, SyncStatus } from '../lib/bridge';
import { clampText, errorText } from '../lib/errorText';
import { relativeTime, useI18n } from '../i18n';
import { useSyncStatus } from './useSyncStatus';
import './sync.css';

type View = 'start' | 'enable' | 'join' | 'done';
const MIN_PASSPHRASE = 8;
const CODE_PLACEHOLDER = 'BL1-XXXXXX-XXXXXX-…';

// Runs one action of the panel: busy meanwhile, its failure's text in the banner, the success handed on.
type Run = <T>(action: () => Promise<T>, done?: (value: T) => void) => void;

function ErrorBanner({ error }: { error: string | null }) {
  return error === null ? null : <div className="banner error">{error}</div>;
}

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="sync-field">
      <span>{label}</span>
      {children}
    </label>
  );
}

// The sync code and the recovery key are copied as secrets, so that clipboard histories leave them out.
function CopyButton({ text }: { text: string }) {
  const { t } = useI18n();
  const [copied, setCopied] = useState(false);
  const copy = () =>
    commandApi.clipboardWrite(text, true).then(
      () => setCopied(true),
      () => {},
    );
  return (
    <button type="button" className="btn small" onClick={() => void copy()}>
      {copied ? t('common.copied') : t('common.copy')}
    </button>
  );
}

// One form of the panel: its title and introduction, its fields, the banner, the submit button (its busy label
// while busy, pressable only when ready) and, where it has one, the way back.
function SyncForm({ title, intro, ready, busy, submit, busyLabel, onSubmit, error, onBack, children }: {
  title: string; intro: string; ready: boolean; busy: boolean; submit: string; busyLabel: string;
  onSubmit: () => void; error: string | null; onBack?: () => void; children: ReactNode;
}) {
  const { t } = useI18n();
  const send = (event: FormEvent) => {
    event.preventDefault();
    if (ready) onSubmit();
  };
  const button = (
    <button type="submit" className="btn primary" disabled={!ready}>
      {busy ? busyLabel : submit}
    </button>
  );
  return (
    <form className="sync-form" onSubmit={send}>
      <h4>{title}</h4>
      <p className="muted">{intro}</p>
      {children}
      <ErrorBanner error={error} />
      {onBack === undefined ? (
        button
      ) : (
        <div className="row tight">
          {button}
          <button type="button" className="btn" onClick={onBack}>
            {t('sync.back')}
          </button>
        </div>
      )}
    </form>
  );
}

function EnableForm({ busy, error, run, onEnabled, onBack }: {
  busy: boolean; error: string | null; run: Run; onEnabled: (reply: Enabled) => void; onBack: () => void;
}) {
  const { t } = useI18n();
  const [pass, setPass] = useState('');
  const [repeat, setRepeat] = useState('');
  const mismatch = repeat !== '' && repeat !== pass;
  const ready = !busy && pass.length >= MIN_PASSPHRASE && pass === repeat;
  return (
    <SyncForm
      title={t('sync.create.title')}
      intro={t('sync.create.intro')}
      ready={ready}
      busy={busy}
      submit={t('sync.cloud.enable')}
      busyLabel={t('sync.cloud.enabling')}
      onSubmit={() => run(() => commandApi.syncEnable(pass), onEnabled)}
      error={error}
      onBack={onBack}
    >
      <Field label={t('sync.create.pass')}>
        <input type="password" autoFocus value={pass} onChange={(e) => setPass(e.target.value)} />
      </Field>
      <Field label={t('sync.create.repeat')}>
        <input type="password" value={repeat} onChange={(e) => setRepeat(e.target.value)} />
      </Field>
      {mismatch && <div className="sync-mismatch error small">{t('sync.create.mismatch')}</div>}
    </SyncForm>
  );
}

function JoinForm({ busy, error, run, onJoined, onBack }: {
  busy: boolean; error: string | null; run: Run; onJoined: () => void; onBack: () => void;
}) {
  const { t } = useI18n();
  const [code, setCode] = useState('');
  const [secret, setSecret] = useState('');
  const ready = !busy && code.trim() !== '' && secret !== '';
  return (
    <SyncForm
      title={t('sync.join.title')}
      intro={t('sync.join.intro')}
      ready={ready}
      busy={busy}
      submit={t('sync.join.button')}
      busyLabel={t('sync.join.busy')}
      onSubmit={() => run(() => commandApi.syncJoin(code, secret), onJoined)}
      error={error}
      onBack={onBack}
    >
      <Field label={t('sync.cloud.code')}>
        <input
          type="text"
          className="sync-code-input"
          autoFocus
          spellCheck={false}
          placeholder={CODE_PLACEHOLDER}
          value={code}
          onChange={(e) => setCode(e.target.value)}
        />
      </Field>
      <Field label={t('sync.unlock.label')}>
        <input type="password" value={secret} onChange={(e) => setSecret(e.target.value)} />
      </Field>
    </SyncForm>
  );
}

function UnlockForm({ busy, error, run }: { busy: boolean; error: string | null; run: Run }) {
  const { t } = useI18n();
  const [secret, setSecret] = useState('');
  return (
    <SyncForm
      title={t('sync.unlock.title')}
      intro={t('sync.unlock.intro')}
      ready={!busy && secret !== ''}
      busy={busy}
      submit={t('sync.unlock.button')}
      busyLabel={t('sync.unlock.busy')}
      onSubmit={() => run(() => commandApi.syncUnlock(secret))}
      error={error}
    >
      <Field label={t('sync.unlock.label')}>
        <input type="password" autoFocus value={secret} onChange={(e) => setSecret(e.target.value)} />
      </Field>
    </SyncForm>
  );
}

// Shown once, right after sync was turned on: the recovery key cannot be shown again.
function DoneView({ enabled, onDone }: { enabled: Enabled; onDone: () => void }) {
  const { t } = useI18n();
  const [saved, setSaved] = useState(false);
  return (
    <div className="sync-form">
      <h4>{t('sync.done.title')}</h4>
      <p>{t('sync.done.code')}</p>
      <div className="sync-code-box">
        <code className="sync-code">{enabled.syncCode}</code>
        <CopyButton text={enabled.syncCode} />
      </div>
      <p>{t('sync.recovery.intro')}</p>
      <div className="sync-code-box">
        <pre className="recovery-key">{enabled.recoveryKey}</pre>
        <CopyButton text={enabled.recoveryKey} />
      </div>
      <label className="sync-check">
        <input type="checkbox" checked={saved} onChange={(e) => setSaved(e.target.checked)} />
        <span>{t('sync.recovery.saved')}</span>
      </label>
      <button type="button" className="btn primary" disabled={!saved} onClick={onDone}>
        {t('sync.recovery.done')}
      </button>
    </div>
  );
}

function StartView({ notice, onEnable, onJoin }: { notice: string | null; onEnable: () => void; onJoin: () => void }) {
  const { t } = useI18n();
  return (
    <div className="sync-start">
      {notice === 'bucket_removed' && <div className="banner info">{t('sync.notice.bucketRemoved')}</div>}
      <p>{t('sync.cloud.intro')}</p>
      <div className="row tight">
        <button type="button" className="btn primary" onClick={onEnable}>
          {t('sync.cloud.enable')}
        </button>
        <button type="button" className="btn" onClick={onJoin}>
          {t('sync.cloud.haveCode')}
        </button>
      </div>
      <p className="small muted">{t('sync.e2e')}</p>
    </div>
  );
}

function CodeReveal() {
  const { t } = useI18n();
  const [code, setCode] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  if (code !== null) {
    return (
      <div className="sync-reveal">
        <code className="sync-code">{code}</code>
        <CopyButton text={code} />
        <p className="small muted">{t('sync.cloud.codeHint')}</p>
      </div>
    );
  }
  const show = () =>
    commandApi.syncCode().then(setCode, (error) => setFailure(errorText(error)));
  return (
    <span>
      <button type="button" className="btn small" onClick={() => void show()}>
        {t('sync.cloud.showCode')}
      </button>
      {failure !== null && <span className="small error"> {failure}</span>}
    </span>
  );
}

function DisconnectControl({ busy, run }: { busy: boolean; run: Run }) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const [deleteCloud, setDeleteCloud] = useState(false);
  if (!open) {
    return (
      <button type="button" className="btn" onClick={() => setOpen(true)}>
        {t('sync.disconnect')}
      </button>
    );
  }
  return (
    <div className="sync-disconnect">
      <p className="muted">{t('sync.disconnect.confirm')}</p>
      <label className="sync-check">
        <input type="checkbox" checked={deleteCloud} onChange={(e) => setDeleteCloud(e.target.checked)} />
        <span>{t('sync.disconnect.deleteCloud')}</span>
      </label>
      <div className="row tight">
        <button type="button" className="btn danger" disabled={busy} onClick={() => run(() => commandApi.syncDisconnect(deleteCloud))}>
          {deleteCloud ? t('sync.disconnect.deleteButton') : t('sync.disconnect.button')}
        </button>
        <button type="button" className="btn" onClick={() => setOpen(false)}>
          {t('common.cancel')}
        </button>
      </div>
    </div>
  );
}

function StatusView({ status, busy, error, run }: { status: SyncStatus; busy: boolean; error: string | null; run: Run }) {
  const { t } = useI18n();
  const report = status.lastReport;
  return (
    <div className="sync-status-view">
      <dl className="sync-status">
        <dt>{t('sync.status')}</dt>
        <dd>
          <strong className={`sync-state ${status.state}`}>{t(`sync.state.${status.state}`)}</strong>
          {status.lastSyncAt !== null && (
            <span className="muted">{t('sync.lastSync', { time: relativeTime(status.lastSyncAt) })}</span>
          )}
        </dd>
        {status.lastError !== null && (
          <>
            <dt>{t('sync.lastError')}</dt>
            <dd className="error">{clampText(status.lastError)}</dd>
          </>
        )}
        {report !== null && (
          <>
            <dt>{t('sync.lastRound')}</dt>
            <dd>
              {`↓ ${report.pulled} · ↑ ${report.pushed}`}
              {report.conflicts > 0 && t('sync.conflicts', { n: report.conflicts })}
            </dd>
          </>
        )}
        <dt>{t('sync.cloud.code')}</dt>
        <dd>
          <CodeReveal />
        </dd>
      </dl>
      <ErrorBanner error={error} />
      <div className="row tight">
        {/* The pass runs on its own; its outcome comes back as a status. */}
        <button type="button" className="btn" disabled={busy} onClick={() => void commandApi.syncNow().catch(() => {})}>
          {t('sync.now')}
        </button>
        <DisconnectControl busy={busy} run={run} />
      </div>
      <p className="small muted">{t('sync.e2e')}</p>
    </div>
  );
}

// What the panel shows: the view the user chose where the status allows it, else what the status calls for.
type Shown = 'done' | 'enable' | 'join' | 'start' | 'locked' | 'status';

function shownView(view: View, enabled: Enabled | null, status: SyncStatus, busy: boolean): Shown {
  if (view === 'done' && enabled !== null) return 'done';
  // Turning sync on or joining changes the status before the reply comes: the form stays until it has its answer.
  if (status.state === 'disabled' || (busy && (view === 'enable' || view === 'join'))) {
    return view === 'enable' || view === 'join' ? view : 'start';
  }
  return status.state === 'locked' ? 'locked' : 'status';
}

// The "Sync" section of the settings tab: turn on, join, unlock, the status, the code, a pass now, turn off.
export function SyncPanel() {
  const status = useSyncStatus();
  const [view, setView] = useState<View>('start');
  const [enabled, setEnabled] = useState<Enabled | null>(null);
  // A failure belongs to the view whose action failed: a view the status brings in starts without it.
  const [failure, setFailure] = useState<{ at: Shown; text: string } | null>(null);
  const [busy, setBusy] = useState(false);

  if (status === null) return null;
  const shown = shownView(view, enabled, status, busy);
  const error = failure !== null && failure.at === shown ? failure.text : null;
  const go = (next: View) => {
    setView(next);
    setFailure(null);
  };
  const run: Run = (action, done) => {
    setBusy(true);
    setFailure(null);
    action()
      .then(
        (value) => done?.(value),
        (reason) => setFailure({ at: shown, text: errorText(reason) }),
      )
      .finally(() => setBusy(false));
  };

  // One root for the panel's styles, whichever view it shows.
  const content = (() => {
    switch (shown) {
      case 'done':
        return (
          enabled !== null && (
            <DoneView
              enabled={enabled}
              onDone={() => {
                setEnabled(null);
                go('start');
              }}
            />
          )
        );
      case 'enable': {
        const onEnabled = (reply: Enabled) => {
          setEnabled(reply);
          go('done');
        };
        return <EnableForm busy={busy} error={error} run={run} onEnabled={onEnabled} onBack={() => go('start')} />;
      }
      case 'join':
        return <JoinForm busy={busy} error={error} run={run} onJoined={() => go('start')} onBack={() => go('start')} />;
      case 'start':
        return <StartView notice={status.notice} onEnable={() => go('enable')} onJoin={() => go('join')} />;
      case 'locked':
        return <UnlockForm busy={busy} error={error} run={run} />;
      case 'status':
        return <StatusView status={status} busy={busy} error={error} run={run} />;
    }
  })();
  return <div className="sync-panel">{content}</div>;
}
