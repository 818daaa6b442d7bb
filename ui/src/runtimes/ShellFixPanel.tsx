import { useEffect, useState } from 'react';
import { commandApi, useMounted } from '../lib/bridge';
import type { ShellFix } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { useI18n } from '../i18n';
import { shortPath } from './logic';

// The block a start-up file needs for the manager's versions to come first, with its apply and undo.
export function ShellFixPanel({ lang, onClose, onSaved }: { lang: string; onClose: () => void; onSaved: () => void }) {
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
