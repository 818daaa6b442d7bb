import { useState } from 'react';
import type { Installed, LangUpdate, RuntimeAction } from '../lib/bridge';
import { useI18n } from '../i18n';
import { sizeText } from './logic';

// One installed version: its size, an offered update, and making it the default or removing it after a question.
export function InstalledRow(props: {
  item: Installed;
  isDefault: boolean;
  update: LangUpdate | null;
  busy: boolean;
  onChange: (action: RuntimeAction, version: string) => void;
  onUpgrade: (u: LangUpdate) => void;
}) {
  const { item, isDefault, update, busy } = props;
  const { t } = useI18n();
  const [confirming, setConfirming] = useState(false);
  const size = sizeText(item.bytes);
  let title = '';
  if (update) {
    if (update.from === update.to) title = t('rt.update.titleInPlace', { channel: item.version, version: update.toVersion });
    else title = t(isDefault ? 'rt.update.titleDefault' : 'rt.update.title', { version: update.toVersion });
  }
  return (
    <li className={isDefault ? 'rt-row rt-default' : 'rt-row'}>
      <code>{item.version}</code>
      {isDefault && <span className="badge on">{t('rt.default')}</span>}
      <span className="muted small ltr">{size}</span>
      {update && !confirming && (
        <button
          type="button"
          className="btn small rt-accent"
          title={title}
          disabled={busy}
          onClick={() => props.onUpgrade(update)}
        >
          {`↑ ${update.toVersion}`}
        </button>
      )}
      <span className="spacer" />
      {confirming ? (
        <>
          <span className="small">{t('rt.uninstallConfirm', { version: item.version, size })}</span>
          <button
            type="button"
            className="btn small danger"
            disabled={busy}
            onClick={() => {
              setConfirming(false);
              props.onChange('uninstall', item.id);
            }}
          >
            {t('rt.uninstall')}
          </button>
          <button type="button" className="btn small" onClick={() => setConfirming(false)}>
            {t('common.cancel')}
          </button>
        </>
      ) : (
        !isDefault && (
          <>
            <button type="button" className="btn small" disabled={busy} onClick={() => props.onChange('set_default', item.id)}>
              {t('rt.makeDefault')}
            </button>
            <button type="button" className="btn small" disabled={busy} onClick={() => setConfirming(true)}>
              {t('rt.uninstall')}
            </button>
          </>
        )
      )}
    </li>
  );
}
