// While a task is selected, a press and release outside the task editor and
// every popup, with the pointer moved no more than 10 px each way, blurs the
// focused element and clears the selection. Both are seen before the
// pressed element handles them, so a click on another row first deselects
// and then selects that row.
import { useEffect } from 'react';

export const KEEP_CLASSES = ['detail', 'popover', 'menu', 'dialog-back', 'toast', 'error', 'sync-panel'];
const SLOP_PX = 10;

export function insideKept(target) {
  for (let el = target; el && el.nodeType === 1; el = el.parentElement) {
    if (KEEP_CLASSES.some((c) => el.classList.contains(c))) return true;
  }
  return false;
}

export function useOutsideDeselect(active, select) {
  useEffect(() => {
    if (!active) return undefined;
    let press = null;
    const down = (e) => {
      press = { x: e.clientX, y: e.clientY, inside: insideKept(e.target) };
    };
    const up = (e) => {
      const p = press;
      press = null;
      if (!p || p.inside || insideKept(e.target)) return;
      if (Math.abs(e.clientX - p.x) > SLOP_PX || Math.abs(e.clientY - p.y) > SLOP_PX) return;
      document.activeElement?.blur?.();
      select(null);
    };
    const cancel = () => {
      press = null;
    };
    document.addEventListener('pointerdown', down, true);
    document.addEventListener('pointerup', up, true);
    document.addEventListener('pointercancel', cancel, true);
    return () => {
      document.removeEventListener('pointerdown', down, true);
      document.removeEventListener('pointerup', up, true);
      document.removeEventListener('pointercancel', cancel, true);
    };
  }, [active, select]);
}
