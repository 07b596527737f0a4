// The projects screen: a field to start a project, the active and someday
// projects in the "projects" sort, and on request the completed and dropped
// ones. Rows open their project; a drag within a group reorders it.
//
// Props: side, go(view), act(change, opts), help (the "projects" help card
//        to show when there are no projects, or null), goAfter() (optional:
//        → a go that yields to a view the person chose since, for the end
//        of an action).
import { useEffect, useState } from 'react';
import { api } from '../../lib/native/api.js';
import { dayLabel, todayText } from '../../lib/dates.js';
import { sortRows } from '../../lib/sort.js';
import { useSort } from '../../lib/sortHook.js';
import { useProjectRowsDnd } from '../../lib/dndHooks.js';
import { PlusField } from '../../components/PlusField.jsx';
import './projects.css';

const GROUPS = [
  ['Active', 'active'],
  ['Someday', 'someday'],
];
const FINISHED = [
  ['Completed', 'done'],
  ['Dropped', 'dropped'],
];
const PLACEHOLDER = "New project: describe the outcome, e.g. 'Car replaced'";

export function ProjectsScreen({ side, go, goAfter, act, help }) {
  const [text, setText] = useState('');
  const [finished, setFinished] = useState([]);
  const [showFinished, setShowFinished] = useState(false);
  const [sort] = useSort('projects');
  const dnd = useProjectRowsDnd((ids) => act(() => api.reorderProjects(ids)));

  // Finished projects follow every new sidebar record (so every refresh).
  useEffect(() => {
    let live = true;
    api.finishedProjects().then(
      (list) => live && setFinished(Array.isArray(list) ? list : []),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [side]);

  const create = async () => {
    const title = text.trim();
    setText('');
    if (!title) return;
    const then = (goAfter ?? (() => go))();
    let id = null;
    await act(async () => {
      id = await api.createProject(title);
    });
    if (id) then({ kind: 'project', id });
  };

  const projects = side?.projects ?? [];
  const areaName = (p) => (side?.areas ?? []).find((a) => a.id === p.area_id)?.name ?? null;
  const today = side?.today ?? todayText();

  return (
    <div className="projects">
      <PlusField
        className="new-project"
        value={text}
        onChange={setText}
        onSubmit={create}
        placeholder={PLACEHOLDER}
        label="New project"
      />
      {GROUPS.map(([name, status]) => {
        const rows = sortRows(
          projects.filter((p) => p.status === status),
          sort,
        );
        if (rows.length === 0) return null;
        const ids = rows.map((p) => p.id);
        return (
          <section key={status} className="project-group">
            <h3 className="group-head">{name}</h3>
            {rows.map((p) => (
              <div
                key={p.id}
                className={['project-row', dnd.dropClassOf(p.id)].filter(Boolean).join(' ')}
                data-project={p.id}
                onClick={() => go({ kind: 'project', id: p.id })}
                {...dnd.rowProps(p, name, ids)}
              >
                <span className="title">{p.name}</span>
                {areaName(p) && <span className="chip">{areaName(p)}</span>}
                {p.stalled && (
                  <span className="chip warn" title="Active, but nothing in Next Actions moves it forward">
                    no next action
                  </span>
                )}
                <span className="count">{`${p.open ?? 0} open`}</span>
              </div>
            ))}
          </section>
        );
      })}
      {finished.length > 0 && (
        <button type="button" className="show-completed" onClick={() => setShowFinished((s) => !s)}>
          {showFinished ? 'Hide completed and dropped' : `Show completed and dropped (${finished.length})`}
        </button>
      )}
      {showFinished &&
        FINISHED.map(([name, status]) => {
          const rows = finished.filter((p) => p.status === status);
          if (rows.length === 0) return null;
          return (
            <section key={status} className="project-group">
              <h3 className="group-head">
                {name} <span className="muted">{rows.length}</span>
              </h3>
              {rows.map((p) => (
                <div
                  key={p.id}
                  className="project-row finished"
                  title="Open it; set it back to Active at the top"
                  onClick={() => go({ kind: 'project', id: p.id })}
                >
                  <span className="title">{p.name}</span>
                  {areaName(p) && <span className="chip">{areaName(p)}</span>}
                  {p.completed_at && <span className="count">{dayLabel(p.completed_at.slice(0, 10), today)}</span>}
                </div>
              ))}
            </section>
          );
        })}
      {projects.length === 0 && help}
    </div>
  );
}
