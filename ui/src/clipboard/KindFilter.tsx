import { Icon } from '../frame/Icon';
import type { IconName } from '../frame/Icon';
import { useI18n } from '../i18n';
import type { ClipKind } from '../lib/bridge';

const CHIPS: ReadonlyArray<{ kind: ClipKind | undefined; label: string; icon: IconName | null }> = [
  { kind: undefined, label: 'clip.kind.all', icon: null },
  { kind: 'text', label: 'clip.kind.text', icon: 'text' },
  { kind: 'image', label: 'clip.kind.image', icon: 'photo' },
  { kind: 'files', label: 'clip.kind.files', icon: 'doc' },
];

export function KindFilter({ value, onChange, compact = false }: {
  value: ClipKind | undefined;
  onChange: (kind: ClipKind | undefined) => void;
  compact?: boolean;
}) {
  const { t } = useI18n();
  return (
    <div className={`kind-filter${compact ? ' compact' : ''}`} role="tablist">
      {CHIPS.map((chip) => (
        <button
          type="button"
          role="tab"
          key={chip.label}
          aria-selected={chip.kind === value}
          className={`chip${chip.kind === value ? ' on' : ''}`}
          // The search field keeps the focus, so typing goes on after a chip was clicked.
          onMouseDown={(event) => event.preventDefault()}
          onClick={() => onChange(chip.kind)}
        >
          {chip.icon && <Icon name={chip.icon} size={13} />}
          {t(chip.label)}
        </button>
      ))}
    </div>
  );
}
