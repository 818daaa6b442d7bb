import { fireEvent, render, screen } from '@testing-library/react';
import { expect, it, vi } from 'vitest';
import { SearchField } from './SearchField';

it('empties on Escape and hands Enter on, except the Enter that confirms a composition', () => {
  const cases: Array<[string, Parameters<typeof fireEvent.keyDown>[1], string[], number]> = [
    ['Escape', { key: 'Escape' }, [''], 0],
    ['Enter', { key: 'Enter' }, [], 1],
    ['Enter of an input method', { key: 'Enter', keyCode: 229 }, [], 0],
    ['a letter', { key: 'a' }, [], 0],
  ];
  for (const [name, key, changes, enters] of cases) {
    const onChange = vi.fn();
    const onEnter = vi.fn();
    const { unmount } = render(<SearchField className="x" value="milk" placeholder="Search" onChange={onChange} onEnter={onEnter} />);
    fireEvent.keyDown(screen.getByRole('searchbox'), key);
    expect(onChange.mock.calls.map(([text]) => text), name).toEqual(changes);
    expect(onEnter, name).toHaveBeenCalledTimes(enters);
    unmount();
  }
});
