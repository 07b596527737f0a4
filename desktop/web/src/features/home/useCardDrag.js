// Moving Home cards with the pointer (edit mode only). A press starts
// nothing until the pointer has moved 6 px; then the card follows the
// pointer through the working order, and the release arranges once.
import { useRef, useState } from 'react';
import { moveKey, sameKeys } from '../../lib/home.js';

const START_PX = 6;

// The key of the card whose box holds the point, or null.
function cardAt(grid, x, y) {
  for (const el of grid?.querySelectorAll('[data-key]') ?? []) {
    const r = el.getBoundingClientRect();
    if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) return el.dataset.key;
  }
  return null;
}

export function useCardDrag(layout, onArrange) {
  const gridRef = useRef(null);
  const [dragging, setDragging] = useState(null);
  const [order, setOrder] = useState(null);

  const press = (e, key) => {
    // A mouse drags with its primary button only; touch and pen always.
    if ((e.pointerType || 'mouse') === 'mouse' && e.button !== 0) return;
    if (e.target.closest?.('.home-x')) return;
    e.preventDefault();
    const start = { x: e.clientX, y: e.clientY };
    const base = [...layout];
    let working = base;
    let started = false;

    const move = (ev) => {
      if (!started) {
        if (Math.abs(ev.clientX - start.x) < START_PX && Math.abs(ev.clientY - start.y) < START_PX) return;
        started = true;
        setDragging(key);
        setOrder(working);
      }
      const over = cardAt(gridRef.current, ev.clientX, ev.clientY);
      if (over && over !== key) {
        const next = moveKey(working, key, over);
        if (next !== working) {
          working = next;
          setOrder(next);
        }
      }
    };
    const end = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
      setDragging(null);
      setOrder(null);
      if (started && !sameKeys(working, base)) onArrange(working);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
  };

  return { gridRef, dragging, order, press };
}
