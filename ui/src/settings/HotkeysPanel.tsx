import { useCallback, useEffect, useRef, useState } from 'react';
import { commandApi, windowHasFocus } from '../lib/bridge';
import type { HotkeyCheck, HotkeyConfig } from '../lib/bridge';
import { acceleratorText, swallowedByInputMethods } from '../lib/accelerator';
import { errorText } from '../lib/errorText';
import { keyLetter } from '../lib/keys';
import { useI18n } from '../i18n';

// The four hotkey rows, in the order they are shown: the target word the commands take, the key of its text in
// the configuration, and its label and hint.
const ROWS: ReadonlyArray<{ target: string; field: keyof HotkeyConfig; label: string; hint: string }> = [
  { target: 'notes', field: 'notes', label: 'hk.notes', hint: 'hk.notes.hint' },
  { target: 'quick-note', field: 'quickNote', label: 'hk.quickNote', hint: 'hk.quickNote.hint' },
  { target: 'clipboard', field: 'clipboard', label: 'hk.clipboard', hint: 'hk.clipboard.hint' },
  { target: 'ports', field: 'ports', label: 'hk.ports', hint: 'hk.ports.hint' },
];

const NOTICE_MS = 2500;
const MODIFIER_CODE = /^(Shift|Control|Alt|Meta|OS|Super)(Left|Right)?$/;
const SUPER_CODE = /^(Meta|OS|Super)(Left|Right)?$/;

// The key of a combination as the user's key caps read it: a letter or digit as the layout gives it, which is the
// key the grab then takes under that layout; F1 to F24 and Space by the key itself. None for keys a hotkey cannot
// use (keypad, arrows, Escape, Tab, punctuation).
function keyOf(event: KeyboardEvent): string | null {
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(event.code)) return event.code;
  if (event.code === 'Space') return 'Space';
  return event.code.startsWith('Numpad') ? null : keyLetter(event);
}

export function combinationOf(event: KeyboardEvent, superHeld: boolean): string | null {
  const key = keyOf(event);
  if (key === null) return null;
  const parts: string[] = [];
  if (superHeld || event.metaKey || event.getModifierState('Super') || event.getModifierState('OS')) parts.push('Super');
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  parts.push(key);
  return parts.join('+');
}

interface Recording {
  target: string;
  check: HotkeyCheck | null;
}

interface Notice {
  text: string;
}

// The hotkeys section of the settings tab: the four hotkeys, recording a new one from the keyboard with a check
// of each pressed combination, clearing one, and the defaults.
export function HotkeysPanel() {
  const { t } = useI18n();
  const [config, setConfig] = useState<HotkeyConfig | null>(null);
  const [strategy, setStrategy] = useState('');
  const [recording, setRecording] = useState<Recording | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const superHeld = useRef(false);
  const recordingRef = useRef<Recording | null>(null);
  // Counts the pressed combinations (and the recordings). A check reply is shown only while it answers the last
  // one, since replies overtake each other and Save saves the combination shown.
  const latestCheck = useRef(0);
  recordingRef.current = recording;

  useEffect(() => {
    commandApi.hotkeysGet().then(
      (info) => {
        setConfig(info.config);
        setStrategy(info.strategy);
      },
      () => {},
    );
  }, []);

  useEffect(() => {
    if (notice === null) return;
    const timer = setTimeout(() => setNotice(null), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  // Leaving the tab while recording gives the hotkeys back.
  useEffect(
    () => () => {
      if (recordingRef.current !== null) commandApi.hotkeysResume().catch(() => {});
    },
    [],
  );

  const finish = useCallback(
    async (save?: { target: string; text: string }) => {
      recordingRef.current = null;
      setRecording(null);
      superHeld.current = false;
      latestCheck.current += 1;
      try {
        if (save) {
          const next = await commandApi.hotkeysSet(save.target, save.text);
          setConfig(next);
          setNotice({ text: save.text === '' ? t('hk.removed') : t('hk.saved', { accel: save.text }) });
        } else {
          await commandApi.hotkeysResume();
        }
        setError(null);
      } catch (failure) {
        setError(errorText(failure));
        commandApi.hotkeysResume().catch(() => {});
      }
    },
    [t],
  );

  const start = async (target: string) => {
    setError(null);
    setNotice(null);
    try {
      await commandApi.hotkeysSuspend();
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    latestCheck.current += 1;
    setRecording({ target, check: null });
  };

  const recordingTarget = recording?.target ?? null;
  useEffect(() => {
    if (recordingTarget === null) return;
    const onKeyDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      if (MODIFIER_CODE.test(event.code)) {
        if (SUPER_CODE.test(event.code)) superHeld.current = true;
        return;
      }
      if (event.key === 'Escape' && !event.ctrlKey && !event.altKey && !event.metaKey && !superHeld.current) {
        void finish();
        return;
      }
      const combination = combinationOf(event, superHeld.current);
      if (combination === null) return;
      const asked = ++latestCheck.current;
      commandApi.hotkeysCheck(recordingTarget, combination).then(
        (check) => {
          if (asked !== latestCheck.current || recordingRef.current?.target !== recordingTarget) return;
          setRecording({ target: recordingTarget, check });
        },
        () => {},
      );
    };
    const onKeyUp = (event: KeyboardEvent) => {
      if (SUPER_CODE.test(event.code)) superHeld.current = false;
    };
    // The press of Super itself can take the page's focus: a desktop shell that grabs Super alone holds the
    // keyboard while it is down. Only a window that has really lost the focus ends the recording.
    const onBlur = () => {
      const end = () => {
        if (recordingRef.current?.target === recordingTarget) void finish();
      };
      windowHasFocus().then((focused) => {
        if (!focused) end();
      }, end);
    };
    window.addEventListener('keydown', onKeyDown, true);
    window.addEventListener('keyup', onKeyUp, true);
    window.addEventListener('blur', onBlur);
    return () => {
      window.removeEventListener('keydown', onKeyDown, true);
      window.removeEventListener('keyup', onKeyUp, true);
      window.removeEventListener('blur', onBlur);
    };
  }, [recordingTarget, finish]);

  const reset = async () => {
    try {
      setConfig(await commandApi.hotkeysReset());
      setNotice({ text: t('hk.restored') });
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  if (config === null) return null;
  // The input-method note only for a hotkey it concerns: the defaults hold none.
  const note =
    (strategy === 'GnomeKeybinding' ? t('hk.gnome') : strategy === 'Manual' ? t('hk.manual') : '') +
    (Object.values(config).some(swallowedByInputMethods) ? t('hk.ime') : '');
  const busy = recording !== null;

  const recordingCell = (rec: Recording) => {
    if (rec.check === null) {
      return (
        <span>
          <span className="recording-hint">{t('hk.press')}</span> <span className="muted">{t('hk.escCancel')}</span>
        </span>
      );
    }
    const check = rec.check;
    return (
      <div className="hk-check">
        <span>
          <kbd>{acceleratorText(check.normalized)}</kbd>
        </span>
        {check.error !== null ? (
          <div className="error-text small">{t('hk.tryAnother', { error: check.error })}</div>
        ) : (
          <>
            {check.conflicts.length > 0 && (
              <div className="warn-text small">{t('hk.conflict', { who: check.conflicts.join(', ') })}</div>
            )}
            {check.inputMethodWarning && <div className="warn-text small">{t('hk.imeWarning')}</div>}
            <div className="hk-save-row">
              <button
                type="button"
                className="btn primary"
                onClick={() => void finish({ target: rec.target, text: check.normalized })}
              >
                {t('hk.save')}
              </button>
              <button type="button" className="btn" onClick={() => void finish()}>
                {t('common.cancel')}
              </button>
              <span className="muted small">{t('hk.orAnother')}</span>
            </div>
          </>
        )}
      </div>
    );
  };

  return (
    <div className="hotkeys">
      <table className="hotkey-table">
        <tbody>
          {ROWS.map((row) => {
            const text = config[row.field];
            const recorded = recording?.target === row.target ? recording : null;
            return (
              <tr key={row.target} className={recorded ? 'recording' : undefined} data-target={row.target}>
                <td className="hk-label">
                  <div>{t(row.label)}</div>
                  <div className="small muted">{t(row.hint)}</div>
                </td>
                <td className="hk-value">
                  {recorded ? (
                    recordingCell(recorded)
                  ) : text === '' ? (
                    <span className="muted">{t('hk.notSet')}</span>
                  ) : (
                    <kbd>{acceleratorText(text)}</kbd>
                  )}
                </td>
                <td className="hk-actions">
                  {!recorded && (
                    <>
                      <button type="button" className="btn" disabled={busy} onClick={() => void start(row.target)}>
                        {t('hk.change')}
                      </button>
                      {text !== '' && (
                        <button
                          type="button"
                          className="btn"
                          disabled={busy}
                          onClick={() => void finish({ target: row.target, text: '' })}
                        >
                          {t('hk.clear')}
                        </button>
                      )}
                    </>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {error !== null && <div className="banner error">{error}</div>}
      {notice !== null && <div className="muted small">{notice.text}</div>}
      <button type="button" className="btn" disabled={busy} onClick={() => void reset()}>
        {t('hk.reset')}
      </button>
      {note !== '' && <p className="small muted">{note}</p>}
    </div>
  );
}
