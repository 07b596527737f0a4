// One entry of the sidebar: a button that goes to its view and, when it has
// drop handlers, a drop target for tasks (and for projects on a project).
import { useRef, useState } from 'react';
import {
  afterDrag,
  beginProjectDrag,
  draggedProject,
  dropClass,
  dropZone,
  endDrag,
  isDraggingTask,
  pointerRatio,
  takeDrag,
} from '../../lib/dnd.js';

// props: className, active, onClick, onTaskDrop(taskId) (absent: tasks are
// refused), project (a sidebar project item: {id, name}), onProjectDrop(
// projectId, zone), onFocus, title, children.
export function SideItem({ className, active, onClick, onFocus, onTaskDrop, project, onProjectDrop, title, children }) {
  const [at, setAtState] = useState(null);
  // follows every drag-over at once, for a drop that comes before a re-render
  const atRef = useRef(null);
  const setAt = (zone) => {
    atRef.current = zone;
    setAtState(zone);
  };

  const zoneFor = (e) => {
    const dragged = draggedProject();
    if (project && dragged && dragged !== project.id) {
      return dropZone(pointerRatio(e, e.currentTarget), { reorder: true, into: true });
    }
    if (onTaskDrop && isDraggingTask()) return 'into';
    return null;
  };

  const onDragOver = (e) => {
    const zone = zoneFor(e);
    if (!zone) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
    if (zone !== atRef.current) setAt(zone);
  };

  const onDrop = (e) => {
    e.preventDefault();
    const zone = atRef.current ?? 'into';
    setAt(null);
    const { taskId, projectId } = takeDrag();
    if (taskId && onTaskDrop) afterDrag(() => onTaskDrop(taskId));
    else if (projectId && project && projectId !== project.id) afterDrag(() => onProjectDrop?.(projectId, zone));
  };

  const classes = [className, active ? 'active' : '', dropClass(at, 'drop-over')].filter(Boolean).join(' ');
  const dragProps = project
    ? {
        draggable: true,
        title: 'Drag onto another project to make it a task there',
        onDragStart: (e) => beginProjectDrag(e, project),
        onDragEnd: () => endDrag(),
      }
    : {};

  return (
    <div
      role="button"
      tabIndex={0}
      className={classes}
      title={title}
      onClick={onClick}
      onFocus={onFocus}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onClick?.();
        }
      }}
      onDragOver={onDragOver}
      onDragLeave={() => setAt(null)}
      onDrop={onDrop}
      {...dragProps}
    >
      {children}
    </div>
  );
}
