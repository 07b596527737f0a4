// A foldable group of the sidebar (projects, contexts or areas): its head
// with the fold and "+" buttons, its items, and the input for a new one.
import { useLayoutEffect, useRef, useState } from 'react';
import { readFlag, writeFlag } from '../../lib/prefs.js';

// props: kind ("project" | "context" | "area"), title ("Projects"...),
// addLabel ("project"...), head (extra head content after the fold button,
// replacing the title: Projects' own button), count (shown folded),
// onCreate(name), children (the items).
export function SideGroup({ kind, title, addLabel, head, count, onCreate, children }) {
  const key = `orvane.fold.${kind}`;
  const [folded, setFolded] = useState(() => readFlag(key));
  const [adding, setAdding] = useState(false);
  const [text, setText] = useState('');
  const cancelled = useRef(false);
  const field = useRef(null);

  // The new field takes the focus and comes into view in the same frame
  // as it appears: at the end of a long group it may lie thousands of
  // pixels below the visible part, and the focus alone would leave it there
  // until the web view gets round to scrolling.
  useLayoutEffect(() => {
    const el = field.current;
    if (!adding || !el) return;
    el.focus({ preventScroll: true });
    el.scrollIntoView?.({ block: 'nearest' });
  }, [adding]);

  const fold = (on) => {
    setFolded(on);
    writeFlag(key, on);
  };

  const startAdding = () => {
    if (folded) fold(false);
    setAdding(true);
  };

  const finish = () => {
    const name = cancelled.current ? '' : text.trim();
    cancelled.current = false;
    setAdding(false);
    setText('');
    if (name) onCreate(name);
  };

  const chevron = folded ? '▸' : '▾';
  const foldTitle = `${folded ? 'Show ' : 'Fold '}${title.toLowerCase()}`;

  return (
    <div className={`side-group${folded ? ' folded' : ''}`} data-group={kind}>
      <div className="side-group-head">
        {head ? (
          <>
            <button type="button" className="fold" title={foldTitle} onClick={() => fold(!folded)}>
              {chevron}
            </button>
            {head}
          </>
        ) : (
          <button type="button" className="fold grow" title={foldTitle} onClick={() => fold(!folded)}>
            {chevron} {title}
            {folded && count > 0 && <span className="count"> {count}</span>}
          </button>
        )}
        <button type="button" className="add" title={`New ${addLabel}`} onClick={startAdding}>
          +
        </button>
      </div>
      {!folded && (
        <div className="side-group-items">
          {children}
          {adding && (
            <input
              ref={field}
              className="side-add"
              placeholder={`New ${addLabel}`}
              value={text}
              onChange={(e) => setText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') e.currentTarget.blur();
                else if (e.key === 'Escape') {
                  cancelled.current = true;
                  e.currentTarget.blur();
                }
              }}
              onBlur={finish}
            />
          )}
        </div>
      )}
    </div>
  );
}
