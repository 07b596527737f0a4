// Work a test leaves running after its end fires later, in another test or
// after the file's DOM is gone, where it fails at random ("window is not
// defined"). After each test, once what it rendered is unmounted, this fails
// the test that left behind a timer, an animation frame or a window or
// document listener set by the page's code or the test's own (the libraries'
// inner timers, such as jsdom's storage events, are theirs to end), and ends
// that work so that it cannot disturb the tests after it.
import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach } from 'vitest';

const THIS_FILE = 'src/test/leftovers.js';

// The first caller outside this file, if it is the page's or a test's code.
function ourCaller() {
  const frames = new Error().stack.split('\n').slice(1);
  const first = frames.find((f) => !f.includes(THIS_FILE));
  if (!first || first.includes('/node_modules/') || !first.includes('/src/')) return null;
  return first.trim().replace(/^at /, '').replace(/\(?\S*\/(src\/[^)]*)\)?/, '$1');
}

// The work started during the current test and not yet ended:
// handle -> {what, where, end}. One per process, like the timer functions,
// should a worker run several test files.
const SHARED = Symbol.for('orvane.test.leftovers');
globalThis[SHARED] ??= { running: new Map(), watching: false };
const work = globalThis[SHARED];
const { running } = work;

function note(handle, what, end) {
  if (!work.watching) return;
  const where = ourCaller();
  if (where) running.set(handle, { what, where, end });
}

function wrapTimers(g) {
  const { setTimeout: set, clearTimeout: clear, setInterval: every, clearInterval: clearEvery } = g;
  g.setTimeout = function setTimeout(fn, ms, ...args) {
    const handle = set.call(this, (...a) => {
      running.delete(handle);
      if (typeof fn === 'function') fn(...a);
    }, ms, ...args);
    note(handle, `a ${ms ?? 0} ms timer`, () => clear(handle));
    return handle;
  };
  g.clearTimeout = function clearTimeout(handle) {
    running.delete(handle);
    return clear.call(this, handle);
  };
  g.setInterval = function setInterval(fn, ms, ...args) {
    const handle = every.call(this, fn, ms, ...args);
    note(handle, `a ${ms ?? 0} ms interval`, () => clearEvery(handle));
    return handle;
  };
  g.clearInterval = function clearInterval(handle) {
    running.delete(handle);
    return clearEvery.call(this, handle);
  };
  g.setTimeout[SHARED] = true;
}

function wrapFrames(g) {
  const { requestAnimationFrame: frame, cancelAnimationFrame: cancel } = g;
  const keys = new Map(); // frame id -> its handle in `running`
  g.requestAnimationFrame = function requestAnimationFrame(fn) {
    const key = {};
    const id = frame.call(this, (t) => {
      running.delete(key);
      keys.delete(id);
      fn(t);
    });
    keys.set(id, key);
    note(key, 'an animation frame', () => cancel(id));
    return id;
  };
  g.cancelAnimationFrame = function cancelAnimationFrame(id) {
    running.delete(keys.get(id));
    keys.delete(id);
    return cancel.call(this, id);
  };
  g.requestAnimationFrame[SHARED] = true;
}

// Listeners that end by themselves (once) or by a signal are left out.
function wrapListeners(target, name) {
  const add = target.addEventListener;
  const remove = target.removeEventListener;
  const keys = new Map(); // `${type} ${capture}` -> Map(listener -> its handle)
  const keyOf = (type, fn, options, make) => {
    const capture = typeof options === 'boolean' ? options : !!options?.capture;
    const slot = `${type} ${capture}`;
    if (!keys.has(slot)) keys.set(slot, new Map());
    const byFn = keys.get(slot);
    if (!byFn.has(fn) && make) byFn.set(fn, {});
    return byFn.get(fn);
  };
  target.addEventListener = function addEventListener(type, fn, options) {
    add.call(this, type, fn, options);
    if (!fn || (typeof options === 'object' && (options.once || options.signal))) return;
    const key = keyOf(type, fn, options, true);
    if (!running.has(key)) note(key, `a "${type}" listener on the ${name}`, () => remove.call(target, type, fn, options));
  };
  target.removeEventListener = function removeEventListener(type, fn, options) {
    remove.call(this, type, fn, options);
    const key = keyOf(type, fn, options, false);
    if (key) running.delete(key);
  };
  target.addEventListener[SHARED] = true;
}

// Each file's DOM brings its own window and document functions.
if (!globalThis.setTimeout[SHARED]) wrapTimers(globalThis);
if (globalThis.requestAnimationFrame && !globalThis.requestAnimationFrame[SHARED]) wrapFrames(globalThis);
if (globalThis.window && !globalThis.window.addEventListener[SHARED]) wrapListeners(globalThis.window, 'window');
if (globalThis.document && !globalThis.document.addEventListener[SHARED]) wrapListeners(globalThis.document, 'document');

beforeEach(() => {
  running.clear();
  work.watching = true;
});

afterEach(() => {
  // Testing Library unmounts by itself only where afterEach is a global.
  cleanup();
  work.watching = false;
  const left = [...running.values()];
  running.clear();
  for (const w of left) w.end();
  if (left.length) {
    throw new Error(`the test left work running after its end:\n${left.map((w) => `  ${w.what} set at ${w.where}`).join('\n')}`);
  }
});
