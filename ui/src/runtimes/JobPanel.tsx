import { commandApi } from '../lib/bridge';
import type { JobState, Runtime } from '../lib/bridge';
import { useI18n } from '../i18n';
import { appliedHint, jobTexts } from './logic';

// The version change of a card: its progress while it runs, then how it ended.
export function JobPanel({ job, runtime, hookOn, onDismiss }: {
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
