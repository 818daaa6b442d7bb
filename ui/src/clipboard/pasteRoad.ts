import type { PasteInfo } from '../lib/bridge';

// Whether a paste can reach the window the user came from: the road a paste takes now exists on this desktop.
export const pasteWorks = (info: PasteInfo) => (info.effective === 'uinput' ? info.uinputAvailable : info.portalAvailable);
