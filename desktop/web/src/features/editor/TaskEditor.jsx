// The selected task's editor, shown in the list in place of its row. Every
// field saves on its own through `act` (one undo step each); a refresh
// reloads the task but never overwrites the field being typed in. Typing
// not yet left when the editor goes away (closed before its field lost the
// focus) is saved then, unless the task is gone.
//
// Props the main screen passes (through the task list's `editor(id)`):
//   id, refreshKey, side, act, makeProject(id), close(), onDeleted(),
//   toggleStar(row), toggleToday(row)
//                     flip the star and the Today pick of the task as
//                     stored when their turn comes (without them the
//                     editor flips what it shows)
//   row               the task's row as the list has it, when it has it:
//                     the head (check, title, star) shows from it at once,
//                     so that a click on the row's title followed at once
//                     by typing types into the title, before the task's
//                     detail has loaded
//   takeRenameFocus() → once, when the row's title was clicked, the text
//                     typed since (often ''), else null,
//   onError(text)     shows a failure outside `act` in the error banner.
// Tests may also give `api` (the command client) and `openFiles` (the
// native open-file dialog).
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { DateMenu } from '../../components/DateMenu.jsx';
import { ageText, longDate, dayLabel } from '../../lib/dates.js';
import { attachName, dragHasFiles, filesOf } from '../../lib/files.js';
import { iconOf } from '../../lib/icons.js';
import { api as nativeApi } from '../../lib/native/api.js';
import { openFiles as nativeOpenFiles } from '../../lib/native/shell.js';
import { useDraft } from '../../lib/useDraft.js';
import { Attachments } from './Attachments.jsx';
import { GrowText } from './GrowText.jsx';
import { RepeatMenu } from './RepeatMenu.jsx';
import { StepsCard } from './StepsCard.jsx';
import './editor.css';

const LISTS = [
  ['inbox', '📥', 'Inbox'],
  ['next', '➡️', 'Next'],
  ['waiting', '⏳', 'Waiting'],
  ['someday', '💭', 'Someday'],
];
const HISTORY_SHOWN = 8;
const FILE_DIALOG = { multiple: true, title: 'Attach files or pictures' };

// Types text at the caret of the focused field as the person would: through
// the web view's editor (so it is one step of the field's undo), or, where
// that is not offered, by setting the text and telling the page (input).
function typeInto(el, text) {
  if (document.execCommand?.('insertText', false, text)) return;
  const at = el.selectionStart ?? el.value.length;
  const next = el.value.slice(0, at) + text + el.value.slice(el.selectionEnd ?? at);
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set.call(el, next);
  el.setSelectionRange(at + text.length, at + text.length);
  el.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: text }));
}

const withIcon = (icon, name) => (icon ? `${icon} ${name}` : name);

// The dates that put a task on Today without it being picked.
function onTodayByDate(row, today) {
  return (!!row.due && row.due.slice(0, 10) <= today)
    || (!!row.defer_until && row.defer_until.slice(0, 10) <= today);
}

function History({ detail, today }) {
  return (
    <div className="history-inline">
      {detail.history.slice(0, HISTORY_SHOWN).map((h, i) => (
        <div key={i}>
          {h.completed_at ? longDate(h.completed_at) : '?'}
          {h.due ? ` (was due ${dayLabel(h.due, today)})` : ''}
        </div>
      ))}
    </div>
  );
}

export function TaskEditor({ id, row: listRow, refreshKey, side, act, api = nativeApi, openFiles = nativeOpenFiles,
  makeProject, toggleStar, toggleToday, close, onDeleted, takeRenameFocus, onError }) {
  const [detail, setDetail] = useState(null);
  const [more, setMore] = useState(false);
  const [history, setHistory] = useState(false);
  const [dropping, setDropping] = useState(false);
  const [newContext, setNewContext] = useState('');
  // Where the repeat menu stands while its popover is open ("bar" or
  // "more"), else null. The menu sits in the quick bar with a rule and among
  // the more choices without one; while it is open it stays where it was
  // opened, so that choosing the first rule (or "Never") neither moves nor
  // closes it.
  const [repeatAt, setRepeatAt] = useState(null);
  const hasRule = !!detail?.recurrence;
  const setRepeatOpen = useCallback((v) => setRepeatAt((at) => {
    const on = typeof v === 'function' ? v(at !== null) : v;
    if (!on) return null;
    return at ?? (hasRule ? 'bar' : 'more');
  }), [hasRule]);
  const root = useRef(null);
  const title = useRef(null);
  const notes = useRef(null);
  const waiting = useRef(null);
  const notesDraft = useDraft(detail?.notes ?? '', notes, detail);
  const waitingDraft = useDraft(detail?.row.waiting_for ?? '', waiting, detail);
  // The waiting field stays while it holds typing, even when the task left
  // the waiting list meanwhile.
  const [waitingTyped, setWaitingTyped] = useState(false);
  // The task could not be loaded (deleted elsewhere): nothing is saved.
  const gone = useRef(false);
  const canSave = useCallback(() => !gone.current, []);
  const closeRef = useRef(close);
  closeRef.current = close;

  useEffect(() => {
    let live = true;
    api.task(id).then(
      (d) => {
        if (!live) return;
        setDetail(d);
      },
      () => {
        if (!live) return;
        gone.current = true;
        closeRef.current();
      },
    );
    return () => {
      live = false;
    };
  }, [id, refreshKey, api]);

  const save = (changes) => act(() => api.updateTask(id, changes));

  // Leaving the notes or the waiting field saves what was typed; left
  // without typing, they take the loaded text.
  const leaveNotes = () => {
    const typed = notesDraft.leave();
    if (typed !== null && typed !== (detail.notes ?? '')) save({ notes: typed });
  };
  const leaveWaiting = () => {
    const typed = waitingDraft.leave();
    if (typed === null) return;
    setWaitingTyped(false);
    if (typed !== (detail.row.waiting_for ?? '')) save({ waiting_for: typed });
  };
  const leaving = useRef(null);
  leaving.current = { notes: leaveNotes, waiting: leaveWaiting, notesDraft, waitingDraft };
  useLayoutEffect(() => () => {
    const l = leaving.current;
    if (gone.current) return;
    if (l.notesDraft.typed()) l.notes();
    if (l.waitingDraft.typed()) l.waiting();
  }, []);

  // Shown for the first time: into view by the least movement.
  const shown = useRef(false);
  useEffect(() => {
    if (!detail || shown.current) return;
    shown.current = true;
    root.current?.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' });
  }, [detail]);

  // Opened by a click on the row's title: the title takes the focus in the
  // same commit as the click, so that letters typed from then on land in
  // it; those typed before (kept by the main screen) are typed in first.
  const focusChecked = useRef(false);
  useLayoutEffect(() => {
    const el = title.current;
    if (focusChecked.current || !el || !el.isConnected) return;
    focusChecked.current = true;
    const typed = takeRenameFocus?.() ?? null;
    if (typed === null) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
    if (typed) typeInto(el, typed);
  });

  // Notes grow with their text on every render.
  useEffect(() => {
    const el = notes.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${el.scrollHeight + 2}px`;
  });

  const attach = useCallback((files) => act(async () => {
    for (const f of files) await api.addAttachmentBytes(id, attachName(f.name), f);
  }), [act, api, id]);

  // The head shows from the list's row until the detail has loaded; the
  // rest waits for the detail.
  const headRow = detail?.row ?? listRow;
  const headOpen = headRow?.status === 'open';
  const head = headRow && (
    <div className="detail-head">
      <button
        type="button"
        className={`check big${headOpen ? '' : ' on'}`}
        onClick={() => act(() => (headOpen ? api.complete(id) : api.reopen(id)))}
      >
        {headOpen ? '' : '✓'}
      </button>
      <GrowText
        ref={title}
        className="detail-title"
        title="Type to rename. Enter saves, Esc cancels."
        value={headRow.title}
        loadKey={detail}
        canSave={canSave}
        onKeyDown={(e, { setText }) => {
          if (e.key !== 'Escape') return;
          e.preventDefault();
          e.stopPropagation();
          e.nativeEvent.stopImmediatePropagation();
          setText(headRow.title);
          const el = e.currentTarget;
          setTimeout(() => el.blur(), 0);
        }}
        onCommit={(text, setText) => {
          const t = text.trim();
          if (t && t !== headRow.title) save({ title: t });
          else setText(headRow.title);
        }}
      />
      <button type="button" className={`star${headRow.important ? ' on' : ''}`} title="Important"
        onClick={() => (toggleStar ? toggleStar(headRow) : save({ important: !headRow.important }))}>
        {headRow.important ? '★' : '☆'}
      </button>
      <button type="button" className="x" title="Close (Esc)" onClick={() => close()}>×</button>
    </div>
  );
  if (!detail) return <div className="detail inline compact" ref={root}>{head}</div>;

  const row = detail.row;
  const today = side?.today ?? '';
  const isOpen = row.status === 'open';
  const projects = side?.projects ?? [];
  const areas = side?.areas ?? [];
  const contexts = side?.contexts ?? [];
  const project = row.project_id ? projects.find((p) => p.id === row.project_id) : null;
  const picked = row.my_day === today;
  const showToday = picked || !onTodayByDate(row, today);
  const due = row.due ? row.due.slice(0, 10) : today;
  const deferred = row.defer_until ? row.defer_until.slice(0, 10) : '';
  const tagged = new Set(detail.context_ids);

  const startMenu = (
    <DateMenu icon="🚀" empty="Start later" prefix={deferred && deferred <= today ? 'Started' : 'Starts'}
      value={row.defer_until ?? ''} today={today} pastOk onChange={(v) => save({ defer_until: v })} />
  );
  const reminderMenu = (
    <DateMenu icon="🔔" empty="Remind me" prefix="Remind" value={detail.reminder_at ?? ''} today={today} time
      onChange={(v) => save({ reminder_at: v })} />
  );
  const repeatMenu = (
    <RepeatMenu rec={detail.recurrence} label={row.repeats} due={due}
      control={{ open: repeatAt !== null, setOpen: setRepeatOpen }}
      onChange={(rule) => save({ recurrence: rule ? JSON.stringify(rule) : '' })} />
  );
  const repeatInBar = repeatAt ? repeatAt === 'bar' : hasRule;

  const onFiles = (e, transfer) => {
    const files = filesOf(transfer);
    if (!files.length) return;
    e.preventDefault();
    attach(files);
  };

  return (
    <div
      ref={root}
      className={`detail inline compact${dropping ? ' dropping' : ''}`}
      onPaste={(e) => onFiles(e, e.clipboardData)}
      onDragOver={(e) => {
        if (!dragHasFiles(e.dataTransfer)) return;
        e.preventDefault();
        setDropping(true);
      }}
      onDragLeave={(e) => {
        if (!root.current?.contains(e.relatedTarget)) setDropping(false);
      }}
      onDrop={(e) => {
        setDropping(false);
        onFiles(e, e.dataTransfer);
      }}
    >
      {head}

      <div className="quickbar">
        <select title="List" value={row.list} onChange={(e) => save({ list: e.target.value })}>
          {LISTS.map(([value, icon, label]) => <option key={value} value={value}>{`${icon} ${label}`}</option>)}
        </select>
        <select title="Project" value={row.project_id ?? ''} onChange={(e) => save({ project_id: e.target.value })}>
          <option value="">No project</option>
          {projects.map((p) => (
            <option key={p.id} value={p.id}>{withIcon(p.icon ?? iconOf('project', p.name, p.id), p.name)}</option>
          ))}
        </select>
        {project ? (
          <select
            title={`The area of the project "${project.name}": changing it moves the whole project`}
            value={project.area_id ?? ''}
            onChange={(e) => act(() => api.updateProject(project.id, { area_id: e.target.value || null }))}
          >
            <option value="">🗂️ No area</option>
            {areas.map((a) => <option key={a.id} value={a.id}>{withIcon(a.icon ?? iconOf('area', a.name, a.id), a.name)}</option>)}
          </select>
        ) : (
          <select title="Area" value={row.area_id ?? ''} disabled={!!row.project_id}
            onChange={(e) => save({ area_id: e.target.value })}>
            <option value="">🗂️ No area</option>
            {areas.map((a) => <option key={a.id} value={a.id}>{withIcon(a.icon ?? iconOf('area', a.name, a.id), a.name)}</option>)}
          </select>
        )}
        {(row.list === 'waiting' || waitingTyped) && (
          <input
            ref={waiting}
            className="waiting-on"
            placeholder="⏳ Waiting on who or what?"
            value={waitingDraft.text}
            onChange={(e) => {
              if (!waitingTyped) setWaitingTyped(true);
              waitingDraft.type(e.target.value);
            }}
            onBlur={leaveWaiting}
          />
        )}
        <DateMenu icon="📅" empty="Add due date" prefix="Due" value={row.due ?? ''} today={today}
          onChange={(v) => save({ due: v })} />
        {showToday && (
          <button type="button" className={`todaybtn${picked ? ' on' : ''}`}
            title={picked ? 'Remove from Today' : 'Add to Today'}
            onClick={() => (toggleToday ? toggleToday(row) : save({ my_day: picked ? null : today }))}>
            {picked ? '🌞 On Today' : '🌞 Add to Today'}
          </button>
        )}
        {row.defer_until && startMenu}
        {detail.reminder_at && reminderMenu}
        {repeatInBar && repeatMenu}
        {contexts.filter((c) => tagged.has(c.id)).map((c) => (
          <button type="button" key={c.id} className="chip toggle on"
            onClick={() => act(() => api.setContext(id, c.id, false))}>
            {`${iconOf('context', c.name, c.id) ?? ''} ${c.name}`.trim()}
          </button>
        ))}
        <button type="button" className={`more-arrow${more ? ' on' : ''}`} aria-expanded={more}
          title={more ? 'Fewer choices' : 'More: start date, reminder, repeat, contexts, file'}
          onClick={() => setMore((m) => !m)}>
          {more ? '▲' : '▼'}
        </button>
        {more && (
          <>
            <div className="quickbar-break" />
            {!row.defer_until && startMenu}
            {!detail.reminder_at && reminderMenu}
            {!repeatInBar && repeatMenu}
            {contexts.filter((c) => !tagged.has(c.id)).map((c) => (
              <button type="button" key={c.id} className="chip toggle"
                onClick={() => act(() => api.setContext(id, c.id, true))}>
                {`${iconOf('context', c.name, c.id) ?? ''} ${c.name}`.trim()}
              </button>
            ))}
            <input
              className="chip-input"
              placeholder="+ @new"
              value={newContext}
              onChange={(e) => setNewContext(e.target.value)}
              onKeyDown={(e) => {
                if (e.key !== 'Enter') return;
                const name = newContext.trim();
                if (!name) return;
                setNewContext('');
                act(async () => {
                  const cid = await api.createContext(name);
                  await api.setContext(id, cid, true);
                });
              }}
            />
            <button type="button" className="datebtn" title="Add a file or picture (or paste it, or drop it on this item)"
              onClick={async () => {
                let answer;
                try {
                  answer = await openFiles(FILE_DIALOG);
                } catch (e) {
                  onError?.(String(e));
                  return;
                }
                const paths = answer == null ? [] : [].concat(answer);
                if (paths.length) act(() => api.addAttachments(id, paths));
              }}>
              📎 Add file
            </button>
          </>
        )}
      </div>

      <textarea
        ref={notes}
        className="notes notes-inline"
        placeholder="Notes"
        value={notesDraft.text}
        onChange={(e) => notesDraft.type(e.target.value)}
        onBlur={leaveNotes}
      />

      <StepsCard taskId={id} steps={detail.steps} act={act} api={api} canSave={canSave} />

      <Attachments files={detail.attachments} act={act} api={api} onError={(t) => onError?.(t)} />

      {history && detail.history_total > 0 && <History detail={detail} today={today} />}

      <div className="detail-foot">
        {detail.history_total > 0 && (
          <button type="button" className="link" title="When it was done" onClick={() => setHistory((h) => !h)}>
            {`Done ${detail.history_total} ${detail.history_total === 1 ? 'time' : 'times'} ${history ? '▴' : '▾'}`}
          </button>
        )}
        {detail.created_at && (
          <span className="muted">{`Created ${longDate(detail.created_at)} (${ageText(detail.created_at)})`}</span>
        )}
        {isOpen && (
          <button type="button" className="link" title="Its steps become the project's next actions"
            onClick={() => makeProject(id)}>
            Make it a project
          </button>
        )}
        <button type="button" className="link danger" onClick={async () => {
          await act(() => api.deleteTask(id));
          onDeleted();
        }}>
          Delete
        </button>
      </div>
    </div>
  );
}
