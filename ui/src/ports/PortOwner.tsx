import type { PortEntry } from '../lib/bridge';
import { useI18n } from '../i18n';
import { showControls } from '../lib/bidi';
import { Icon } from '../frame/Icon';
import { ownerForm } from './rows';

// The owner cell: the container that publishes the port, the user of a process we may not inspect or of a socket
// no process holds, or the process with its user and command line.
export function PortOwner({ row }: { row: PortEntry }) {
  const { t } = useI18n();
  const form = ownerForm(row);
  if (form === 'container' && row.container) {
    const { name, image, privatePort } = row.container;
    return (
      <div className="ports-owner">
        <div className="ports-owner-line">
          <Icon name="box" size={14} />
          <strong>{showControls(name)}</strong>
          <span className="muted">→ :{privatePort}</span>
        </div>
        <div className="muted small ports-detail" title={showControls(image)}>
          {showControls(image)}
        </div>
      </div>
    );
  }
  if (form === 'hidden' || form === 'unknown') {
    return (
      <div className="ports-owner">
        <div className="ports-owner-line">{row.user != null ? showControls(row.user) : t('ports.unknown')}</div>
        <div className="muted small">{t(form === 'hidden' ? 'ports.hidden' : 'ports.ownerUnknown')}</div>
      </div>
    );
  }
  return (
    <div className="ports-owner">
      <div className="ports-owner-line">
        <strong>{showControls(row.process ?? '?')}</strong>
        {row.user && <span className="muted">· {showControls(row.user)}</span>}
      </div>
      {row.cmdline && (
        <div className="muted small ports-detail" title={showControls(row.cmdline)}>
          {showControls(row.cmdline)}
        </div>
      )}
    </div>
  );
}
