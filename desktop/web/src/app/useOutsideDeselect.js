// While a task is selected, a press and release outside the task editor and
// every popup, with the pointer moved no more than 10 px each way, clears
// the selection. Both are seen before the pressed element handles them, so
// a click on another row first deselects and then selects that row.
//
// The click lands where the person aims: a field or control pressed outside
// the editor takes the focus as it would with nothing selected, and keeps
// it (and what is typed next). Only the element that had the focus before
// the press is made to leave, when the press did not move the focus away
// from it already, so that an editor's field is left (and saves) by the
// time the click lands. Blurring whatever has the focus at the release
// would blur the very field the press has just focused.
import { useEffect } from 'react';

export const KEEP_CLASSES = ['detail', 'popover', 'menu', 'dialog-back', 'toast', 'error', 'sync-panel'];
const SLOP_PX = 10;

export function insideKept(target) {
  for (let el = target; el && el.nodeType === 1; el = el.parentElement) {
    if (KEEP_CLASSES.some((c) => el.classList.contains(c))) return true;
  }
  return false;
}

// The element with the focus, or null when none (the body).
function focusedElement() {
  const el = document.activeElement;
  return el && el !== document.body && el !== document.documentElement ? el : null;
}

export function useOutsideDeselect(active, select) {
  useEffect(() => {
    if (!active) return undefined;
    let press = null;
    const down = (e) => {
      press = { x: e.clientX, y: e.clientY, inside: insideKept(e.target), target: e.target, had: focusedElement() };
    };
    const up = (e) => {
      const p = press;
      press = null;
      if (!p || p.inside || insideKept(e.target)) return;
      if (Math.abs(e.clientX - p.x) > SLOP_PX || Math.abs(e.clientY - p.y) > SLOP_PX) return;
      const had = p.had;
      const pressedIt = had && p.target?.nodeType === 1 && had.contains(p.target);
      if (had && !pressedIt && focusedElement() === had) had.blur?.();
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
