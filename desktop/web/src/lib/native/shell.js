// The page's only door to the native side. The shell installs two script
// message handlers: "orvane" answers commands ({cmd, args}) and "shell"
// carries window requests (emit an event, hide this window, copy a text to
// the clipboard, the application's version text, the open-file dialog).
// Native events arrive through window.__orvaneEvent(name, payload).
//
// A command whose `bytes` argument is a file or a buffer (a dropped or
// pasted file) is posted instead, with the bytes as the request body, to
// /command/{name} on the page's own address; its other arguments travel as
// JSON in the query. The page never turns a file into an array of numbers.
//
// Tests replace the door with setShell().

const listeners = new Map();

function webkitHandler(name) {
  const handlers = globalThis.window?.webkit?.messageHandlers;
  return handlers ? handlers[name] : undefined;
}

// The text form of a failure: a command's error text as it came, else the
// message of a thrown error.
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

const COMMAND_PATH = '/command/';

function isBinary(v) {
  return (typeof Blob !== 'undefined' && v instanceof Blob) || v instanceof ArrayBuffer
    || ArrayBuffer.isView(v);
}

function answerOf(answer) {
  if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
  return answer ? answer.ok : null;
}

function bytesOf(blob) {
  if (typeof blob.arrayBuffer === 'function') return blob.arrayBuffer();
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });
}

async function postCommand(cmd, args) {
  const { bytes, ...rest } = args;
  const url = `${COMMAND_PATH}${encodeURIComponent(cmd)}?args=${encodeURIComponent(JSON.stringify(rest))}`;
  let answer;
  try {
    // A file goes as its bytes: the web view's scheme handler cannot read a
    // body that still refers to a file or blob.
    const body = typeof Blob !== 'undefined' && bytes instanceof Blob ? await bytesOf(bytes) : bytes;
    const response = await fetch(url, { method: 'POST', body });
    answer = await response.json();
  } catch (e) {
    throw errorText(e);
  }
  return answerOf(answer);
}

const nativeShell = {
  // The command's result, or a failure whose value is the error text.
  async invoke(cmd, args) {
    if (args && isBinary(args.bytes)) return postCommand(cmd, args);
    const handler = webkitHandler('orvane');
    if (!handler) throw 'The native side is not reachable';
    let reply;
    try {
      reply = await handler.postMessage({ cmd, args: args ?? {} });
    } catch (e) {
      throw errorText(e);
    }
    return answerOf(typeof reply === 'string' ? JSON.parse(reply) : reply);
  },
  emit(event, payload) {
    const handler = webkitHandler('shell');
    if (!handler) return Promise.reject('The native side is not reachable');
    return Promise.resolve(handler.postMessage({ op: 'emit', event, payload: payload ?? null }));
  },
  hide() {
    const handler = webkitHandler('shell');
    if (!handler) return Promise.resolve();
    return Promise.resolve(handler.postMessage({ op: 'hide' }));
  },
  copy(text) {
    const handler = webkitHandler('shell');
    if (!handler) return Promise.reject('The native side is not reachable');
    return Promise.resolve(handler.postMessage({ op: 'copy', text: String(text) }));
  },
  // The chosen paths (a list), or null when the dialog was cancelled.
  async openFiles(options) {
    const handler = webkitHandler('shell');
    if (!handler) throw 'The native side is not reachable';
    const reply = await handler.postMessage({ op: 'openFiles', multiple: !!options?.multiple,
      title: String(options?.title ?? '') });
    return typeof reply === 'string' ? JSON.parse(reply) : (reply ?? null);
  },
  async version() {
    const handler = webkitHandler('shell');
    if (!handler) return '';
    const v = await handler.postMessage({ op: 'version' });
    return typeof v === 'string' ? v : '';
  },
};

let shell = nativeShell;

export function setShell(replacement) {
  shell = replacement ?? nativeShell;
}

// Calls a command directly, outside the queue.
export function invoke(cmd, args) {
  return shell.invoke(cmd, args);
}

// Emits an event to every window of the application (this one included).
export function emit(event, payload) {
  return shell.emit(event, payload);
}

// Hides the window that shows this page.
export function hideWindow() {
  return shell.hide();
}

// Puts a text on the system clipboard.
export function copyText(text) {
  return shell.copy(text);
}

// The native open-file dialog ({multiple, title}): the chosen paths, or
// null when it was cancelled.
export function openFiles(options) {
  return shell.openFiles(options);
}

// The application's version text ("" when the shell does not say).
export function appVersion() {
  return shell.version();
}

// Subscribes to a native or emitted event; returns the unsubscribe function.
export function listen(event, callback) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(callback);
  return () => listeners.get(event)?.delete(callback);
}

function dispatch(event, payload) {
  for (const cb of [...(listeners.get(event) ?? [])]) {
    try {
      cb(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

if (globalThis.window) globalThis.window.__orvaneEvent = dispatch;

export const _dispatchForTests = dispatch;
