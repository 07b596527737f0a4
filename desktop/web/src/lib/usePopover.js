// The open/close behaviour shared by the date and repeat menus: a popover
// under its button that closes on a mouse press outside the menu and on
// Escape (caught before every other handler and not passed on), and that is
// kept inside the window.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useOutsidePress } from './useOutsidePress.js';

// How far a popover stays from the window's edges.
const EDGE = 8;

// Moves a popover laid out at left 0 under its button back inside the
// window: by its overflow past the right edge, but never further left than
// the window's left edge.
export function placePopover(pop, windowWidth = globalThis.innerWidth) {
  if (!pop) return;
  pop.style.left = '0px';
  const rect = pop.getBoundingClientRect();
  const overflow = rect.right - (windowWidth - EDGE);
  if (overflow > 0) pop.style.left = `${-Math.max(0, Math.min(overflow, rect.left - EDGE))}px`;
}

// Returns {open, setOpen, toggle, wrapRef, popRef}; `placeKey` re-places the
// popover whenever it changes while open. `control` ({open, setOpen}, with a
// setOpen that takes a value or a function of the open flag, as a state
// setter does) lets the caller hold the open flag, so that the popover stays
// open when the caller draws the menu anew.
export function usePopover(placeKey, control) {
  const [ownOpen, setOwnOpen] = useState(false);
  const open = control ? control.open : ownOpen;
  const setOpen = control ? control.setOpen : setOwnOpen;
  const wrapRef = useRef(null);
  const popRef = useRef(null);
  const toggle = useCallback(() => setOpen((o) => !o), [setOpen]);
  const close = useCallback(() => setOpen(false), [setOpen]);

  useOutsidePress(wrapRef, open, close);
  useEffect(() => {
    if (!open) return undefined;
    const onKey = (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopImmediatePropagation();
      setOpen(false);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [open, setOpen]);

  useLayoutEffect(() => {
    if (open) placePopover(popRef.current);
  }, [open, placeKey]);

  return { open, setOpen, toggle, wrapRef, popRef };
}
