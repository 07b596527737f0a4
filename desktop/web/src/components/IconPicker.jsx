// Choosing the icon of a project, area or context: automatic, one of the
// 48 choices, or any typed emoji. Reports only a choice that differs from
// the item's icon; the view sends it.
import { useState } from 'react';
import { ICON_CHOICES, autoIcon } from '../lib/icons.js';
import { ItemIcon } from './ItemIcon.jsx';
import './icon-picker.css';

const TYPED_MAX = 16;

export function IconPicker({ kind, id, name, icon, onPick }) {
  const [open, setOpen] = useState(false);
  const [typed, setTyped] = useState('');
  const own = icon || null;

  const choose = (next) => {
    setOpen(false);
    setTyped('');
    if ((next || null) !== own) onPick?.(next || null);
  };

  return (
    <span className="icon-pick">
      <button
        type="button"
        className="icon-btn"
        title="Change the icon"
        aria-label="Change the icon"
        onClick={() => setOpen((o) => !o)}
      >
        <ItemIcon kind={kind} id={id} name={name} icon={own ?? undefined} />
      </button>
      {open && (
        <>
          <div className="menu-back" onClick={() => setOpen(false)} />
          <div className="icon-menu" role="menu">
            <button type="button" className={`icon-auto${own ? '' : ' on'}`} onClick={() => choose(null)}>
              {autoIcon(kind, name) ?? '📁'} Automatic (from the name)
            </button>
            <div className="icon-grid">
              {ICON_CHOICES.map((e) => (
                <button key={e} type="button" className={e === own ? 'on' : undefined} onClick={() => choose(e)}>
                  {e}
                </button>
              ))}
            </div>
            <form
              onSubmit={(ev) => {
                ev.preventDefault();
                if (typed.trim()) choose(typed.trim());
              }}
            >
              <input
                value={typed}
                maxLength={TYPED_MAX}
                placeholder="Or type any emoji"
                onChange={(ev) => setTyped(ev.target.value)}
              />
              <button type="submit" disabled={!typed.trim()}>
                Use
              </button>
            </form>
          </div>
        </>
      )}
    </span>
  );
}
