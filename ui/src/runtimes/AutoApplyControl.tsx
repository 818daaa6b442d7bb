import { useState } from 'react';
import { commandApi, useMounted } from '../lib/bridge';
import type { AutoApply } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { useI18n } from '../i18n';
import { shortPath } from './logic';

// The switch of the prompt hook, which asks before it adds its line to the start-up file.
export function AutoApplyControl({ state, onChanged }: { state: AutoApply; onChanged: () => void }) {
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
