// A floating menu (class "menu") opened at a point and kept inside the
// window: once laid out it moves to left = min(x, width − its width − 8),
// top = max(8, min(y, height − its height − 8)). It closes on a mouse press
// outside it and on Escape; right-clicks on it do nothing.
//
// Props: x, y (the pointer), onClose(), children (the items; see MenuItem).
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useOutsidePress } from '../lib/useOutsidePress.js';

export function placeInside(x, y, w, h, winW, winH) {
  return { left: Math.min(x, winW - w - 8), top: Math.max(8, Math.min(y, winH - h - 8)) };
}

export function Menu({ x, y, onClose, children, className }) {
  const ref = useRef(null);
  const [pos, setPos] = useState({ left: x, top: y });

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setPos(placeInside(x, y, el.offsetWidth, el.offsetHeight, window.innerWidth, window.innerHeight));
  }, [x, y]);

  useOutsidePress(ref, true, onClose);
  useEffect(() => {
    const key = (e) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        onClose();
      }
    };
    window.addEventListener('keydown', key, true);
    return () => window.removeEventListener('keydown', key, true);
  }, [onClose]);

  return (
    <div
      ref={ref}
      className={className ? `menu ${className}` : 'menu'}
      role="menu"
      style={{ left: pos.left, top: pos.top }}
      onContextMenu={(e) => e.preventDefault()}
    >
      {children}
    </div>
  );
}

// One menu item: closes the menu after acting (the menu passes onClose).
export function MenuItem({ onClick, disabled, danger, title, children }) {
  return (
    <button
      type="button"
      role="menuitem"
      className={danger ? 'menu-item danger' : 'menu-item'}
      disabled={disabled}
      title={title}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

export const MenuHeading = ({ children }) => <div className="menu-head">{children}</div>;
export const MenuSeparator = () => <hr className="menu-sep" />;
