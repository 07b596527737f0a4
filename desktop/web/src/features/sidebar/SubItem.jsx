// A project, context or area in the sidebar. Its props are plain values and
// one lasting set of handlers, so that a render of the sidebar with the same
// item and the same current view leaves it alone.
import { memo } from 'react';
import { ItemIcon } from '../../components/ItemIcon.jsx';
import { Badge } from './Badge.jsx';
import { SideItem } from './SideItem.jsx';

// props: kind ("project" | "context" | "area"), id, name, icon (the one to
// show, chosen or derived; null for the folder picture: given rather than
// looked up here, so that a change of another item's chosen icon that
// applies to this one by name reaches it), open (its open count), active, handlers (the sidebar's lasting
// {open(kind, id), taskDrop(kind, id, taskId), projectDrop(targetId,
// draggedId, zone), focus(kind, id)}). Projects are dragged and take project drops.
export const SubItem = memo(function SubItem({ kind, id, name, icon, open, active, handlers }) {
  const isProject = kind === 'project';
  return (
    <SideItem
      className="side-item sub"
      active={active}
      onClick={() => handlers.open(kind, id)}
      onFocus={() => handlers.focus?.(kind, id)}
      onTaskDrop={(taskId) => handlers.taskDrop(kind, id, taskId)}
      project={isProject ? { id, name } : undefined}
      onProjectDrop={isProject ? (dragged, zone) => handlers.projectDrop(id, dragged, zone) : undefined}
    >
      <ItemIcon kind={kind} id={id} name={name} icon={icon ?? undefined} />
      <span className="side-name">{name}</span>
      <Badge n={open} />
    </SideItem>
  );
});
