import { describe, expect, it } from 'vitest';
import { createQueue } from './queue.js';
import { makeApi } from './api.js';
import { stallTick } from '../watchdog.js';

// A fake native side whose commands settle when the test says so, and a
// clock the test moves by hand.
function fakeNative() {
  const pending = [];
  const log = [];
  const notes = [];
  let t = 0;
  const invoke = (cmd, args) => {
    log.push(cmd);
    if (cmd === 'note_slow') {
      notes.push(args.what);
      return Promise.resolve(null);
    }
    return new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject }));
  };
  return {
    invoke,
    log,
    notes,
    pending,
    now: () => t,
    advance: (ms) => {
      t += ms;
    },
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('command queue', () => {
  it('sends one command at a time, in order', async () => {
    const n = fakeNative();
    const q = createQueue(n);
    const a = q.send('sidebar', {});
    const b = q.send('view', { view: { kind: 'inbox' } });
    await flush();
    expect(n.log).toEqual(['sidebar']);
    expect(q.runningName()).toBe('sidebar');
    n.pending.shift().resolve({ counts: {} });
    expect(await a).toEqual({ counts: {} });
    await flush();
    expect(n.log).toEqual(['sidebar', 'view']);
    expect(n.pending[0].args).toEqual({ view: { kind: 'inbox' } });
    n.pending.shift().resolve([]);
    expect(await b).toEqual([]);
    expect(q.runningName()).toBe('');
  });

  it('a failed command reaches its caller and does not hold up the next', async () => {
    const n = fakeNative();
    const q = createQueue(n);
    const a = q.send('complete', { id: 'x' });
    const b = q.send('sidebar', {});
    await flush();
    n.pending.shift().reject('task x does not exist');
    await expect(a).rejects.toBe('task x does not exist');
    await flush();
    expect(n.log).toEqual(['complete', 'sidebar']);
    n.pending.shift().resolve(1);
    expect(await b).toBe(1);
  });

  it.each(['mstodo_connect', 'claude_connect', 'note_slow'])('%s bypasses the queue', async (cmd) => {
    const n = fakeNative();
    const q = createQueue(n);
    q.send('view', {});
    q.send(cmd, cmd === 'note_slow' ? { what: 'x' } : {});
    q.send('sidebar', {});
    await flush();
    // The direct call went out while "view" still runs; "sidebar" waits.
    expect([...n.log].sort()).toEqual([cmd, 'view'].sort());
  });

  it('a direct call left waiting does not delay queued calls', async () => {
    const n = fakeNative();
    const q = createQueue(n);
    q.send('mstodo_connect', {});
    const s = q.send('sidebar', {});
    await flush();
    expect(n.log).toEqual(['mstodo_connect', 'sidebar']);
    n.pending[1].resolve('ok');
    expect(await s).toBe('ok');
  });

  it('notes a wait behind a slow command and the slow command itself', async () => {
    const n = fakeNative();
    const q = createQueue(n);
    const a = q.send('view', {});
    const b = q.send('sidebar', {});
    await flush();
    n.advance(2500);
    n.pending.shift().resolve([]);
    await a;
    await flush();
    expect(n.notes).toEqual(['"view" took 2500 ms', '"sidebar" waited 2500 ms behind "view"']);
    n.pending.shift().resolve({});
    await b;
    expect(n.notes.length).toBe(2);
  });

  it('two seconds exactly is not slow', async () => {
    const n = fakeNative();
    const q = createQueue(n);
    const a = q.send('view', {});
    await flush();
    n.advance(2000);
    n.pending.shift().resolve([]);
    await a;
    expect(n.notes).toEqual([]);
  });

  it('rounds the note to whole milliseconds', async () => {
    const n = fakeNative();
    const q = createQueue(n);
    const a = q.send('task', { id: 't' });
    await flush();
    n.advance(2345.6);
    n.pending.shift().reject('boom');
    await expect(a).rejects.toBe('boom');
    expect(n.notes).toEqual(['"task" took 2346 ms']);
  });

  it('a failing note is ignored', async () => {
    let t = 0;
    const sent = [];
    const q = createQueue({
      now: () => t,
      invoke: (cmd) => {
        sent.push(cmd);
        if (cmd === 'note_slow') return Promise.reject('no');
        t += 3000;
        return Promise.resolve(7);
      },
    });
    expect(await q.send('undo', {})).toBe(7);
    await flush();
    expect(sent).toEqual(['undo', 'note_slow']);
  });
});

describe('command client', () => {
  it('builds the argument objects and leaves out values not given', () => {
    const calls = [];
    const api = makeApi((cmd, args) => {
      calls.push([cmd, args]);
      return Promise.resolve(null);
    });
    api.capture('Buy milk');
    api.updateStep('s1', undefined, true);
    api.addStep('t1', 'Call');
    api.sidebar();
    api.syncEnable(null);
    api.setIcon('area', 'a1', null);
    expect(calls).toEqual([
      ['capture', { title: 'Buy milk' }],
      ['update_step', { id: 's1', done: true }],
      ['add_step', { taskId: 't1', title: 'Call' }],
      ['sidebar', {}],
      ['sync_enable', { code: null }],
      ['set_icon', { kind: 'area', id: 'a1', icon: null }],
    ]);
  });
});

describe('stall watchdog', () => {
  const cases = [
    { gap: 2500, visible: true, running: '', note: 'the window did not run for 2500 ms' },
    { gap: 2500, visible: true, running: 'view', note: 'the window did not run for 2500 ms (while "view" ran)' },
    { gap: 2000, visible: true, running: '', note: null },
    { gap: 2500, visible: false, running: '', note: null },
    { gap: 600000, visible: true, running: '', note: null },
  ];
  it.each(cases)('gap $gap visible $visible', ({ gap, visible, running, note }) => {
    const notes = [];
    const last = 1000;
    const next = stallTick({ last, now: last + 500 + gap, visible, running, noteSlow: (w) => notes.push(w) });
    expect(next).toBe(last + 500 + gap);
    expect(notes).toEqual(note ? [note] : []);
  });
});
