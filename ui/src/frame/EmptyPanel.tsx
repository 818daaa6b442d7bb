// Stands in the place of a view that this build does not have yet: an empty area, no made-up content.
export function EmptyPanel() {
  return <div className="empty-panel" />;
}
