import { StrictMode, createElement } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { installEventReceiver, windowLabel } from './lib/bridge';
import { keepEarlyKeys, takeEarlyKeys } from './lib/earlyKeys';
import { startLanguage } from './i18n';
import { rootViewFor } from './views';
import './frame/theme.css';

// The receiver goes in first, so the framework's queued events find it as soon as the page has loaded.
installEventReceiver();
keepEarlyKeys();

const view = rootViewFor(windowLabel());
void startLanguage().finally(async () => {
  const Root = await view;
  const root = createRoot(document.getElementById('root')!);
  // Drawn at once, so a view with a field has taken the early keys by the end; a view without one drops them.
  flushSync(() => root.render(createElement(StrictMode, null, createElement(Root))));
  takeEarlyKeys();
});
