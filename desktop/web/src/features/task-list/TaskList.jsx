// The task list of one view: open rows (grouped when asked), then the
// completed ones. The selected task's row is replaced by its editor.
//
// Props (the main screen passes them per view):
//   rows, completed   the view's rows and completed rows, sorted
//   today             the sidebar record's today
//   selected          the selected task's id
//   editor(id)        the task editor element for an id
//   onSelect(row), onComplete(row), onReopen(row), onStar(row), onToday(row)
//   onTitlePress(row) the primary button went down on the title
//   onTitle(row)      the title was clicked (the editor focuses its title)
//   onMenu(row, x, y) open the task menu at the pointer
//   reveal            {id, flash, n}: scroll the row into view (and flash it)
//   onRevealed(n)     reveal n is done (its row was found, or the attempts
//                     ran out); the main screen then drops it, so that a
//                     list mounted later (coming back to the view) does not
//                     scroll and flash it again
//   onReorder(ids)    present in views that reorder by dragging
//   onInto(id, target)  drop a task onto a task
//   groupBy           "area" | "list" | undefined
//   doneMode          "always" (Logbook) | "toggle"
//   showCompleted, onToggleCompleted
//   hide              {area, project, context (a context name)}
//   empty             what an empty list shows
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { dragState } from '../../lib/dnd.js';
import { useEditorDrop, useTaskRowsDnd } from '../../lib/dndHooks.js';
import { holdChanges } from '../../lib/pendingChanges.js';
import { TaskRow } from './TaskRow.jsx';
import { countText, groupRows } from './chips.js';
import { editorKey, useRowWindow } from './useRowWindow.js';

export const TICK_MS = 450;
export const REORDER_TIP =
  'Drag to reorder, onto another task to make it a step, or onto the sidebar to move. Right-click for more.';
const FLASH_MS = 1700;

function useReveal(reveal, onRevealed) {
  const unflash = useRef(null);
  const done = useRef(onRevealed);
  done.current = onRevealed;
  useEffect(() => {
    if (!reveal) return undefined;
    let tries = 0;
    let timer = null;
    const look = () => {
      tries += 1;
      const el = document.querySelector(`[data-task="${String(reveal.id).replace(/["\\]/g, '\\$&')}"]`);
      if (el) {
        el.scrollIntoView?.({ block: 'nearest' });
        if (reveal.flash) {
          clearTimeout(unflash.current);
          el.classList.remove('flash');
          void el.offsetWidth; // a style recalculation restarts the animation
          el.classList.add('flash');
          unflash.current = setTimeout(() => el.classList.remove('flash'), FLASH_MS);
        }
        done.current?.(reveal.n);
      } else if (tries < 10) {
        timer = setTimeout(look, 100);
      } else {
        done.current?.(reveal.n);
      }
    };
    look();
    return () => clearTimeout(timer);
  }, [reveal]);
  useEffect(() => () => clearTimeout(unflash.current), []);
}

// The selected task's wrapper, holding its editor. The main screen may
// render the editor elsewhere and only move its element in here (so that it
// survives the row's moves between groups and lists); events inside it then
// skip this wrapper's React handlers, so a task dropped onto the editor is
// listened for on the element itself.
const DROP_EVENTS = [['dragover', 'onDragOver'], ['dragleave', 'onDragLeave'], ['drop', 'onDrop']];

function EditorWrap({ id, drop, children }) {
  const ref = useRef(null);
  const handlers = useRef(drop.props);
  handlers.current = drop.props;
  useLayoutEffect(() => {
    const el = ref.current;
    const on = DROP_EVENTS.map(([type, name]) => [type, (e) => handlers.current[name]?.(e)]);
    for (const [type, fn] of on) el.addEventListener(type, fn);
    return () => {
      for (const [type, fn] of on) el.removeEventListener(type, fn);
    };
  }, []);
  return (
    <div ref={ref} className={`inline-edit-wrap ${drop.dropClass}`.trim()} data-task={id}>
      {children}
    </div>
  );
}

// The rows that stay mounted in a long list wherever it is scrolled: the
// selected task's editor, the row being revealed, the row holding the focus
// and the dragged row.
function pinnedIds(list, selected, reveal) {
  const ids = [selected, reveal?.id, dragState().taskId];
  const focused = document.activeElement;
  if (list && focused && list.contains(focused)) ids.push(focused.closest('[data-task]')?.dataset.task);
  return new Set(ids.filter((id) => id !== null && id !== undefined));
}

export function TaskList(props) {
  const { rows, completed, today, selected, editor, reveal, groupBy, doneMode, showCompleted,
    onToggleCompleted, hide, empty, onReorder } = props;
  const [ticked, setTicked] = useState(() => new Set());
  const { rowProps, dropClassOf } = useTaskRowsDnd({ canReorder: !!onReorder, onReorder, onInto: props.onInto });
  // the open editor takes a dragged task in as a step of the selected task
  const editorDrop = useEditorDrop(rows.find((r) => r.id === selected), props.onInto);
  useReveal(reveal, props.onRevealed);
  const listRef = useRef(null);

  // Row handlers that never change, so that rows whose data did not change
  // skip rendering; they call the latest props.
  const latest = useRef(props);
  latest.current = props;
  const tickedNow = useRef(ticked);
  tickedNow.current = ticked;
  // The ticks still waiting: row id -> {timer, row}.
  const waiting = useRef(new Map());
  const gone = useRef(false);
  const { flushTicks, ...handlers } = useMemo(() => {
    const call = (name) => (...a) => latest.current[name](...a);
    const send = (row) => {
      // for the page benchmark: the tick's own wait is over
      performance.mark?.('orvane-complete-sent');
      Promise.resolve(latest.current.onComplete(row)).finally(() => {
        if (gone.current) return;
        setTicked((s) => {
          const n = new Set(s);
          n.delete(row.id);
          return n;
        });
      });
    };
    const onCheck = (row) => {
      if (row.status !== 'open') {
        latest.current.onReopen(row);
        return;
      }
      if (tickedNow.current.has(row.id)) return;
      setTicked((s) => new Set(s).add(row.id));
      // The row stays ticked until its completion was sent and the list
      // refreshed, so the list re-renders once for it, not twice.
      const timer = setTimeout(() => {
        waiting.current.delete(row.id);
        send(row);
      }, TICK_MS);
      waiting.current.set(row.id, { timer, row });
    };
    const flushTicks = () => {
      const ticks = [...waiting.current.values()];
      waiting.current.clear();
      for (const { timer, row } of ticks) {
        clearTimeout(timer);
        send(row);
      }
    };
    return { onCheck, flushTicks, onSelect: call('onSelect'), onStar: call('onStar'), onToday: call('onToday'),
      onMenu: call('onMenu'), onTitle: (row) => latest.current.onTitle?.(row),
      onTitlePress: (row) => latest.current.onTitlePress?.(row) };
  }, []);
  // A row ticked just before its list goes away (another view opened) is
  // still completed: the list sends it at once instead of after the tick's
  // wait, and shows nothing more once gone.
  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
      flushTicks();
    };
  }, [flushTicks]);
  // Undo and redo send the ticks still waiting before they act.
  useEffect(() => holdChanges(flushTicks), [flushTicks]);

  // Drag handlers per row that never change: they call the handlers of the
  // latest render, so a row's element keeps its props from one render to the
  // next.
  const dndNow = useRef(new Map());
  const dndStable = useRef(new Map());
  const dndOf = (id) => {
    let d = dndStable.current.get(id);
    if (!d) {
      const call = (name) => (e) => dndNow.current.get(id)?.[name]?.(e);
      d = { onDragStart: call('onDragStart'), onDragEnd: call('onDragEnd'), onDragOver: call('onDragOver'),
        onDragLeave: call('onDragLeave'), onDrop: call('onDrop') };
      dndStable.current.set(id, d);
    }
    return d;
  };

  // A task shows once. The selected task, done meanwhile (by its editor's
  // check or elsewhere) and kept among the rows by the refresh, keeps its
  // place there while the done rows are hidden (and counts among them); the
  // completed rows leave out a done task the rows already hold.
  const showDone = doneMode === 'always' || showCompleted;
  const staysOpen = (r) => r.status === 'open' || (r.id === selected && !showDone);
  const openRows = rows.filter(staysOpen);
  const doneInRows = rows.filter((r) => !staysOpen(r));
  const held = new Set(doneInRows.map((r) => r.id));
  const doneRows = [...doneInRows, ...completed.filter((r) => !held.has(r.id))];
  const toggle = doneMode !== 'always' && doneRows.length > 0;

  // group: the row's group name ("" without groups); ids: its open rows' ids.
  const renderRow = (row, group, ids) => {
    const drop = dropClassOf(row.id);
    const into = drop === 'drop-into';
    dndNow.current.set(row.id, rowProps(row, group, ids));
    return row.id === selected ? (
      <EditorWrap key={row.id} id={row.id} drop={editorDrop}>{editor(row.id)}</EditorWrap>
    ) : (
      <TaskRow key={row.id} row={row} today={today} hide={hide} dropInto={into} ticked={ticked.has(row.id)}
        wrapClass={into || !drop ? 'row-wrap' : `row-wrap ${drop}`} dnd={dndOf(row.id)} {...handlers} />
    );
  };

  const showButton = (
    <button type="button" className="link show-done" onClick={onToggleCompleted}>
      {`Show completed (${countText(doneRows.length)})`}
    </button>
  );

  const nothing = openRows.length === 0 && !(showDone && doneRows.length > 0);
  // The open groups, then the Completed group when shown; long lists mount
  // only the rows around the visible part (useRowWindow).
  const groups = nothing ? [] : groupRows(openRows, groupBy).map((g) => ({ ...g, ids: g.rows.map((r) => r.id) }));
  if (!nothing && showDone && doneRows.length > 0) groups.push({ name: 'Completed', rows: doneRows, ids: [], done: true });
  const pins = pinnedIds(listRef.current, selected, reveal);
  const win = useRowWindow(listRef, groups.map((g) => ({
    keys: g.rows.map((r) => (r.id === selected ? editorKey(r.id) : r.id)),
    pinned: pins.size ? g.rows.flatMap((r, i) => (pins.has(r.id) ? [i] : [])) : [],
  })));

  if (nothing) {
    return (
      <div className="task-list">
        <div className="empty">{empty}</div>
        {toggle && showButton}
      </div>
    );
  }

  const rowsOf = (g, at) => {
    const group = g.done ? 'Completed' : (g.name ?? '');
    if (!win.segments) return g.rows.map((r) => renderRow(r, group, g.ids));
    return win.segments[at].map((s) => (s.index === undefined ? (
      <div key={`gap${s.from}`} className="rows-gap" style={{ height: s.gap }} aria-hidden="true"
        ref={s.from === 0 ? win.startRef(at) : undefined} />
    ) : renderRow(g.rows[s.index], group, g.ids)));
  };
  return (
    <div className="task-list" ref={listRef}>
      {groups.map((g, at) => (g.done ? (
        <div className="group done-group" key="done">
          <div className="group-head">
            Completed <span className="muted">{doneRows.length}</span>
            {toggle && (
              <button type="button" className="link hide-done" onClick={onToggleCompleted}>
                Hide completed
              </button>
            )}
          </div>
          {rowsOf(g, at)}
        </div>
      ) : (
        <div className="group" key={`g:${g.name ?? ''}`}>
          {g.name && (
            <div className="group-head">
              {g.name} <span className="muted">{g.rows.length}</span>
            </div>
          )}
          {rowsOf(g, at)}
        </div>
      )))}
      {!showDone && toggle && showButton}
      {onReorder && <p className="muted tip">{REORDER_TIP}</p>}
    </div>
  );
}
