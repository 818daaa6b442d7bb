import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installEventReceiver, resetEvents } from '../lib/bridge/events';
import { installFakeBridge } from '../test/fakeBridge';
import type { FakeBridge, Handler } from '../test/fakeBridge';
import { applyLanguage } from '../i18n';
import { WHATS_NEW_SEEN_KEY } from '../lib/whatsNew';
import { WhatsNewBanner } from './WhatsNewBanner';

let bridge: FakeBridge;
async function open(version: string, done: boolean, handlers: Record<string, Handler> = {}) {
  bridge = installFakeBridge({
    update_status: () => ({ currentVersion: version, autoCheck: true, status: { state: 'idle' } }),
    app_onboarding: () => ({ done, offerUinput: false, pasteWorks: true }),
    ...handlers,
  });
  render(<WhatsNewBanner />);
  await waitFor(() => expect(bridge.calls.map((c) => c.cmd).sort()).toEqual(['app_onboarding', 'update_status']));
  await act(async () => {});
}
const banner = () => document.querySelector('.whatsnew-banner');

beforeEach(() => {
  resetEvents();
  installEventReceiver();
  localStorage.clear();
});
afterEach(() => act(() => applyLanguage('en', 'auto')));

describe('WhatsNewBanner', () => {
  it.each<[string, string, boolean, string | null, boolean, string | null]>([
    ['before onboarding it marks the version seen and shows nothing', '0.9.0', false, '0.8.1', false, '0.9.0'],
    ['after an update from an older version it shows', '0.9.0', true, '0.8.1', true, '0.8.1'],
    ['with nothing stored it shows', '0.9.0', true, null, true, null],
    ['once the version was seen it stays hidden', '0.9.0', true, '0.9.0', false, '0.9.0'],
    ['a version without notes shows nothing and stores nothing', '0.1.0', true, '0.0.9', false, '0.0.9'],
  ])('%s', async (_name, version, done, stored, shown, after) => {
    if (stored !== null) localStorage.setItem(WHATS_NEW_SEEN_KEY, stored);
    await open(version, done);
    // The answers can land a little after the calls were made.
    if (shown) await waitFor(() => expect(banner()).not.toBeNull());
    else expect(banner()).toBeNull();
    expect(localStorage.getItem(WHATS_NEW_SEEN_KEY)).toBe(after);
  });

  it('opens the notes of the running version, and Close marks it seen for good', async () => {
    localStorage.setItem(WHATS_NEW_SEEN_KEY, '0.8.1');
    await open('0.9.0', true);
    expect(banner()).toHaveAttribute('role', 'status');
    expect(banner()).toHaveClass('update-banner');
    expect(banner()!.querySelector('.update-banner-text')).toHaveTextContent('Brimlatch is now 0.9.0.');
    await userEvent.click(screen.getByRole('button', { name: 'What’s New' }));
    expect(banner()!.querySelectorAll('.release-notes li').length).toBeGreaterThan(0);
    expect(banner()!.querySelector('.release-notes h4')).toHaveTextContent('New');
    await userEvent.click(screen.getByTitle('Close'));
    expect(banner()).toBeNull();
    expect(localStorage.getItem(WHATS_NEW_SEEN_KEY)).toBe('0.9.0');
  });

  it.each<[string, string, RegExp]>([
    ['its own section', '0.9.0', /[\u3040-\u30ff\u4e00-\u9fff]/],
    ['the English section for a version its changelog lacks', '0.8.1', /^[\x20-\x7e’—…]+$/],
  ])('in Japanese shows %s', async (_name, version, script) => {
    await act(() => applyLanguage('ja', 'ja'));
    await open(version, true);
    await userEvent.click(banner()!.querySelector('.whats-new-toggle')!);
    const items = [...banner()!.querySelectorAll('.release-notes li')].map((li) => li.textContent ?? '');
    expect(items.length).toBeGreaterThan(0);
    for (const item of items) expect(item).toMatch(script);
  });

  it.each<[string, Record<string, Handler>]>([
    ['the status', { update_status: () => { throw { code: 'internal', message: 'no' }; } }],
    ['onboarding', { app_onboarding: () => { throw { code: 'internal', message: 'no' }; } }],
  ])('shows and stores nothing when %s cannot be read', async (_name, handlers) => {
    await open('0.9.0', false, handlers);
    expect(banner()).toBeNull();
    expect(localStorage.getItem(WHATS_NEW_SEEN_KEY)).toBeNull();
  });

  it('works on with a storage that throws', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    const write = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    await open('0.9.0', true);
    await userEvent.click(screen.getByTitle('Close'));
    expect(banner()).toBeNull();
    expect(write).toHaveBeenCalledWith(WHATS_NEW_SEEN_KEY, '0.9.0');
  });
});
