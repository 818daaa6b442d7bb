import { afterEach, describe, expect, it } from 'vitest';
import { keepEarlyKeys, takeEarlyKeys } from './earlyKeys';

const press = (key: string, init: KeyboardEventInit = {}) =>
  window.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, ...init }));

afterEach(() => void takeEarlyKeys());

describe('early keys', () => {
  it('keeps the text keys typed before the view takes them, and nothing else', () => {
    keepEarlyKeys();
    const keys: Array<[string, KeyboardEventInit]> = [
      ['n', {}],
      ['E', { shiftKey: true }],
      ['Enter', {}],
      ['Escape', {}],
      ['ArrowDown', {}],
      ['v', { ctrlKey: true }],
      ['x', { altKey: true }],
      ['q', { metaKey: true }],
      ['a', { isComposing: true }],
      ['😀', {}],
      [' ', {}],
    ];
    for (const [key, init] of keys) press(key, init);
    expect(takeEarlyKeys()).toBe('nE😀 ');
  });

  it('keeps nothing once taken, and nothing before it is asked to', () => {
    press('a');
    keepEarlyKeys();
    press('b');
    expect(takeEarlyKeys()).toBe('b');
    press('c');
    expect(takeEarlyKeys()).toBe('');
  });
});
