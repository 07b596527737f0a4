// The list screen: header (icon, title, help, Scheduled's list/calendar
// toggle, sort, Undo/Redo, Home), the hint, the project/area/context header,
// the help card, the capture bar and the content.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { HouseIcon } from '../components/HouseIcon.jsx';
import { IconPicker } from '../components/IconPicker.jsx';
import { ItemIcon } from '../components/ItemIcon.jsx';
import { MonthCalendar } from '../components/MonthCalendar.jsx';
import { ProjectIcon } from '../components/ProjectIcon.jsx';
import { SortControl } from '../components/SortControl.jsx';
import { UndoRedo } from '../components/UndoRedo.jsx';
import { calendarDay } from '../lib/dateChoices.js';
import { readSchedView, writeSchedView } from '../lib/prefs.js';
import { sortSetup } from '../lib/sort.js';
import { useSort } from '../lib/sortHook.js';
import { ListHeader } from '../features/projects/ListHeader.jsx';
import { ProjectsScreen } from '../features/projects/ProjectsScreen.jsx';
import { TitleEditor } from '../features/projects/TitleEditor.jsx';
import { HelpCard } from '../features/review/HelpCard.jsx';
import { WeeklyReview } from '../features/review/WeeklyReview.jsx';
import { CaptureBar } from '../features/task-list/CaptureBar.jsx';
import { TaskList } from '../features/task-list/TaskList.jsx';
import { useEditorHost } from './editorHost.jsx';
import { keptInPart } from './refresh.js';
import { capturePlaceholder, hasHelp, hiddenChips, itemOf, sortKey, viewOf, viewTitle } from './views.js';

// The rows of the calendar's chosen day. The selected task keeps its place
// among them while an edit (its editor's date menu, the assistant) moves it
// to another day or out of the view, until the selection changes, as a
// refresh keeps it in a list: its editor and the typing in it stay where
// the person is looking. Choosing another day starts afresh. day: the
// chosen day, or null for the whole list (outside calendar mode).
function useDayRows(rows, day, selected) {
  const prev = useRef({ day: null, rows: [] });
  const shown = useMemo(() => {
    if (day === null) return rows;
    const onDay = rows.filter((r) => calendarDay(r) === day);
    return keptInPart(onDay, prev.current.day === day ? prev.current.rows : [], selected, rows);
  }, [rows, day, selected]);
  useLayoutEffect(() => {
    prev.current = { day, rows: shown };
  }, [day, shown]);
  return shown;
}

function dayHeading(day, today) {
  const [y, m, d] = day.split('-').map(Number);
  const text = new Date(y, m - 1, d, 12).toLocaleDateString(undefined, { weekday: 'long', month: 'long', day: 'numeric' });
  return (
    <h2 className="sched-day-head">
      {text}
      {day === today && <span className="muted"> (today)</span>}
    </h2>
  );
}

// Props: s (the main screen's state), today, ops (see MainScreen: go, act,
// refresh, goHome, select, capture, list handlers...), sortedRows, sortedDone,
// captureRef.
export function ListScreen({ s, today, ops, captureRef }) {
  const { nav, side, projectInfo, helpShown } = s;
  const view = viewOf(nav);
  const item = itemOf(nav, side);
  const title = viewTitle(nav, side, projectInfo);
  const [schedMode, setSchedMode] = useState(readSchedView);
  const [schedDay, setSchedDay] = useState(null);
  const calendar = nav.kind === 'scheduled' && schedMode === 'calendar';
  const list = sortKey(nav);
  const [sort, changeSort] = useSort(list);
  const help = hasHelp(nav);
  const chosenDay = schedDay ?? today;
  // The selected task's editor, kept whole wherever a refresh moves its row.
  const editorHost = useEditorHost(s.selected, ops.editor);

  const setMode = (mode) => {
    setSchedMode(mode);
    writeSchedView(mode);
  };

  // sorted again only when the rows or the sort change, not on every render
  // of the main screen (a toast, the undo stacks)
  const { sortRows } = ops;
  const sorted = useMemo(() => sortRows(s.rows, { by: sort.by, rev: sort.rev }), [sortRows, s.rows, sort.by, sort.rev]);
  const sortedDone = useMemo(() => sortRows(s.completed, { by: sort.by, rev: sort.rev }),
    [sortRows, s.completed, sort.by, sort.rev]);
  const shownRows = useDayRows(sorted, calendar ? chosenDay : null, s.selected);
  const shownDone = calendar ? sortedDone.filter((r) => calendarDay(r) === chosenDay) : sortedDone;

  // A task selected while its day is not the chosen one (Undo bringing the
  // person back to it, the switch to the calendar with a task open) brings
  // its day up, as opening it on the calendar does: the selected task is
  // never one the person cannot see.
  const { selected } = s;
  useEffect(() => {
    if (!calendar || selected === null || shownRows.some((r) => r.id === selected)) return;
    const row = sorted.find((r) => r.id === selected);
    const day = row && calendarDay(row);
    if (day) setSchedDay(day);
  }, [calendar, selected, shownRows, sorted]);

  let empty = 'Nothing here.';
  if (calendar) empty = 'Nothing on this day.';
  else if (!helpShown && help) empty = <HelpCard kind={nav.kind} onHow={ops.openGuide} />;

  let icon = <span className="title-icon">{view.icon}</span>;
  if (item) {
    icon = (
      <IconPicker kind={nav.kind} id={item.id} name={item.name} icon={item.icon}
        onPick={(next) => ops.act(() => ops.api.setIcon(nav.kind, item.id, next))} />
    );
  } else if (nav.kind === 'projects') {
    icon = <span className="title-icon"><ProjectIcon /></span>;
  } else if (!view.icon) {
    icon = <span className="title-icon"><ItemIcon kind={nav.kind} id={nav.id} name={title} /></span>;
  }

  let content;
  if (nav.kind === 'projects') {
    content = <ProjectsScreen side={side} go={ops.go} goAfter={ops.goAfter} act={ops.act} refresh={ops.refresh}
      foldProject={ops.foldProject} help={helpShown ? null : <HelpCard kind="projects" onHow={ops.openGuide} />} />;
  } else if (nav.kind === 'review') {
    content = <WeeklyReview side={side} go={ops.go} />;
  } else {
    content = (
      <>
        {calendar && (
          <>
            <MonthCalendar rows={sorted} today={today} day={chosenDay}
              onDay={(d) => {
                setSchedDay(d);
                ops.select(null);
              }}
              onOpen={(id, d) => {
                setSchedDay(d);
                ops.select(id);
              }} />
            {dayHeading(chosenDay, today)}
          </>
        )}
        <TaskList
          key={`${nav.kind}${nav.id ?? ''}`}
          rows={shownRows}
          completed={shownDone}
          today={today}
          selected={s.selected}
          editor={editorHost.slot}
          reveal={s.reveal}
          onRevealed={ops.revealed}
          onSelect={ops.onSelect}
          onComplete={ops.onComplete}
          onReopen={ops.onReopen}
          onStar={ops.onStar}
          onToday={ops.toggleToday}
          onTitle={ops.onTitle}
          onTitlePress={ops.onTitlePress}
          onMenu={ops.openMenu}
          onReorder={view.reorder ? ops.reorder(view.reorder) : undefined}
          onInto={ops.onInto}
          groupBy={view.groupBy}
          doneMode={view.doneMode ?? 'toggle'}
          showCompleted={ops.showCompleted}
          onToggleCompleted={ops.toggleCompleted}
          hide={hiddenChips(nav, side)}
          empty={empty}
        />
      </>
    );
  }

  const placeholder = capturePlaceholder(nav);
  const sortOpts = sortSetup(nav.kind);
  return (
    <div className="list-screen">
      <header className="list-head">
        <div className="title-row">
          {icon}
          <h1 className="view-title">
            {item ? <TitleEditor kind={nav.kind} item={item} title={title} act={ops.act} /> : title}
          </h1>
          {help && (
            <button type="button" className={helpShown ? 'help-btn on' : 'help-btn'}
              title="What is this list, and how to use it" aria-label="Help" onClick={() => ops.setHelp(!helpShown)}>
              ?
            </button>
          )}
          {nav.kind === 'scheduled' && (
            <span className="seg view-toggle">
              <button type="button" className={calendar ? '' : 'on'} title="As a list, earliest first"
                onClick={() => setMode('list')}>
                ☰ List
              </button>
              <button type="button" className={calendar ? 'on' : ''} title="On a month calendar"
                onClick={() => setMode('calendar')}>
                📅 Calendar
              </button>
            </span>
          )}
          {nav.kind !== 'review' && !calendar && (
            <SortControl sort={sort} onChange={changeSort} options={sortOpts.options} fixed={sortOpts.fixed} />
          )}
          <span className="head-right">
            <UndoRedo undo={ops.undoButton} onUndo={ops.undo} onRedo={ops.redo} />
            <button type="button" className="home-btn" title="Home" aria-label="Home" onClick={ops.goHome}>
              <HouseIcon />
            </button>
          </span>
        </div>
        {view.hint && <p className="hint">{view.hint}</p>}
      </header>
      {['project', 'area', 'context'].includes(nav.kind) && (
        <ListHeader nav={nav} side={side} projectInfo={projectInfo} go={ops.go} goAfter={ops.goAfter} act={ops.act}
          refresh={ops.refresh} />
      )}
      {helpShown && help && <HelpCard kind={nav.kind} onClose={() => ops.setHelp(false)} onHow={ops.openGuide} />}
      {placeholder && <CaptureBar key={`${nav.kind}${nav.id ?? ''}`} placeholder={placeholder} inputRef={captureRef}
        onCapture={ops.capture} />}
      {content}
      {editorHost.portal}
    </div>
  );
}
