import { forwardRef } from 'react';
import { composing } from './keys';

export interface SearchFieldProps {
  value: string;
  onChange: (value: string) => void;
  placeholder: string;
  className: string;
  // Enter outside a composition, such as opening the first match.
  onEnter?: () => void;
}

// A tab's search or filter field. Escape empties it, as the fields of a desktop's own lists do.
export const SearchField = forwardRef<HTMLInputElement, SearchFieldProps>(function SearchField(
  { value, onChange, placeholder, className, onEnter },
  ref,
) {
  return (
    <input
      ref={ref}
      className={className}
      type="search"
      value={value}
      placeholder={placeholder}
      onChange={(event) => onChange(event.target.value)}
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          onChange('');
        } else if (event.key === 'Enter' && onEnter && !composing(event.nativeEvent)) {
          event.preventDefault();
          onEnter();
        }
      }}
    />
  );
});
