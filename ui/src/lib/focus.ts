// Focuses the field at the top of a tab and brings the tab back to its top. WebKit's own scroll on focus reveals
// only the field's text, so a tab shown again after its list was scrolled kept the field's top edge under the tab
// bar.
export function focusAtTop(field: HTMLElement | null): void {
  if (!field) return;
  const panel = field.closest('[role="tabpanel"]');
  if (panel) panel.scrollTop = 0;
  field.focus({ preventScroll: true });
}
