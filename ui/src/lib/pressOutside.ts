import { useEffect } from 'react';
import type { RefObject } from 'react';

// While `active`, a press of the mouse anywhere outside the element calls `onOutside`: an open menu closes as soon
// as the user turns to something else.
export function usePressOutside(ref: RefObject<HTMLElement | null>, active: boolean, onOutside: () => void) {
  useEffect(() => {
    if (!active) return;
    const onPress = (event: MouseEvent) => {
      if (!ref.current?.contains(event.target as Node)) onOutside();
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [ref, active, onOutside]);
}
