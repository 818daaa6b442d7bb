import { useState } from 'react';
import { commandApi, useMounted } from '../lib/bridge';
import type { Runtime } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { useI18n } from '../i18n';
import { shortPath } from './logic';

// Pins a version for a chosen project folder in the manager's own file, showing what the file held before.
export function ProjectPinPanel({ runtime, defaultText, hookOn }: { runtime: Runtime; defaultText: string | null; hookOn: boolean }) {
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
