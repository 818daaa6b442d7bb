import { useRef, useState } from 'react';
import { commandApi, hideWindow, useEscapeToHide, useWindowShown } from '../lib/bridge';
import { useEarlyKeys } from '../lib/earlyKeys';
import { errorText } from '../lib/errorText';
import { composing } from '../lib/keys';
import { useI18n } from '../i18n';
import { HintsBar } from '../frame/HintsBar';
import './quicknote.css';

type Hint = { kind: 'saved' | 'error'; text: string } | null;

export function QuickNotePopup() {
  const { t } = useI18n();
  const [text, setText] = useState('');
  const [hint, setHint] = useState<Hint>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const areaRef = useRef<HTMLTextAreaElement>(null);

  useEscapeToHide();
  // Typed before the popup's view was drawn, at its first showing.
  useEarlyKeys(setText);
  useWindowShown(() => setHint(null), () => areaRef.current);

  const save = async (open: boolean) => {
    const body = text.trim();
    if (body === '' || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      try {
        await commandApi.notesCreate(body);
      } catch (failure) {
        setHint({ kind: 'error', text: errorText(failure) });
        return;
      }
      setText('');
      setHint({ kind: 'saved', text: t('notePopup.saved') });
      try {
        if (open) await commandApi.show('notes');
        else await hideWindow();
      } catch (failure) {
        setHint({ kind: 'error', text: errorText(failure) });
      }
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  return (
    <div className="quicknote" data-mod="notes">
      <textarea
        ref={areaRef}
        rows={3}
        autoFocus
        value={text}
        placeholder={t('notePopup.placeholder')}
        aria-busy={busy}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key !== 'Enter' || event.shiftKey || composing(event.nativeEvent)) return;
          event.preventDefault();
          void save(event.ctrlKey || event.metaKey);
        }}
      />
      {hint ? (
        <div className={`quicknote-hint${hint.kind === 'error' ? ' error' : ''}`} role="status">{hint.text}</div>
      ) : (
        // The keys as their key caps draw them: spelled out, three Enters and a Shift took the row that the
        // labels of Spanish, French, Russian and Indonesian need at the popup's width.
        <HintsBar
          items={[
            { keys: ['↵'], label: t('hint.save') },
            { keys: ['⇧', '↵'], label: t('hint.newline') },
            { keys: ['Ctrl', '↵'], label: t('hint.saveOpen') },
            { keys: ['Esc'], label: t('hint.close') },
          ]}
        />
      )}
    </div>
  );
}
