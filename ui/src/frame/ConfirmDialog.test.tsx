import { fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { expect, it, vi } from 'vitest';
import { ConfirmDialog } from './ConfirmDialog';

function open() {
  const onConfirm = vi.fn();
  const onCancel = vi.fn();
  render(
    <ConfirmDialog title="Delete this note?" message="It goes away." confirmLabel="Delete" onConfirm={onConfirm} onCancel={onCancel} />,
  );
  return { onConfirm, onCancel };
}

it('opens with Cancel focused, so Enter cancels', async () => {
  const { onConfirm, onCancel } = open();
  expect(screen.getByRole('alertdialog', { name: 'Delete this note?' })).toBeInTheDocument();
  expect(screen.getByRole('button', { name: 'Cancel' })).toHaveFocus();
  await userEvent.keyboard('{Enter}');
  expect(onCancel).toHaveBeenCalledTimes(1);
  expect(onConfirm).not.toHaveBeenCalled();
});

it('keeps Escape to itself', () => {
  const outside = vi.fn();
  window.addEventListener('keydown', outside);
  const { onCancel } = open();
  fireEvent.keyDown(document.body, { key: 'Escape' });
  window.removeEventListener('keydown', outside);
  expect(onCancel).toHaveBeenCalledTimes(1);
  expect(outside).not.toHaveBeenCalled();
});

it('cancels on a press on the backdrop but not inside the dialog, and confirms with the red button', async () => {
  const { onConfirm, onCancel } = open();
  fireEvent.mouseDown(screen.getByRole('alertdialog'));
  expect(onCancel).not.toHaveBeenCalled();
  fireEvent.mouseDown(document.querySelector('.confirm-backdrop')!);
  expect(onCancel).toHaveBeenCalledTimes(1);
  await userEvent.click(screen.getByRole('button', { name: 'Delete' }));
  expect(onConfirm).toHaveBeenCalledTimes(1);
});
