import { useEffect, useState } from 'react';
import type { ComponentType } from 'react';
import { commandApi } from '../lib/bridge';
import type { AppInfo } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { LANGUAGES, setLanguage, useI18n } from '../i18n';
import type { TabViewProps } from '../frame/tabs';
import { HotkeysPanel } from './HotkeysPanel';
import './settings.css';

const REFRESH_MS = 2000;

// The panels other features own, placed under their headings; a section whose panel is not given is left out.
export interface SettingsPanels {
  sync?: ComponentType;
  autoPaste?: ComponentType;
  updates?: ComponentType;
}

// "linux · X11/native · gnome"; the desktop reads as unknown when none was detected.
export function sessionLine(info: Pick<AppInfo, 'os' | 'wayland' | 'desktop'>, unknown: string): string {
  return [info.os, info.wayland ? 'Wayland' : 'X11/native', info.desktop === '' ? unknown : info.desktop].join(' · ');
}

// Without a panel that shows the tray icon, a start at login opens the window instead of hiding in the tray.
function StartupSwitch({ noTray }: { noTray: boolean }) {
  const { t } = useI18n();
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let mounted = true;
    commandApi.autostartGet().then(
      (on) => mounted && setEnabled(on),
      (failure) => mounted && setError(errorText(failure)),
    );
    return () => {
      mounted = false;
    };
  }, []);

  if (enabled === null && error === null) return null;
  const change = (next: boolean) => {
    const before = enabled;
    setEnabled(next);
    // The reply is the desktop's state after the change; a refusal puts the box back.
    commandApi.autostartSet(next).then(setEnabled, (failure) => {
      setError(errorText(failure));
      setEnabled(before);
    });
  };
  return (
    <>
      <label className="switch">
        <input type="checkbox" checked={enabled === true} onChange={(event) => change(event.target.checked)} />
        <span>{t(noTray ? 'settings.autostart.noTray' : 'settings.autostart')}</span>
      </label>
      {error !== null && <div className="banner error">{error}</div>}
    </>
  );
}

function Heading({ text }: { text: string }) {
  return <h3 className="settings-heading">{text}</h3>;
}

// The settings tab: language, start at login, the panels of the features, what this program is and where it
// runs, and quitting. The information is read again every two seconds while the tab is shown.
export function settingsTab(panels: SettingsPanels): ComponentType<TabViewProps> {
  const { sync: Sync, autoPaste: AutoPaste, updates: Updates } = panels;
  return function SettingsTab() {
    const { t, pref } = useI18n();
    const [info, setInfo] = useState<AppInfo | null>(null);

    useEffect(() => {
      let mounted = true;
      const refresh = () =>
        commandApi.appInfo().then(
          (reply) => mounted && setInfo(reply),
          () => {},
        );
      void refresh();
      const timer = setInterval(refresh, REFRESH_MS);
      return () => {
        mounted = false;
        clearInterval(timer);
      };
    }, []);

    if (info === null) return null;
    return (
      <div className="settings-tab">
        <Heading text={t('settings.language')} />
        <select
          className="lang-select"
          aria-label={t('settings.language')}
          value={pref}
          onChange={(event) => void setLanguage(event.target.value).catch(() => {})}
        >
          <option value="auto">{t('settings.language.auto')}</option>
          {LANGUAGES.map((language) => (
            <option key={language.code} value={language.code}>
              {language.name}
            </option>
          ))}
        </select>
        <Heading text={t('settings.startup')} />
        <StartupSwitch noTray={info.trayHost === 'absent'} />
        {info.trayHost === 'absent' && <div className="banner warn no-tray">{t('welcome.noTray')}</div>}
        {Sync && (
          <>
            <Heading text={t('settings.sync')} />
            <Sync />
          </>
        )}
        <Heading text={t('settings.hotkeys')} />
        <HotkeysPanel />
        {AutoPaste && (
          <>
            <Heading text={t('settings.autoPaste')} />
            <AutoPaste />
          </>
        )}
        {Updates && (
          <>
            <Heading text={t('settings.updates')} />
            <Updates />
          </>
        )}
        <Heading text={t('settings.about')} />
        <dl className="about-list">
          <dt>{t('settings.version')}</dt>
          <dd><span className="ltr">{info.version}</span></dd>
          <dt>{t('settings.session')}</dt>
          <dd>{sessionLine(info, t('settings.unknown'))}</dd>
          <dt>{t('settings.device')}</dt>
          <dd>
            <code>{info.deviceId}</code>
          </dd>
          <dt>{t('settings.data')}</dt>
          <dd>
            <code>{info.dataDir}</code>
          </dd>
        </dl>
        <button type="button" className="btn quit" onClick={() => void commandApi.quit().catch(() => {})}>
          {t('settings.quit')}
        </button>
      </div>
    );
  };
}
