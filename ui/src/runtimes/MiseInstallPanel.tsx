import { useI18n } from '../i18n';

// The offer to install mise for a language no manager looks after.
export function MiseInstallPanel({ busy, onInstall, onCancel }: { busy: boolean; onInstall: () => void; onCancel: () => void }) {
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
