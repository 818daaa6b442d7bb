import { useEffect, useId, useRef } from 'react';
import { useI18n } from '../i18n';
import { Icon } from './Icon';

export interface ConfirmDialogProps {
  title: string;
  message: string;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({ title, message, confirmLabel, onConfirm, onCancel }: ConfirmDialogProps) {
  const { t } = useI18n();
  const titleId = useId();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;

  // The Cancel button takes the focus so that Enter, pressed out of habit, never confirms a deletion.
  useEffect(() => cancelRef.current?.focus(), []);

  // Escape is caught before anything else sees it, so it closes only this dialog and not the window or a dialog
  // underneath.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopImmediatePropagation();
      cancel.current();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  return (
    <div
      className="confirm-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onCancel();
      }}
    >
      <div className="confirm-dialog" role="alertdialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="confirm-body">
          <div className="confirm-icon">
            <Icon name="trash" size={20} />
          </div>
          <div>
            <h2 id={titleId} className="confirm-title">{title}</h2>
            <p className="muted">{message}</p>
          </div>
        </div>
        <div className="dialog-foot">
          <span className="spacer" />
          <button ref={cancelRef} type="button" className="btn" onClick={onCancel}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn danger-solid" onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
