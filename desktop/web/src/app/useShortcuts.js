// The main screen's keyboard shortcuts, one key handler on the window:
// Ctrl+N capture field, Ctrl+F search, Ctrl+Z undo, Ctrl+Y / Ctrl+Shift+Z
// redo, T toggles the selected open task's Today flag, Escape clears the
// selection. Undo, redo, T and Escape leave keys typed in a field alone.
// hold(e) → true when a key is kept for a title being opened for renaming
// (renameFocus.js); such a key does nothing else.
import { useEffect, useRef } from 'react';

// Menus, popovers, panels and dialogs floating over the screen. Each handles
// Escape itself: those that close on it catch it before this handler, and
// while any of them is open Escape never reaches the screen behind it, so
// it does not clear the selection under a menu that stays open.
export const LAYER_SELECTOR = '[role="menu"], [role="dialog"], .popover, .sync-panel';

export function layerOpen(doc = document) {
  return doc.querySelector(LAYER_SELECTOR) !== null;
}

export function inField(target) {
  if (!target || target.nodeType !== 1) return false;
  const tag = target.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || target.isContentEditable === true;
}

// What a key does: "capture", "search", "undo", "redo", "today", "escape" or null.
export function shortcutOf(e) {
  const ctrl = e.ctrlKey || e.metaKey;
  const key = String(e.key ?? '').toLowerCase();
  const field = inField(e.target);
  if (ctrl && key === 'n') return 'capture';
  if (ctrl && key === 'f') return 'search';
  if (field) return null;
  if (ctrl && key === 'z' && !e.shiftKey) return 'undo';
  if (ctrl && (key === 'y' || (key === 'z' && e.shiftKey))) return 'redo';
  if (key === 't' && !ctrl && !e.altKey) return 'today';
  if (key === 'escape') return 'escape';
  return null;
}

export function useShortcuts({ stateRef, captureRef, undo, redo, toggleToday, select, hold }) {
  const holdNow = useRef(hold);
  holdNow.current = hold;
  useEffect(() => {
    const onKey = (e) => {
      if (holdNow.current?.(e)) return;
      const what = shortcutOf(e);
      if (!what) return;
      const st = stateRef.current;
      switch (what) {
        case 'capture':
          e.preventDefault();
          captureRef.current?.focus();
          break;
        case 'search':
          e.preventDefault();
          document.getElementById('search')?.focus();
          break;
        case 'undo':
          e.preventDefault();
          undo();
          break;
        case 'redo':
          e.preventDefault();
          redo();
          break;
        case 'today': {
          const row = st.selected && st.rows.find((r) => r.id === st.selected);
          if (row && row.status === 'open') {
            e.preventDefault();
            toggleToday(row);
          }
          break;
        }
        case 'escape':
          if (st.selected && !layerOpen()) select(null);
          break;
        default:
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [stateRef, captureRef, undo, redo, toggleToday, select]);
}
