// Drag and drop of tasks and projects. What a drop means is decided from the
// page's own drag state, not from the dragged data: the data only serves
// other applications (a task dropped into a text editor gives its title).

import { holdChanges } from './pendingChanges.js';

export const TASK_TYPE = 'application/x-kiv-task';

// The one drag of the page: the task and the group it left, or the project.
const state = { taskId: null, group: null, projectId: null };

export function dragState() {
  return { ...state };
}

export function isDraggingTask() {
  return state.taskId !== null;
}

export function draggedProject() {
  return state.projectId;
}

function offer(dataTransfer, entries) {
  if (!dataTransfer) return;
  for (const [type, value] of entries) {
    try {
      dataTransfer.setData(type, value);
    } catch {
      // a data transfer that refuses a type still lets the page drag
    }
  }
  dataTransfer.effectAllowed = 'move';
}

// A task row starts a drag; group is the name of its list group ("" if none).
export function beginTaskDrag(event, task, group = '') {
  state.taskId = task.id;
  state.group = group ?? '';
  state.projectId = null;
  offer(event?.dataTransfer, [[TASK_TYPE, task.id], ['text/plain', task.title ?? '']]);
}

// A sidebar project or a projects-screen row (with its group) starts a drag.
export function beginProjectDrag(event, project, group = null) {
  state.projectId = project.id;
  state.group = group;
  state.taskId = null;
  offer(event?.dataTransfer, [['text/plain', project.name ?? project.title ?? '']]);
}

export function endDrag() {
  state.taskId = null;
  state.group = null;
  state.projectId = null;
}

// Reads the dragged task or project and forgets it, for a drop.
export function takeDrag() {
  const taken = dragState();
  state.taskId = null;
  state.projectId = null;
  return taken;
}

// Where the pointer is on the element, 0 at its top and 1 at its bottom.
export function pointerRatio(event, element) {
  const rect = element.getBoundingClientRect();
  if (!rect.height) return 0.5;
  return (event.clientY - rect.top) / rect.height;
}

// Edge zones of 30 % make room for the 40 % middle that means "into".
const EDGE = 0.3;

// The drop zone at ratio r: with both reorder and into the 30/40/30 split,
// with reorder only the two halves, with into only the whole element.
export function dropZone(r, { reorder, into }) {
  if (reorder && into) {
    if (r < EDGE) return 'before';
    if (r > 1 - EDGE) return 'after';
    return 'into';
  }
  if (reorder) return r > 0.5 ? 'after' : 'before';
  return into ? 'into' : null;
}

// The ids with the dragged one moved before or after the target.
export function placeId(ids, dragged, target, at) {
  const rest = ids.filter((id) => id !== dragged);
  const i = rest.indexOf(target);
  if (i < 0) return [...rest, dragged];
  rest.splice(at === 'after' ? i + 1 : i, 0, dragged);
  return rest;
}

// The class a target shows for its indicator.
export function dropClass(at, intoClass = 'drop-into') {
  if (at === 'before') return 'drop-before';
  if (at === 'after') return 'drop-after';
  if (at === 'into') return intoClass;
  return '';
}

const RUN_AFTER_MS = 400;

// Runs the action once the drag is over: after the next "dragend" (seen
// before its target) and a 0 ms pause, or after 400 ms if no dragend comes.
// Changing the screen under a running native drag can cancel it. Undo and
// redo run it at once (the drop is over by then).
export function afterDrag(action, doc = globalThis.document) {
  let done = false;
  let timer = null;
  let release = () => {};
  const run = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    release();
    doc?.removeEventListener('dragend', onEnd, true);
    action();
  };
  release = holdChanges(run);
  const onEnd = () => setTimeout(run, 0);
  doc?.addEventListener('dragend', onEnd, true);
  timer = setTimeout(run, RUN_AFTER_MS);
}
