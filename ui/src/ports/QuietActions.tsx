import { useCallback, useRef, useState } from 'react';
import { useI18n } from '../i18n';
import { usePressOutside } from '../lib/pressOutside';

export interface QuietAction {
  label: string;
  run: () => void;
}

// A row's quieter actions: buttons beside the owner in a wide window, behind one menu button in a narrow one (the
// style sheet shows one form or the other), so the owner keeps its width and the row its one line.
export function QuietActions({ actions }: { actions: readonly QuietAction[] }) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const rootRef = useRef<HTMLSpanElement>(null);
  usePressOutside(rootRef, open, useCallback(() => setOpen(false), []));
  if (actions.length === 0) return null;
  return (
    <>
      {actions.map((action) => (
        <button type="button" className="btn small ports-hover ports-wide" key={action.label} onClick={action.run}>
          {action.label}
        </button>
      ))}
      <span className="ports-menu-root ports-narrow" ref={rootRef}>
        <button type="button" className="btn small" title={t('ports.more')} aria-label={t('ports.more')}
          aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((was) => !was)}>
          …
        </button>
        {open && (
          <div className="ports-menu" role="menu" onKeyDown={(event) => {
            if (event.key === 'Escape') setOpen(false);
          }}>
            {actions.map((action) => (
              <button type="button" role="menuitem" className="ports-menu-item" key={action.label} onClick={() => {
                setOpen(false);
                action.run();
              }}>
                {action.label}
              </button>
            ))}
          </div>
        )}
      </span>
    </>
  );
}
