import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { WindowedList } from './WindowedList';

const ROW = 50;
const VIEW = 500;
const ITEMS = Array.from({ length: 500 }, (_, i) => i);

// The page has no layout here: every row is ROW high, the scroller shows VIEW pixels, and the list's top moves up
// as the scroller scrolls.
let scrolled = 0;
beforeEach(() => {
  scrolled = 0;
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
    return this.tagName === 'LI' ? ROW : 0;
  });
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const top = this.tagName === 'UL' ? -scrolled : 0;
    return { top, bottom: this.tagName === 'UL' ? top + ITEMS.length * ROW : VIEW } as DOMRect;
  });
});
afterEach(() => vi.restoreAllMocks());

function Scroller() {
  return (
    <div style={{ overflowY: 'auto' }} data-testid="scroller">
      <WindowedList items={ITEMS} keyOf={(i) => i} estimate={80} className="rows"
        row={(i) => <li><button type="button">row {i}</button></li>} />
    </div>
  );
}

const drawn = (list: HTMLElement) => [...list.querySelectorAll('li')].map((li) => Number(li.textContent?.slice(4)));

it('draws the rows in and near the view, with the rest as padding of their drawn height, as the scroller moves', () => {
  const { container, getByTestId } = render(<Scroller />);
  const list = container.querySelector('ul')!;
  const cases: Array<[number, number, number]> = [
    // scrolled to, first row drawn, last row drawn: the view and 600 px beyond each edge
    [0, 0, 21],
    [10_000, 188, 221],
    [ITEMS.length * ROW - VIEW, 478, 499],
    [0, 0, 21],
  ];
  for (const [to, first, last] of cases) {
    scrolled = to;
    act(() => fireEvent.scroll(getByTestId('scroller')));
    const rows = drawn(list);
    expect([rows[0], rows.at(-1)], `at ${to}`).toEqual([first, last]);
    expect(rows, `at ${to}`).toEqual(ITEMS.slice(first, last + 1));
    expect(parseFloat(list.style.paddingTop), `at ${to}`).toBe(first * ROW);
    expect(parseFloat(list.style.paddingBottom), `at ${to}`).toBe((ITEMS.length - 1 - last) * ROW);
  }
});

it('keeps the focus in the list when the focused row scrolls out of the drawing', () => {
  const { container, getByTestId, getByText } = render(<Scroller />);
  const list = container.querySelector('ul')!;
  getByText('row 3').focus();
  scrolled = 10_000;
  act(() => fireEvent.scroll(getByTestId('scroller')));
  expect(document.activeElement).toBe(list);
});
