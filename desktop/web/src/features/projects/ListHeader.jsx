// The header above a project, area or context view's tasks. A project's:
// status, area, pin to Home, delete, and its notes. An area's or context's:
// pin to Home and delete (its tasks stay).
//
// Props: nav {kind, id}, side, projectInfo (the project view's info, null
//        until loaded), go(view), act(change, opts), goAfter() (optional:
//        → a go that yields to a view the person chose since, for the end
//        of an action).
import { useRef } from 'react';
import { api } from '../../lib/native/api.js';
import { useDraft } from '../../lib/useDraft.js';
import { PinHome } from '../../components/PinHome.jsx';
import './projects.css';

const STATUSES = [
  ['active', 'Active'],
  ['someday', 'Someday'],
  ['done', 'Completed'],
  ['dropped', 'Dropped'],
];

export function ListHeader({ nav, side, projectInfo, go, goAfter, act }) {
  const after = goAfter ?? (() => go);
  const pin = ({ cards, label }) => act(() => api.setHome(cards, label));
  if (nav?.kind === 'project') {
    if (!projectInfo || projectInfo.id !== nav.id) return null;
    return <ProjectHead info={projectInfo} side={side} after={after} act={act} pin={pin} />;
  }
  if (nav?.kind !== 'area' && nav?.kind !== 'context') return null;
  const list = nav.kind === 'area' ? side?.areas : side?.contexts;
  const item = (list ?? []).find((it) => it.id === nav.id);
  if (!item) return null;
  const remove = async () => {
    const then = after();
    await act(() => api.deleteItem(nav.kind, item.id));
    then({ kind: 'next' });
  };
  return (
    <div className="project-head">
      <div className="project-head-row">
        <PinHome side={side} cardKey={`${nav.kind}:${item.id}`} label={item.name} onChange={pin} />
        <button
          type="button"
          className="link danger"
          title={`Its tasks stay, without this ${nav.kind}. Undo brings it back.`}
          onClick={remove}
        >
          {`Delete ${nav.kind}`}
        </button>
      </div>
    </div>
  );
}

function ProjectHead({ info, side, after, act, pin }) {
  const notesRef = useRef(null);
  const notes = useDraft(info.notes ?? '', notesRef);

  const update = (changes) => act(() => api.updateProject(info.id, changes));
  const leaveNotes = () => {
    const typed = notes.leave();
    if (typed !== null && typed !== (info.notes ?? '')) update({ notes: typed });
  };
  const remove = async () => {
    const then = after();
    await act(() => api.deleteItem('project', info.id));
    then({ kind: 'projects' });
  };

  return (
    <div className="project-head">
      <div className="project-head-row">
        <select value={info.status} aria-label="Status" onChange={(e) => update({ status: e.target.value })}>
          {STATUSES.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
        <select
          value={info.area_id ?? ''}
          aria-label="Area"
          onChange={(e) => update({ area_id: e.target.value || null })}
        >
          <option value="">No area</option>
          {(side?.areas ?? []).map((a) => (
            <option key={a.id} value={a.id}>
              {a.name}
            </option>
          ))}
        </select>
        <PinHome side={side} cardKey={`project:${info.id}`} label={info.title} onChange={pin} />
        <button type="button" className="link danger" onClick={remove}>
          Delete project
        </button>
      </div>
      <textarea
        className="notes"
        ref={notesRef}
        value={notes.text}
        placeholder="Project notes, the outcome, support material..."
        aria-label="Project notes"
        onChange={(e) => notes.type(e.target.value)}
        onBlur={leaveNotes}
      />
    </div>
  );
}
