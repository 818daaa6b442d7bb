import { StrictMode, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { installEventReceiver, windowLabel } from './lib/bridge';
import { startLanguage } from './i18n';
import { rootViewFor } from './views';
import './frame/theme.css';

// The receiver goes in first, so the framework's queued events find it as soon as the page has loaded.
installEventReceiver();

const Root = rootViewFor(windowLabel());
void startLanguage().finally(() => {
  createRoot(document.getElementById('root')!).render(createElement(StrictMode, null, createElement(Root)));
});
