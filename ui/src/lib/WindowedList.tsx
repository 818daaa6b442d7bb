import { Fragment, useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { ReactNode } from 'react';

// Rows drawn beyond each edge of the view, so a scroll shows rows already laid out and a Tab onto the next row
// finds it there.
const OVERSCAN_PX = 600;

export interface WindowedListProps<Item> {
  items: readonly Item[];
  keyOf: (item: Item) => string | number;
  // One element, the list's child for the item.
  row: (item: Item, index: number) => ReactNode;
  // A row's height before any has been drawn, in pixels.
  estimate: number;
  className: string;
}

// The element whose scrolling moves the list: its nearest scrolling ancestor, else the page.
function scrollerOf(element: HTMLElement): HTMLElement | null {
  for (let parent = element.parentElement; parent; parent = parent.parentElement) {
    if (/(auto|scroll)/.test(getComputedStyle(parent).overflowY)) return parent;
  }
  return null;
}

// A list that draws only the rows in and near the view of whatever scrolls it; the rows before and after the drawn
// ones are the list's padding, sized from each row's height as last drawn. A list of 500 notes so costs a search
// or a scroll the handful of rows on screen. The focus stays in the list when its row scrolls away.
export function WindowedList<Item>({ items, keyOf, row, estimate, className }: WindowedListProps<Item>) {
  const listRef = useRef<HTMLUListElement>(null);
  const heights = useRef(new Map<string | number, number>());
  const [measured, setMeasured] = useState(0);
  const [range, setRange] = useState({ start: 0, end: Math.ceil((window.innerHeight + OVERSCAN_PX) / estimate) });
  const gap = useRef(0);
  const scroller = useRef<HTMLElement | null>(null);
  // Whether the focus was in the list as this drawing began: a row that held it may be left out of the drawing.
  const focused = document.activeElement;
  const focusWasInside = focused !== listRef.current && listRef.current?.contains(focused) === true;

  // Where each row starts, from the list's top, and where the last one ends.
  const offsets = useMemo(() => {
    // A row not drawn yet counts as high as the rows drawn so far are on average, so the list's length, and with it
    // the scroll bar, hardly moves as rows are drawn.
    let sum = 0;
    for (const height of heights.current.values()) sum += height;
    const guess = heights.current.size > 0 ? sum / heights.current.size : estimate;
    const at = new Array<number>(items.length + 1);
    at[0] = 0;
    items.forEach((item, i) => {
      at[i + 1] = at[i] + (heights.current.get(keyOf(item)) ?? guess) + gap.current;
    });
    return at;
    // `measured` counts the changes of the heights kept in the ref.
  }, [items, keyOf, estimate, measured]);

  const place = useCallback(() => {
    const list = listRef.current;
    if (!list) return;
    const view = scroller.current?.getBoundingClientRect() ?? { top: 0, bottom: window.innerHeight };
    const top = list.getBoundingClientRect().top;
    const from = view.top - top - OVERSCAN_PX;
    const to = view.bottom - top + OVERSCAN_PX;
    let start = 0;
    while (start < items.length && offsets[start + 1] <= from) start++;
    let end = start;
    while (end < items.length && offsets[end] < to) end++;
    setRange((old) => (old.start === start && old.end === end ? old : { start, end }));
  }, [items, offsets]);

  const start = Math.min(range.start, items.length);
  const end = Math.min(Math.max(range.end, start), items.length);

  // After each drawing: the heights of the rows drawn, the range for them, and the focus kept in the list when
  // the row that held it was left out.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    gap.current = parseFloat(getComputedStyle(list).rowGap) || 0;
    let changed = false;
    [...list.children].forEach((child, i) => {
      const height = (child as HTMLElement).offsetHeight;
      const key = keyOf(items[start + i]);
      // An element that was never laid out (no page layout at all) keeps the estimate.
      if (height > 0 && heights.current.get(key) !== height) {
        heights.current.set(key, height);
        changed = true;
      }
    });
    if (changed) setMeasured((count) => count + 1);
    else place();
    if (focusWasInside && !list.contains(document.activeElement)) list.focus({ preventScroll: true });
  });

  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    scroller.current = scrollerOf(list);
    const moving = scroller.current ?? window;
    moving.addEventListener('scroll', place, { passive: true });
    window.addEventListener('resize', place);
    return () => {
      moving.removeEventListener('scroll', place);
      window.removeEventListener('resize', place);
    };
  }, [place]);

  return (
    <ul
      ref={listRef}
      className={`windowed-list ${className}`}
      tabIndex={-1}
      style={{ paddingTop: offsets[start], paddingBottom: offsets[items.length] - offsets[end] }}
    >
      {items.slice(start, end).map((item, i) => (
        <Fragment key={keyOf(item)}>{row(item, start + i)}</Fragment>
      ))}
    </ul>
  );
}
