import { Fragment, useEffect, useState } from 'react';
import { commandApi } from '../lib/bridge';
import type { HotkeyConfig } from '../lib/bridge';
import { acceleratorText, namesMac } from '../lib/accelerator';
import { errorText } from '../lib/errorText';
import { markWhatsNewSeen } from '../lib/whatsNew';
import { LANGUAGES, setLanguage, useI18n } from '../i18n';
import './welcome.css';

// The three hotkeys a new user gets most from, each with what it brings up.
const HOTKEY_ROWS: ReadonlyArray<[keyof HotkeyConfig, string]> = [
  ['notes', 'welcome.notes'],
  ['clipboard', 'welcome.clipboard'],
  ['ports', 'welcome.ports'],
];

function OptionCard({ name, checked, onChange, title, hint }: {
  name: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  title: string;
  hint: string;
}) {
  const { t } = useI18n();
  return (
    <label className="welcome-option">
      <input type="checkbox" name={name} checked={checked} onChange={(event) => onChange(event.target.checked)} />
      <span>
        <b>{title}</b> {t('welcome.recommended')}
        <span className="welcome-hint small muted">{hint}</span>
      </span>
    </label>
  );
}

// Shown in the main window in place of the tabs until onboarding is done: the language, the hotkeys, start at login
// and, where it is needed and can be set up, instant paste; Get started applies them and sets the flag.
export function WelcomeScreen({ onDone }: { onDone: () => void }) {
  const { t, lang, pref } = useI18n();
  const [offerInstant, setOfferInstant] = useState(false);
  // Until the core says otherwise a paste is taken to work, so nothing is claimed without an answer.
  const [pasteWorks, setPasteWorks] = useState(true);
  const [instantChosen, setInstantChosen] = useState(true);
  const [autostartChosen, setAutostartChosen] = useState(true);
  const [hotkeys, setHotkeys] = useState<HotkeyConfig | null>(null);
  const [noTray, setNoTray] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Either answer missing leaves the screen as it starts: no hotkey list, no instant-paste card.
  useEffect(() => {
    commandApi.onboarding().then(
      (reply) => {
        setOfferInstant(reply.offerUinput);
        setPasteWorks(reply.pasteWorks);
      },
      () => {},
    );
    commandApi.hotkeysGet().then(
      (reply) => setHotkeys(reply.config),
      () => {},
    );
    commandApi.appInfo().then(
      (reply) => setNoTray(reply.trayHost === 'absent'),
      () => {},
    );
  }, []);

  const getStarted = async () => {
    setBusy(true);
    setError(null);
    // Start at login stays in the settings tab, so a refusal here need not stop the user.
    await commandApi.autostartSet(autostartChosen).catch(() => {});
    let instantSetUp = false;
    if (offerInstant && instantChosen) {
      try {
        await commandApi.clipUinputEnable();
        instantSetUp = true;
      } catch (failure) {
        setError(t('welcome.instantFailed', { error: errorText(failure) }));
        setBusy(false);
        setOfferInstant(false);
        return;
      }
    }
    try {
      await commandApi.onboardingFinish();
    } catch (failure) {
      // The flag is not stored, so the screen stays; a set-up already done is not asked for again.
      setError(errorText(failure));
      setBusy(false);
      if (instantSetUp) setOfferInstant(false);
      return;
    }
    // Onboarding is done by now: without the version the notes of this one may show once, which is no reason to
    // keep the user here.
    try {
      markWhatsNewSeen((await commandApi.updateStatus()).currentVersion);
    } catch {
      // See above.
    }
    onDone();
  };

  return (
    <div className="welcome-screen">
      <div className="welcome">
        <div className="welcome-lang">
          <select
            aria-label={t('settings.language')}
            value={pref === 'auto' ? lang : pref}
            onChange={(event) => void setLanguage(event.target.value).catch(() => {})}
          >
            {LANGUAGES.map((language) => (
              <option key={language.code} value={language.code}>
                {language.name}
              </option>
            ))}
          </select>
        </div>
        <h1 className="welcome-title">{t('welcome.title')}</h1>
        {/* Above the intro, which leads into the list of shortcuts. */}
        {noTray && <div className="banner warn welcome-no-tray">{t('welcome.noTray')}</div>}
        <p className="welcome-intro muted">
          {t(noTray ? 'welcome.intro.noTray' : namesMac() ? 'welcome.intro.mac' : 'welcome.intro')}
        </p>
        {hotkeys && (
          <div className="welcome-keys">
            {HOTKEY_ROWS.map(([target, key]) => (
              <Fragment key={target}>
                <kbd>{acceleratorText(hotkeys[target])}</kbd>
                <span>{t(key)}</span>
              </Fragment>
            ))}
          </div>
        )}
        <OptionCard
          name="autostart"
          checked={autostartChosen}
          onChange={setAutostartChosen}
          title={t('welcome.autostart')}
          hint={t('welcome.autostartHint')}
        />
        {!pasteWorks && (
          <div className="banner warn welcome-paste">
            {t(offerInstant ? 'welcome.pasteNone' : 'welcome.pasteNoneManual')}
          </div>
        )}
        {offerInstant && (
          <OptionCard
            name="instant"
            checked={instantChosen}
            onChange={setInstantChosen}
            title={t('welcome.instant')}
            hint={t('welcome.instantHint')}
          />
        )}
        {error !== null && (
          <div className="banner error" role="alert">
            {error}
          </div>
        )}
        <button type="button" className="btn primary big welcome-start" disabled={busy} onClick={getStarted}>
          {busy ? t('common.waitingPassword') : t('welcome.start')}
        </button>
        <p className="welcome-footer small muted">{t('welcome.footer')}</p>
      </div>
    </div>
  );
}
