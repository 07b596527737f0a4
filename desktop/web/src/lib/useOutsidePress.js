// While `active`, a press anywhere outside the element of `ref` calls
// onOutside(). The press is seen in the capture phase, before the pressed
// element acts on it. `event` names the press: 'mousedown' by default,
// 'pointerdown' to close as soon as any pointer goes down.
import { useEffect } from 'react';

export function useOutsidePress(ref, active, onOutside, event = 'mousedown') {
  useEffect(() => {
    if (!active) return undefined;
    const onPress = (e) => {
      if (ref.current && !ref.current.contains(e.target)) onOutside();
    };
    document.addEventListener(event, onPress, true);
    return () => document.removeEventListener(event, onPress, true);
  }, [ref, active, onOutside, event]);
}
