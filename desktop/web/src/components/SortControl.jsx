// The sort button beside a list's title, its reverse button and its menu.
import { useCallback, useRef, useState } from 'react';
import { SORT_KEYS, SORT_LABELS } from '../lib/sort.js';
import { useOutsidePress } from '../lib/useOutsidePress.js';
import './sort-control.css';

export function SortControl({ sort, onChange, options = SORT_KEYS, fixed, small }) {
  const [open, setOpen] = useState(false);
  const box = useRef(null);
  const sorted = sort.by !== 'mine';

  // A press anywhere outside closes the menu, seen before its target acts.
  const close = useCallback(() => setOpen(false), []);
  useOutsidePress(box, open, close, 'pointerdown');

  const label = (key) => (key === 'mine' ? fixed ?? SORT_LABELS.mine : SORT_LABELS[key]);

  return (
    <span className={`sort-ctl${small ? ' small' : ''}`} ref={box}>
      <button
        type="button"
        className={`sort-btn${sorted ? ' on' : ''}`}
        title="Sort this list"
        onClick={() => setOpen((o) => !o)}
      >
        {sorted ? `Sort: ${SORT_LABELS[sort.by]}` : 'Sort'} ▾
      </button>
      {sorted && (
        <button
          type="button"
          className={`sort-rev${sort.rev ? ' on' : ''}`}
          title={sort.rev ? 'Reversed: click for the usual order' : 'Reverse the order'}
          aria-label="Reverse the order"
          onClick={() => onChange({ by: sort.by, rev: !sort.rev })}
        >
          ⇅
        </button>
      )}
      {open && (
        <div className="sort-menu" role="menu">
          {options.map((key) => (
            <button
              key={key}
              type="button"
              role="menuitem"
              className={key === sort.by ? 'on' : undefined}
              onClick={() => {
                setOpen(false);
                onChange({ by: key, rev: false });
              }}
            >
              {key === sort.by ? '✓ ' : ''}
              {label(key)}
            </button>
          ))}
        </div>
      )}
    </span>
  );
}
