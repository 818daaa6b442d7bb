import { useEffect, useState } from 'react';
import { commandApi } from '../lib/bridge';
import type { PasteInfo, PasteMethod } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { Icon } from '../frame/Icon';
import { useI18n } from '../i18n';
import { pasteWorks } from './pasteRoad';
import './paste.css';

// The methods in their order, with the keys of their label and hint.
const METHODS: Array<[PasteMethod, string, string]> = [
  ['auto', 'paste.auto', 'paste.auto.hint'],
  ['uinput', 'paste.uinput', 'paste.uinput.hint'],
  ['portal', 'paste.portal', 'paste.portal.hint'],
];

// How a picked clipboard entry is typed into the focused window, and the virtual keyboard's access. The panel
// reads its state on first display and after each action; it neither polls nor listens for events.
export function AutoPastePanel() {
  const { t } = useI18n();
  const [info, setInfo] = useState<PasteInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [manual, setManual] = useState(false);

  const reread = () =>
    commandApi.clipPasteInfo().then(
      (reply) => setInfo(reply),
      (failure) => setError(errorText(failure)),
    );

  useEffect(() => {
    void reread();
  }, []);

  if (info === null) return null;

  const act = async (action: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
      void reread();
    }
  };
  const busyLabel = (idle: string) => (busy ? t('common.waitingPassword') : t(idle));
  // The road a paste takes now may not exist on this desktop; the user is told which one does, or that none does.
  const works = pasteWorks(info);
  const neither = !info.uinputAvailable && !info.portalAvailable;
  const using = neither ? 'paste.usingNone' : info.effective === 'uinput' ? 'paste.usingInstant' : 'paste.usingPortal';

  return (
    <div className="paste-settings">
      <p className="muted small">
        {t('paste.intro')}
        <b>{t(using)}</b>.
      </p>
      {!works && <div className="banner warn">{t(neither ? 'paste.noRoad' : 'paste.otherRoad')}</div>}
      <div className="radio-list">
        {METHODS.map(([method, label, hint]) => (
          <label key={method} className="radio">
            <input
              type="radio"
              name="paste-method"
              value={method}
              checked={info.method === method}
              onChange={() => void act(() => commandApi.clipSetPasteMethod(method))}
            />
            <span>{t(label)}</span>
            <span className="muted small"> · {t(hint)}</span>
          </label>
        ))}
      </div>
      {info.setupCommand !== '' && (
        <div className="setup-box">
          {info.uinputAvailable ? (
            <div className="row">
              <span className="ok-text">
                <Icon name="check" size={14} /> {t('paste.enabled')}
              </span>
              {info.ruleInstalled && (
                <button type="button" className="btn" disabled={busy} onClick={() => void act(() => commandApi.clipUinputDisable())}>
                  {busyLabel('paste.disable')}
                </button>
              )}
            </div>
          ) : (
            <>
              <p>
                <b>{t('paste.off')}</b>
                {/* Without pkexec no password prompt can come: the user runs the command by hand. */}
                {t(info.canEnable ? 'paste.offExplain' : 'paste.offExplainManual')}
              </p>
              <div className="row">
                {info.canEnable && (
                  <button
                    type="button"
                    className="btn primary"
                    disabled={busy}
                    onClick={() => void act(() => commandApi.clipUinputEnable())}
                  >
                    {busyLabel('paste.enable')}
                  </button>
                )}
                <button type="button" className="btn" onClick={() => setManual(!manual)}>
                  {manual ? t('paste.hide') : t('paste.manual')}
                </button>
              </div>
              {manual && (
                <>
                  <pre className="setup-command">{info.setupCommand}</pre>
                  <div className="row">
                    <button type="button" className="btn" onClick={() => void commandApi.clipboardWrite(info.setupCommand).catch(() => {})}>
                      {t('paste.copyCommand')}
                    </button>
                    <button type="button" className="btn" onClick={() => void reread()}>
                      {t('paste.checkAgain')}
                    </button>
                  </div>
                </>
              )}
            </>
          )}
        </div>
      )}
      {error !== null && <div className="banner error">{error}</div>}
    </div>
  );
}
