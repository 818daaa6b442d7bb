import { useEffect, useRef, useState } from 'react';
import { commandApi, hideWindow, listen, useWindowShown } from '../lib/bridge';
import type { TabId } from '../lib/bridge';
import { useI18n } from '../i18n';
import { TABS, isTabId } from './tabs';
import type { MainWindowViews } from './tabs';

export function MainWindow({ views }: { views: MainWindowViews }) {
  const { t } = useI18n();
  const [active, setActive] = useState<TabId>('notes');
  // Unset until the core answers, and nothing is drawn until then: a first start shows its welcome screen first,
  // not the notes tab for a moment. A failed answer shows the tabs.
  const [onboarded, setOnboarded] = useState<boolean | undefined>(undefined);
  const [focusSignal, setFocusSignal] = useState(0);
  const activeRef = useRef(active);
  activeRef.current = active;

  useEffect(() => {
    commandApi.onboarding().then(
      (reply) => setOnboarded(reply.done),
      () => setOnboarded(true),
    );
  }, []);

  useWindowShown((payload) => {
    if (isTabId(payload.tab)) setActive(payload.tab);
    setFocusSignal(payload.shownAtMs);
  });

  // The core sends the tab of a hotkey pressed again: the same tab means "put the window away".
  useEffect(
    () =>
      listen('window://toggle-tab', (payload) => {
        if (payload === activeRef.current) {
          void hideWindow().catch(() => {});
        } else if (isTabId(payload)) {
          setActive(payload);
          setFocusSignal(Date.now());
        }
      }),
    [],
  );

  if (onboarded === undefined) return <div className="main" data-mod={active} />;
  if (onboarded === false) {
    const Welcome = views.welcome;
    return (
      <div className="main" data-mod={active}>
        <Welcome onDone={() => setOnboarded(true)} />
      </div>
    );
  }

  const View = views.tabs[active];
  const Footer = views.footer;
  const takesFocusSignal = TABS.find((tab) => tab.id === active)?.takesFocusSignal ?? false;
  return (
    <div className="main" data-mod={active}>
      <div className="tabs">
        <div className="segmented" role="tablist">
          {TABS.map((tab) => (
            <button
              key={tab.id}
              type="button"
              role="tab"
              aria-selected={tab.id === active}
              className={tab.id === active ? 'tab active' : 'tab'}
              data-mod={tab.id}
              onClick={() => setActive(tab.id)}
            >
              <span className="tab-dot" />
              {t(tab.labelKey)}
            </button>
          ))}
        </div>
      </div>
      {views.banners.map((Banner, index) => (
        <Banner key={index} />
      ))}
      <div className="content" role="tabpanel">
        <View key={active} focusSignal={takesFocusSignal ? focusSignal : 0} />
      </div>
      {Footer && <Footer onOpenSettings={() => setActive('settings')} />}
    </div>
  );
}
