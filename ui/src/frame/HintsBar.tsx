export interface Hint {
  keys: readonly string[];
  label: string;
}

export function HintsBar({ items, className }: { items: ReadonlyArray<Hint | null | undefined | false>; className?: string }) {
  const shown = items.filter((item): item is Hint => !!item && item.keys.length > 0);
  return (
    <div className={className ? `hints ${className}` : 'hints'}>
      {shown.map((item) => (
        <span className="hint" key={`${item.keys.join('+')} ${item.label}`}>
          {item.keys.map((key) => (
            <kbd key={key}>{key}</kbd>
          ))}
          <span>{item.label}</span>
        </span>
      ))}
    </div>
  );
}
