// The command client: one method per command the page sends through the
// queue, each building the argument object its command reads from its
// named arguments. A value the caller does not give is left out of the
// object. Screens reach the native side only through `api` (or, in tests,
// through makeApi over a fake send).
import { invoke } from './shell.js';
import { createQueue } from './queue.js';

const monotonic = () => (globalThis.performance ? globalThis.performance.now() : Date.now());

export const queue = createQueue({ invoke: (cmd, args) => invoke(cmd, args), now: monotonic });

// The one way the screens reach the native side.
export const send = (cmd, args) => queue.send(cmd, args);

// Builds {k1: v1, ...} from the key list and the given values, leaving out
// the values that were not given.
function argsOf(keys, values) {
  const out = {};
  keys.forEach((k, i) => {
    if (i < values.length && values[i] !== undefined) out[k] = values[i];
  });
  return out;
}

// [method, command, argument keys in the order the method takes them]
export const COMMANDS = [
  ['sidebar', 'sidebar', []],
  ['view', 'view', ['view']],
  ['completed', 'completed', ['view']],
  ['task', 'task', ['id']],
  ['capture', 'capture', ['title', 'placement']],
  ['complete', 'complete', ['id']],
  ['reopen', 'reopen', ['id']],
  ['updateTask', 'update_task', ['id', 'changes']],
  ['deleteTask', 'delete_task', ['id']],
  ['addStep', 'add_step', ['taskId', 'title']],
  ['updateStep', 'update_step', ['id', 'title', 'done']],
  ['deleteStep', 'delete_step', ['id']],
  ['reorderSteps', 'reorder_steps', ['taskId', 'ids']],
  ['stepToTask', 'step_to_task', ['id']],
  ['taskToProject', 'task_to_project', ['id']],
  ['addAttachments', 'add_attachments', ['taskId', 'paths']],
  ['addAttachmentBytes', 'add_attachment_bytes', ['taskId', 'name', 'bytes']],
  ['removeAttachment', 'remove_attachment', ['id']],
  ['openAttachment', 'open_attachment', ['id']],
  ['syncInfo', 'sync_info', []],
  ['dbPath', 'db_path', []],
  ['syncEnable', 'sync_enable', ['code']],
  ['syncDisable', 'sync_disable', []],
  ['syncSoon', 'sync_soon', []],
  ['projectInto', 'project_into', ['projectId', 'targetId']],
  ['reorder', 'reorder', ['ids']],
  ['reorderToday', 'reorder_today', ['ids']],
  ['taskInto', 'task_into', ['id', 'target']],
  ['reorderProjects', 'reorder_projects', ['ids']],
  ['finishedProjects', 'finished_projects', []],
  ['moveTask', 'move_task', ['id', 'target']],
  ['setContext', 'set_context', ['taskId', 'contextId', 'on']],
  ['createContext', 'create_context', ['name']],
  ['createArea', 'create_area', ['title']],
  ['createProject', 'create_project', ['title']],
  ['updateProject', 'update_project', ['id', 'changes']],
  ['project', 'project', ['id']],
  ['rename', 'rename', ['kind', 'id', 'name']],
  ['setIcon', 'set_icon', ['kind', 'id', 'icon']],
  ['setHome', 'set_home', ['cards', 'label']],
  ['deleteItem', 'delete_item', ['kind', 'id']],
  ['undo', 'undo', []],
  ['redo', 'redo', []],
  ['txnTask', 'txn_task', ['id']],
  ['claudeConnected', 'claude_connected', []],
  ['claudeConnect', 'claude_connect', []],
  ['mstodoConnect', 'mstodo_connect', []],
  ['mstodoImport', 'mstodo_import', ['rules']],
];

export function makeApi(sendFn) {
  const api = {};
  for (const [method, cmd, keys] of COMMANDS) {
    api[method] = (...values) => sendFn(cmd, argsOf(keys, values));
  }
  return api;
}

export const api = makeApi(send);

// Sent directly with the shell's command call, outside the queue.
export const DIRECT_COMMANDS = ['note_slow', 'update_check', 'update_install', 'set_badge'];
export const direct = {
  noteSlow: (what) => invoke('note_slow', { what }).catch(() => {}),
  updateCheck: (test) => invoke('update_check', { test }),
  updateInstall: (test) => invoke('update_install', { test }),
  setBadge: (count, size, overlay, corner) => invoke('set_badge', { count, size, overlay, corner }),
};
