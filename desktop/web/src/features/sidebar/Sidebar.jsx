// The left column of the main screen: Home and settings, search, the fixed
// lists with their counts, the projects, contexts and areas, and the foot
// where the sync status sits. Every entry is also a drop target.
import { useMemo, useRef, useState } from 'react';
import { api } from '../../lib/native/api.js';
import { draggedProject, placeId } from '../../lib/dnd.js';
import { iconOf } from '../../lib/icons.js';
import { returnToMyOrder, sortRows } from '../../lib/sort.js';
import { useSort } from '../../lib/sortHook.js';
import { GearIcon } from '../../components/GearIcon.jsx';
import { Logo } from '../../components/Logo.jsx';
import { UpdateDot } from '../../components/UpdateDot.jsx';
import { Badge } from './Badge.jsx';
import { SideGroup } from './SideGroup.jsx';
import { SideItem } from './SideItem.jsx';
import { SubItem } from './SubItem.jsx';
import { pinsOf } from './sideWindow.js';
import { useSideWindow } from './useSideWindow.js';
import './sidebar.css';

// The fixed lists; drop says what a task dropped on the entry does.
const LISTS = [
  { kind: 'inbox', label: 'Inbox', icon: '📥', count: 'inbox', drop: 'move' },
  { kind: 'today', label: 'Today', icon: '🌞', count: 'today', drop: 'move' },
  { kind: 'starred', label: 'Starred', icon: '⭐', count: 'starred', drop: 'star' },
  { kind: 'next', label: 'Next Actions', icon: '➡️', count: 'next', drop: 'move' },
  { kind: 'waiting', label: 'Waiting For', icon: '⏳', count: 'waiting', drop: 'move' },
  { kind: 'scheduled', label: 'Scheduled', icon: '📅', count: 'scheduled' },
  { kind: 'someday', label: 'Someday/Maybe', icon: '💭', count: 'someday', drop: 'move' },
  { kind: 'review', label: 'Weekly Review', icon: '🔁' },
  { kind: 'logbook', label: 'Logbook', icon: '✅' },
];

const SEARCH_PLACEHOLDER = 'Search  (Ctrl+F)';

function ListCount({ list, counts }) {
  if (!list.count || !counts) return null;
  const n = counts[list.count];
  if (list.kind === 'inbox') return <Badge n={n} kind="strong" />;
  if (list.kind === 'today' && counts.overdue > 0) {
    return <Badge n={n} kind="alert" title={`${counts.overdue} overdue`} />;
  }
  return <Badge n={n} />;
}

function SearchField({ value, onChange, go }) {
  return (
    <input
      id="search"
      className="search"
      type="search"
      placeholder={SEARCH_PLACEHOLDER}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && value.trim()) go({ kind: 'search', id: value.trim() });
        else if (e.key === 'Escape') onChange('');
      }}
    />
  );
}

// Props the main screen passes:
//   side          the sidebar record; null until loaded
//   nav, home     the current view {kind, id?} and whether Home shows
//   go(view), goHome()
//   act(change, options) → Promise<boolean>
//   move(id, target)             move a task ("Already there, nothing changed")
//   foldProject(source, target)  fold a project into another
//   search, setSearch(text)      the search text, held by the main screen
//   openSettings()               the gear button
//   children                     the sync status, shown at the foot
export function Sidebar(props) {
  const { side, nav, home, go, goHome, act, move, foldProject, openSettings, children } = props;
  const [ownSearch, setOwnSearch] = useState('');
  const search = props.search ?? ownSearch;
  const onSearch = props.setSearch ?? setOwnSearch;
  const [projectSort] = useSort('projects');

  const counts = side?.counts;
  const isView = (kind, id) => !home && nav?.kind === kind && (id === undefined || nav?.id === id);
  // sorted again only for a new record or sort, not for each search keystroke
  const allProjects = side?.projects;
  const projects = useMemo(
    () => sortRows((allProjects ?? []).filter((p) => p.status === 'active'), projectSort),
    [allProjects, projectSort],
  );
  const stalled = projects.filter((p) => p.stalled).length;
  const contexts = side?.contexts ?? [];
  const areas = side?.areas ?? [];
  // the item that last had focus, kept mounted with its neighbours
  const [focused, setFocused] = useState(null);

  const taskDrop = (list) => {
    if (list.drop === 'move') return (id) => move(id, { kind: list.kind });
    if (list.drop === 'star') return (id) => act(() => api.updateTask(id, { important: true }));
    return undefined;
  };

  // The items' handlers last for the sidebar's life and read what is current
  // when they run, so that the items need not render again for new ones.
  const current = useRef(null);
  current.current = { go, move, act, foldProject, projects };
  const handlers = useMemo(
    () => ({
      focus: (kind, id) => setFocused((f) => (f?.kind === kind && f?.id === id ? f : { kind, id })),
      open: (kind, id) => current.current.go({ kind, id }),
      taskDrop: (kind, id, taskId) => current.current.move(taskId, { kind, id }),
      projectDrop: (targetId, dragged, zone) => {
        const now = current.current;
        if (zone === 'into') {
          now.foldProject(dragged, targetId);
          return;
        }
        const ids = placeId(now.projects.map((p) => p.id), dragged, targetId, zone);
        returnToMyOrder('projects');
        now.act(() => api.reorderProjects(ids));
      },
    }),
    [],
  );

  const item = (kind, it) => (
    <SubItem
      key={it.id}
      kind={kind}
      id={it.id}
      name={it.name}
      icon={it.icon ?? iconOf(kind, it.name, it.id)}
      open={it.open}
      active={isView(kind, it.id)}
      handlers={handlers}
    />
  );

  // A long sidebar mounts only the items near its visible part (useSideWindow).
  const sideRef = useRef(null);
  const dragged = draggedProject();
  const indexOf = (rows, pick) => rows.findIndex(pick);
  const groupOf = (kind, rows) => ({
    kind,
    count: rows.length,
    pinned: pinsOf(
      rows.length,
      [indexOf(rows, (r) => isView(kind, r.id)), kind === 'project' && dragged ? indexOf(rows, (r) => r.id === dragged) : -1],
      focused?.kind === kind ? [indexOf(rows, (r) => r.id === focused.id)] : [],
    ),
  });
  const segments = useSideWindow(sideRef, [groupOf('project', projects), groupOf('context', contexts), groupOf('area', areas)]);
  const items = (kind, rows, g) => {
    if (!segments) return rows.map((r) => item(kind, r));
    return segments[g].map((s) => (s.index === undefined
      ? <div key={`gap${s.from}`} className="side-gap" style={{ height: s.gap }} aria-hidden="true" />
      : item(kind, rows[s.index])));
  };

  return (
    <aside className="side" ref={sideRef}>
      <div className="brand-row">
        <button type="button" className={`brand-home${home ? ' on' : ''}`} title="Home" onClick={goHome}>
          <Logo />
          <span className="brand">Orvane</span>
        </button>
        <button type="button" className="gear" title="Settings" aria-label="Settings" onClick={openSettings}>
          <GearIcon />
          <UpdateDot />
        </button>
      </div>
      <SearchField value={search} onChange={onSearch} go={go} />
      <div className="side-lists">
        {LISTS.map((list) => (
          <SideItem
            key={list.kind}
            className="side-item"
            active={isView(list.kind)}
            onClick={() => go({ kind: list.kind })}
            onTaskDrop={taskDrop(list)}
          >
            <span className="item-icon">{list.icon}</span>
            <span className="side-name">{list.label}</span>
            <ListCount list={list} counts={counts} />
          </SideItem>
        ))}
      </div>
      <SideGroup
        kind="project"
        title="Projects"
        addLabel="project"
        onCreate={(title) => act(() => api.createProject(title))}
        head={
          <button
            type="button"
            className={`group-title${isView('projects') ? ' active' : ''}`}
            title="All projects"
            onClick={() => go({ kind: 'projects' })}
          >
            Projects
            <Badge n={projects.length} />
            <Badge n={stalled} kind="alert" title="Projects with no next action" />
          </button>
        }
      >
        {items('project', projects, 0)}
      </SideGroup>
      <SideGroup
        kind="context"
        title="Contexts"
        addLabel="@context"
        count={contexts.length}
        onCreate={(name) => act(() => api.createContext(name))}
      >
        {items('context', contexts, 1)}
      </SideGroup>
      <SideGroup
        kind="area"
        title="Areas"
        addLabel="area"
        count={areas.length}
        onCreate={(title) => act(() => api.createArea(title))}
      >
        {items('area', areas, 2)}
      </SideGroup>
      <div className="side-foot">{children}</div>
    </aside>
  );
}
