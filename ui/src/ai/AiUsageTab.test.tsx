import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, expect, it } from 'vitest';
import type { ProviderUsage, UsageSnapshot, UsageWindow } from '../lib/bridge';
import { installEventReceiver, resetEvents } from '../lib/bridge/events';
import { installFakeBridge } from '../test/fakeBridge';
import type { Handler } from '../test/fakeBridge';
import { AiUsageTab } from './AiUsageTab';
import { errorInfo, ringOptions, timeLeft, windowName } from './logic';

function win(id: string, usedPercent: number | null, over: Partial<UsageWindow> = {}): UsageWindow {
  return { id, label: id.replace('_', ' '), usedPercent, resetsAt: null, detail: null, ...over };
}

function provider(over: Partial<ProviderUsage> = {}): ProviderUsage {
  return {
    provider: 'codex', name: 'Codex', plan: null, windows: [], source: 'local', asOf: null, error: null, ...over,
  };
}

const CODEX = provider({ plan: 'plus', windows: [win('five_hour', 40.4), win('weekly', 12.5)], asOf: 1 });
const CLAUDE = provider({
  provider: 'claude', name: 'Claude', source: 'live', windows: [win('five_hour', 80), win('extra_off', null)],
});

function snapshot(over: Partial<UsageSnapshot> = {}): UsageSnapshot {
  return {
    providers: [CLAUDE, CODEX], updatedAt: Date.now() - 30_000, headline: 80,
    ringShows: { provider: 'claude', window: 'five_hour' }, ring: null, trayEnabled: true, claudeKeychain: null,
    ...over,
  };
}

function start(first: UsageSnapshot, handlers: Record<string, Handler> = {}) {
  const bridge = installFakeBridge({
    ai_usage_get: () => first,
    ai_usage_refresh: () => snapshot(),
    ai_set_ring: () => null,
    ai_set_tray: () => null,
    ...handlers,
  });
  const view = render(<AiUsageTab focusSignal={0} />);
  return { bridge, view };
}

beforeEach(() => {
  resetEvents();
  installEventReceiver();
});

it('refreshes at once a snapshot that was never refreshed, and not one 30 seconds old', async () => {
  const cases: Array<[string, UsageSnapshot, number]> = [
    ['never refreshed', snapshot({ updatedAt: null, providers: [] }), 1],
    ['30 seconds old', snapshot(), 0],
    ['two minutes old', snapshot({ updatedAt: Date.now() - 120_000 }), 1],
  ];
  for (const [what, first, refreshes] of cases) {
    const { bridge, view } = start(first);
    await screen.findByText('Usage limits of the AI tools found on this computer.');
    // The answers still on their way arrive before the count is taken.
    await act(async () => {});
    expect(bridge.callsOf('ai_usage_refresh').length, what).toBe(refreshes);
    view.unmount();
  }
});

it('keeps the button off while a refresh runs, and a failed one keeps the numbers and shows why', async () => {
  let fail: (error: unknown) => void = () => {};
  start(snapshot(), {
    ai_usage_refresh: () => new Promise((_, reject) => { fail = reject; }),
  });
  const button = await screen.findByRole('button', { name: 'Refresh' });
  fireEvent.click(button);
  expect(await screen.findByRole('button', { name: 'Refreshing…' })).toBeDisabled();
  await act(async () => fail({ code: 'internal', message: 'task failed' }));
  expect(await screen.findByText('task failed')).toBeInTheDocument();
  expect(screen.getByRole('button', { name: 'Refresh' })).toBeEnabled();
  expect(screen.getByRole('img', { name: '80%' })).toBeInTheDocument();
});

it('reads the snapshot again on every usage event', async () => {
  let current = snapshot();
  const { bridge } = start(current, { ai_usage_get: () => current });
  await screen.findByRole('img', { name: '80%' });
  current = snapshot({ providers: [provider({ windows: [win('five_hour', 55)] })] });
  act(() => bridge.emit('ai://usage', { ignored: true }));
  expect(await screen.findByRole('img', { name: '55%' })).toBeInTheDocument();
});

it('offers each window with a percentage for the ring, and sends null for the automatic choice', async () => {
  const { bridge } = start(snapshot({ ring: { provider: 'codex', window: 'weekly' } }));
  const select = (await screen.findByRole('combobox')) as HTMLSelectElement;
  expect([...select.options].map((o) => [o.value, o.text])).toEqual([
    ['', 'Automatic (highest 5-hour limit)'],
    ['claude|five_hour', 'Claude · 5-hour limit (80%)'],
    ['codex|five_hour', 'Codex · 5-hour limit (40%)'],
    ['codex|weekly', 'Codex · Weekly limit (13%)'],
  ]);
  expect(select.value).toBe('codex|weekly');
  fireEvent.change(select, { target: { value: '' } });
  fireEvent.change(select, { target: { value: 'claude|five_hour' } });
  await waitFor(() =>
    expect(bridge.callsOf('ai_set_ring')).toEqual([{ choice: null }, { choice: { provider: 'claude', window: 'five_hour' } }]),
  );
});

it('hides the ring choice and its highlight while the tray is off', async () => {
  const on = start(snapshot());
  await screen.findByRole('combobox');
  expect(document.querySelectorAll('.ai-gauge-ring')).toHaveLength(1);
  on.view.unmount();
  start(snapshot({ trayEnabled: false }));
  await screen.findByRole('img', { name: '80%' });
  expect(screen.queryByRole('combobox')).toBeNull();
  expect(document.querySelectorAll('.ai-gauge-ring')).toHaveLength(0);
});

it('says why a ticked ring shows nothing while no tool reports a percentage', async () => {
  const WAITING = 'The ring appears once an AI tool reports how much of its limit is used.';
  const cases: Array<[string, Partial<UsageSnapshot>, boolean]> = [
    ['no tool found', { providers: [], ringShows: null, headline: null }, true],
    ['a ring shown', {}, false],
    ['the tray off', { providers: [], ringShows: null, trayEnabled: false }, false],
  ];
  for (const [name, over, shown] of cases) {
    const { view } = start(snapshot(over));
    await screen.findByRole('checkbox');
    expect(screen.queryByText(WAITING) !== null, name).toBe(shown);
    view.unmount();
  }
});

it('shows the Keychain offer only when the option is exactly off', async () => {
  const cases: Array<[boolean | null, string | null]> = [
    [false, 'Read Claude login'],
    [true, 'Stop reading the Claude login from the Keychain'],
    [null, null],
  ];
  for (const [keychain, button] of cases) {
    const { view } = start(snapshot({ claudeKeychain: keychain }));
    await screen.findByRole('img', { name: '80%' });
    for (const name of ['Read Claude login', 'Stop reading the Claude login from the Keychain']) {
      expect(screen.queryByRole('button', { name }) !== null, `${keychain} ${name}`).toBe(name === button);
    }
    view.unmount();
  }
});

it('shows the plan as a badge when it has one, taking an empty plan for none', async () => {
  const cases: Array<[string | null, string[]]> = [
    ['Max', ['Max']],
    ['', []],
    [null, []],
  ];
  for (const [plan, badges] of cases) {
    const { view } = start(snapshot({ providers: [{ ...CLAUDE, plan }] }));
    await screen.findByRole('img', { name: '80%' });
    const shown = [...document.querySelectorAll('.ai-card-head > .badge')].map((b) => b.textContent);
    expect(shown, String(plan)).toEqual(badges);
    view.unmount();
  }
});

it('gives each error its text, a known code muted and any other verbatim', () => {
  const asOf = new Date(2025, 5, 12, 9, 5).getTime();
  const cases: Array<[string, number | null, { text: string; muted: boolean } | null]> = [
    ['offline', null, { text: 'Offline; retrying shortly.', muted: true }],
    ['rate_limited', null, { text: 'The provider is limiting how often usage can be checked; retrying shortly.', muted: true }],
    ['login_expired', asOf, { text: 'Claude Code login expired. Open Claude Code once to refresh it.', muted: true }],
    ['no_data', null, { text: 'No numbers yet: they appear after you use this tool once.', muted: true }],
    ['no_percent', null, { text: 'This tool does not report how much of its quota is used.', muted: true }],
    ['usage request failed (HTTP 500)', null, { text: 'usage request failed (HTTP 500)', muted: false }],
  ];
  for (const [error, at, expected] of cases) expect(errorInfo(provider({ error, asOf: at })), error).toEqual(expected);
  expect(errorInfo(provider())).toBeNull();
  const offline = errorInfo(provider({ error: 'offline', asOf }));
  expect(offline?.text).toMatch(/^Offline\. Showing numbers from .+\.$/);
  expect(offline?.text).not.toContain('{time}');
});

it('names windows from the catalog, else by their own label', () => {
  const cases: Array<[UsageWindow, string]> = [
    [win('five_hour', 1), '5-hour limit'],
    [win('extra_off', null), 'Extra usage'],
    [win('window', 1, { label: '2 h' }), '2 h'],
    [win('weekly_all_models', 1, { label: 'weekly all models' }), 'weekly all models'],
  ];
  for (const [w, name] of cases) expect(windowName(w), w.id).toBe(name);
  expect(ringOptions([provider({ windows: [win('window', 2.5, { label: '2 h' }), win('extra', null)] })])).toEqual([
    { value: 'codex|window', text: 'Codex · 2 h (3%)' },
  ]);
});

it('writes the time left rounded up to the minute', () => {
  const cases: Array<[number, string]> = [
    [-5000, '0 min'], [0, '0 min'], [59_000, '1 min'], [3_600_000, '1 h 0 min'], [25 * 3_600_000, '1 d 1 h'],
  ];
  for (const [ms, text] of cases) expect(timeLeft(ms), String(ms)).toBe(text);
});

it('shows lines for windows without a percentage and the card of an unknown error in a banner', async () => {
  const quota = new Date().setHours(0, 1, 0, 0);
  start(snapshot({
    providers: [
      CLAUDE,
      provider({ provider: 'antigravity', name: 'Gemini (Antigravity)', windows: [win('quota_hit', null)], asOf: quota }),
      provider({ provider: 'x', name: 'X', error: 'usage request failed (HTTP 500)' }),
    ],
  }));
  await screen.findByText('Last ran out of quota');
  expect(screen.getByText('Off')).toBeInTheDocument();
  expect(screen.getByText('usage request failed (HTTP 500)')).toHaveClass('banner', 'error');
});
