export { invoke, windowLabel } from './transport';
export { installEventReceiver, listen } from './events';
export { commandApi } from './commands';
export { hideWindow, useCoreEvent, useEscapeToHide, useWindowShown, windowHasFocus } from './hooks';
export type * from './types';
export { useMounted, useVisibleInterval } from './live';
