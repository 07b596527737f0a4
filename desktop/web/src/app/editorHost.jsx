// The open task editor lives in an element of its own for as long as its
// task stays selected; the task list only lends it a place, a slot in the
// selected task's wrapper. When a refresh moves the row (to another group,
// to the Completed group, into a list built afresh after a fall back to the
// Inbox), the element moves into the new slot with the editor inside it:
// React keeps the editor and everything typed in it, and the field that had
// the focus gets it back with its caret where it was.
import { useCallback, useLayoutEffect, useMemo, useRef } from 'react';
import { createPortal } from 'react-dom';

// host element → the field of its editor that had the focus when the host
// left its slot: {el, start, end, dir}
const parked = new WeakMap();

function park(host) {
  const el = document.activeElement;
  if (!el || !host.contains(el)) return;
  parked.set(host, { el, start: el.selectionStart, end: el.selectionEnd, dir: el.selectionDirection });
}

function unpark(host) {
  const f = parked.get(host);
  parked.delete(host);
  if (!f || !host.contains(f.el)) return;
  // the person went on elsewhere meanwhile: leave the focus there
  const active = document.activeElement;
  if (active && active !== document.body) return;
  f.el.focus({ preventScroll: true });
  if (typeof f.start === 'number' && typeof f.end === 'number') {
    f.el.setSelectionRange(f.start, f.end, f.dir ?? 'none');
  }
}

// The place of the editor in the list. Its layout effects run in the commit
// that moves the row: the old slot's cleanup takes the host out (noting the
// focused field) before React removes the old row, and the new slot puts it
// in and gives the focus back before the page is painted.
function EditorSlot({ host }) {
  const place = useRef(null);
  useLayoutEffect(() => {
    const el = place.current;
    el.appendChild(host);
    unpark(host);
    return () => {
      if (host.parentNode !== el) return;
      park(host);
      el.removeChild(host);
    };
  }, [host]);
  return <div className="editor-slot" ref={place} />;
}

// selected: the selected task's id (or null); editor(id): its editor
// element. → {slot(id): what the task list shows in place of the row of
// `id`, portal: the editor rendered into its own element, to be placed
// anywhere in the screen's tree that stays while the task is selected}.
export function useEditorHost(selected, editor) {
  const host = useMemo(() => {
    if (selected === null || selected === undefined) return null;
    const el = document.createElement('div');
    el.className = 'editor-host';
    return el;
  }, [selected]);
  const slot = useCallback((id) => (host && id === selected ? <EditorSlot host={host} /> : null), [host, selected]);
  const portal = host ? createPortal(editor(selected), host, String(selected)) : null;
  return { slot, portal };
}
