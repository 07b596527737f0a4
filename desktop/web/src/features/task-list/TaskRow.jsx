// One task row (class "task") in its wrapper (data-task, drag source and
// drop target): check, title, chips, the Today (sun) button and the star. (The selected task shows its editor instead, so a row is
// never drawn selected.) A click elsewhere on the row selects it; a right-click
// opens the task menu at the pointer.
import { memo } from 'react';
import { Check } from '../../components/Check.jsx';
import { ItemIcon } from '../../components/ItemIcon.jsx';
import { chipsOf, showsSun } from './chips.js';

// Rows re-render only when what they show changed: their handlers are
// stable, and the rows of each refresh are new objects with the same values.
function sameRow(a, b) {
  for (const k of Object.keys(b)) {
    const x = a[k];
    const y = b[k];
    if (x === y) continue;
    if (Array.isArray(x) && Array.isArray(y) && x.length === y.length && x.every((v, i) => v === y[i])) continue;
    return false;
  }
  return Object.keys(a).length === Object.keys(b).length;
}

const sameHide = (a = {}, b = {}) => a.area === b.area && a.project === b.project && a.context === b.context;

function sameProps(p, n) {
  return p.today === n.today && p.ticked === n.ticked && p.dropInto === n.dropInto &&
    p.wrapClass === n.wrapClass && p.dnd === n.dnd &&
    sameHide(p.hide, n.hide) && sameRow(p.row, n.row);
}

export const TaskRow = memo(function TaskRow({ row, today, dropInto, ticked, hide, wrapClass, dnd, onSelect, onCheck, onStar, onToday, onMenu, onTitle, onTitlePress }) {
  const done = row.status !== 'open' || ticked;
  const cls = ['task', done && 'done', dropInto && 'drop-into'].filter(Boolean).join(' ');
  let checkTitle = 'Reopen';
  if (row.status === 'open') checkTitle = row.repeats ? 'Complete this time' : 'Complete';
  const stop = (fn) => (e) => {
    e.stopPropagation();
    fn(e);
  };
  const picked = row.my_day === today;
  return (
    <div className={wrapClass ?? 'row-wrap'} data-task={row.id} draggable={row.status === 'open'} {...dnd}>
      <div
        className={cls}
        onClick={() => onSelect(row)}
        onContextMenu={(e) => {
          e.preventDefault();
          onMenu(row, e.clientX, e.clientY);
        }}
      >
        <Check on={done} title={checkTitle} onClick={stop(() => onCheck(row))} />
        <span className="task-title" title="Click to rename" onClick={() => onTitle?.(row)}
          onPointerDown={(e) => {
            if (e.button === 0) onTitlePress?.(row);
          }}>
          {row.title}
        </span>
        <span className="chips">
          {chipsOf(row, { today, hide }).map((c) => (
            <span key={c.key} className={c.cls} title={c.title}>
              {c.icon && <ItemIcon {...c.icon} />}
              {c.icon ? ` ${c.text}` : c.text}
            </span>
          ))}
        </span>
        {showsSun(row, today) && (
          <button
            type="button"
            className={picked ? 'sun on' : 'sun'}
            title={picked ? 'Remove from Today' : 'Add to Today'}
            onClick={stop(() => onToday(row))}
          >
            🌞
          </button>
        )}
        <button
          type="button"
          className={row.important ? 'star on' : 'star'}
          title={row.important ? 'Unstar' : 'Star as important'}
          onClick={stop(() => onStar(row))}
        >
          {row.important ? '★' : '☆'}
        </button>
      </div>
    </div>
  );
}, sameProps);
