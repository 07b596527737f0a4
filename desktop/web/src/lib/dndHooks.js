// The drag sources and drop targets of the task list, the open task editor
// and the projects screen, as props to spread on their elements. Each list
// shows one drop indicator at a time.
import { useRef, useState } from 'react';
import {
  afterDrag,
  beginProjectDrag,
  beginTaskDrag,
  dragState,
  dropClass,
  dropZone,
  endDrag,
  placeId,
  pointerRatio,
} from './dnd.js';
import { returnToMyOrder } from './sort.js';

// One list's drop indicator {id, at}, and what every row of the list does
// with it. The ref follows every drag-over at once, so a drop that comes
// right after one (before React re-rendered) still sees where the pointer
// was.
function useIndicator() {
  const [ind, setInd] = useState(null);
  const ref = useRef(null);
  const show = (next) => {
    const cur = ref.current;
    ref.current = next;
    if (next?.id !== cur?.id || next?.at !== cur?.at) setInd(next);
  };
  // A drag that ends clears the indicator; leaving row `id` clears it when
  // it stands there.
  const rowHandlers = (id) => ({
    onDragEnd: () => {
      endDrag();
      show(null);
    },
    onDragLeave: (e) => {
      if (leftFor(e) && ref.current?.id === id) show(null);
    },
  });
  // Where a drop on row `id` goes: the zone its indicator showed, else
  // 'before'. Clears the indicator.
  const takeZone = (id) => {
    const at = ref.current?.id === id ? ref.current.at : 'before';
    show(null);
    return at;
  };
  // The indicator class of a row ("" when it shows none).
  const dropClassOf = (id) => (ind?.id === id ? dropClass(ind.at) : '');
  return { show, rowHandlers, takeZone, dropClassOf };
}

function allowMove(e) {
  e.preventDefault();
  if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
}

// Leaving for an element inside the target is not leaving it.
function leftFor(e) {
  return !(e.relatedTarget && e.currentTarget.contains(e.relatedTarget));
}

// Task rows. canReorder: the view allows drag reordering; onReorder(ids):
// the group's ids in their new order (sent at once); onInto(taskId,
// targetId): make the dragged task a step of the target (after the drag).
export function useTaskRowsDnd({ canReorder, onReorder, onInto }) {
  const { show, rowHandlers, takeZone, dropClassOf } = useIndicator();

  // row: the task row; group: its group's name ("" without groups);
  // groupIds: the ids of the group's open rows as shown.
  const rowProps = (row, group, groupIds) => {
    const open = row.status === 'open';
    return {
      draggable: open,
      onDragStart: open ? (e) => beginTaskDrag(e, row, group ?? '') : undefined,
      ...rowHandlers(row.id),
      onDragOver: (e) => {
        const { taskId, group: from } = dragState();
        if (!taskId || taskId === row.id || !open) return;
        const reorder = !!canReorder && from === (group ?? '');
        allowMove(e);
        show({ id: row.id, at: dropZone(pointerRatio(e, e.currentTarget), { reorder, into: true }) });
      },
      onDrop: (e) => {
        e.preventDefault();
        const at = takeZone(row.id);
        const { taskId, group: from } = dragState();
        if (!taskId || taskId === row.id || !open) return;
        if (at === 'into') {
          afterDrag(() => onInto(taskId, row.id));
        } else if (canReorder && from === (group ?? '')) {
          onReorder(placeId(groupIds, taskId, row.id, at));
        }
      },
    };
  };

  return { rowProps, dropClassOf };
}

// The open task editor: accepts another task dropped anywhere on it.
// task: the selected task's row; onInto(taskId, targetId).
export function useEditorDrop(task, onInto) {
  const [over, setOver] = useState(false);
  const accepts = () => {
    const { taskId } = dragState();
    return !!taskId && !!task && taskId !== task.id && task.status === 'open';
  };
  const props = {
    onDragOver: (e) => {
      if (!accepts()) return;
      allowMove(e);
      if (!over) setOver(true);
    },
    onDragLeave: (e) => {
      if (leftFor(e)) setOver(false);
    },
    onDrop: (e) => {
      e.preventDefault();
      setOver(false);
      if (!accepts()) return;
      const { taskId } = dragState();
      afterDrag(() => onInto(taskId, task.id));
    },
  };
  // the ring and tint of a task row's "into", not the file-drop outline
  return { props, dropClass: over ? 'drop-into' : '' };
}

// Rows of the projects screen: reorder within their group ("Active" or
// "Someday"); onReorder(ids) receives that group's ids after the drag.
export function useProjectRowsDnd(onReorder) {
  const { show, rowHandlers, takeZone, dropClassOf } = useIndicator();

  const rowProps = (project, group, groupIds) => {
    const accepts = () => {
      const { projectId, group: from } = dragState();
      return !!projectId && projectId !== project.id && from === group;
    };
    return {
      draggable: true,
      title: 'Drag to reorder, or onto a project in the sidebar to make it a task there',
      onDragStart: (e) => beginProjectDrag(e, project, group),
      ...rowHandlers(project.id),
      onDragOver: (e) => {
        if (!accepts()) return;
        allowMove(e);
        show({ id: project.id, at: dropZone(pointerRatio(e, e.currentTarget), { reorder: true, into: false }) });
      },
      onDrop: (e) => {
        e.preventDefault();
        const at = takeZone(project.id);
        if (!accepts()) return;
        const ids = placeId(groupIds, dragState().projectId, project.id, at);
        afterDrag(() => {
          returnToMyOrder('projects');
          onReorder(ids);
        });
      },
    };
  };

  return { rowProps, dropClassOf };
}
