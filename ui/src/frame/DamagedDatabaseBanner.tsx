import { useState } from 'react';
import { commandApi } from '../lib/bridge';
import { useCoreRead } from '../lib/coreRead';
import { errorText } from '../lib/errorText';
import { useI18n } from '../i18n';
import { Icon } from './Icon';
import '../updates/updates.css';

// Above every tab once the core found the database file damaged: it writes nothing more into it, and a start
// again checks the file and offers to recover what still reads.
export function DamagedDatabaseBanner() {
  const { t } = useI18n();
  const info = useCoreRead(() => commandApi.appInfo(), { event: 'app://database-damaged' });
  const [failure, setFailure] = useState<string | null>(null);
  if (!info.value?.databaseDamaged) return null;
  const restart = () => {
    setFailure(null);
    commandApi.restart().catch((err) => setFailure(errorText(err)));
  };
  return (
    <div className="update-banner error" role="alert">
      <div className="update-banner-row">
        <Icon name="warning" />
        <span className="update-banner-text">{failure ?? t('database.damaged')}</span>
        <span className="spacer" />
        <button type="button" className="btn primary" onClick={restart}>
          {t('database.restart')}
        </button>
      </div>
    </div>
  );
}
