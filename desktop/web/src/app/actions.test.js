import { describe, expect, it, vi } from 'vitest';
import { makeApi } from '../lib/native/api.js';
import { records } from '../test/fakeNative.js';
import { ALREADY_THERE, createActions } from './actions.js';
import { createChoices } from './choices.js';
import { KEEP, createHistory, lookUpPlace } from './history.js';

// A native side whose store is a sequence number and a label stack, so
// that undo and redo behave like the real log; the rest answers with real
// records.
// hold: {command: a promise} that command's answer waits for.
function harness({ nav = { kind: 'next' }, selected = null, home = false, fail = {}, hold = {} } = {}) {
  const native = { seq: 10, done: [], undone: [], calls: [] };
  const side = () => {
    const top = native.done[native.done.length - 1];
    return { ...records.sidebar, last_seq: native.seq, undo: top?.label ?? null, undo_id: top?.id ?? null };
  };
  let n = 0;
  const write = (label) => {
    native.seq += 1;
    native.done.push({ id: `txn-${++n}`, label });
    native.undone = [];
  };
  const handlers = {
    sidebar: side,
    complete: () => write('Complete "Fix the gate"'),
    move_task: ({ target }) => (target.kind === 'next' ? null : write('Move "Fix the gate"')),
    update_task: () => null,
    sync_soon: () => null,
    undo: () => {
      const t = native.done.pop();
      if (!t) return null;
      native.seq += 1;
      native.undone.push(t);
      return t.label;
    },
    redo: () => {
      const t = native.undone.pop();
      if (!t) return null;
      native.seq += 1;
      native.done.push({ id: `txn-${++n}`, label: t.label });
      return t.label;
    },
    txn_task: () => ({ task: records.task.row.id, inside: true }),
    task_to_project: () => {
      write('Make "Fix the gate" a project');
      return 'p-new';
    },
    task: () => records.task,
  };
  const api = makeApi(async (cmd, args) => {
    native.calls.push(cmd);
    if (fail[cmd]) throw fail[cmd];
    if (hold[cmd]) await hold[cmd];
    return handlers[cmd] ? handlers[cmd](args) : null;
  });
  const state = { nav, selected, home, side: side() };
  const log = { toasts: [], errors: [], navs: [], selects: [], reveals: [], refreshes: 0, sorts: [] };
  const history = createHistory();
  const choices = createChoices();
  const actions = createActions({
    choices,
    api,
    history,
    getState: () => state,
    refresh: async () => {
      log.refreshes += 1;
      state.side = side();
      return state.side;
    },
    toast: (t) => log.toasts.push(t),
    fail: (t) => log.errors.push(t),
    setNav: (v) => {
      log.navs.push(v);
      state.nav = v;
      state.home = false;
    },
    hideHome: () => {
      state.home = false;
    },
    showHome: () => {
      state.home = true;
    },
    select: (id) => {
      log.selects.push(id);
      state.selected = id;
    },
    reveal: (id, flash) => log.reveals.push({ id, flash }),
    go: (v) => log.navs.push(v),
    storeSort: (list, sort) => log.sorts.push({ list, sort }),
  });
  return { actions, history, native, state, log, api, choices };
}

describe('act', () => {
  it('records a change: place, undo entry, sync, toast with the Undo button', async () => {
    const h = harness({ selected: 'sel' });
    const changed = await h.actions.act(() => h.api.complete('t1'), { task: 't1' });
    expect(changed).toBe(true);
    expect(h.native.calls).toEqual(['sidebar', 'complete', 'sync_soon']);
    expect(h.history.undo).toEqual([{ kind: 'txn', id: 'txn-1' }]);
    expect(h.history.place('txn-1')).toEqual({ nav: { kind: 'next' }, item: 'sel', task: 't1' });
    expect(h.log.toasts).toEqual([{ text: 'Complete "Fix the gate"', action: 'undo' }]);
  });

  it.each([
    ['nothing changed', {}, () => null, [], false],
    ['the change failed', { complete: 'task x not found' }, (api) => api.complete('x'), ['task x not found'], false],
    ['the first sidebar failed', { sidebar: 'database is locked' }, (api) => api.complete('x'), ['database is locked'], false],
  ])('%s: false, no toast, stacks unchanged', async (_name, fail, change, errors, result) => {
    const h = harness({ fail });
    h.history.pushRedo({ kind: 'txn', place: null });
    expect(await h.actions.act(() => change(h.api))).toBe(result);
    expect(h.log.errors).toEqual(errors);
    expect(h.log.toasts).toEqual([]);
    expect(h.history.undo).toEqual([]);
    expect(h.history.redo).toHaveLength(1);
    expect(h.native.calls).not.toContain('sync_soon');
  });

  it('says the say text with the Undo button', async () => {
    const h = harness();
    await h.actions.act(() => h.api.complete('t1'), { say: 'Added to the Inbox: Milk' });
    expect(h.log.toasts).toEqual([{ text: 'Added to the Inbox: Milk', action: 'undo', say: true }]);
  });

  it('a move to where the task is shows "Already there, nothing changed"; a failed one only the banner', async () => {
    const h = harness();
    await h.actions.move('t1', { kind: 'next' });
    expect(h.log.toasts).toEqual([{ text: ALREADY_THERE }]);
    const f = harness({ fail: { move_task: 'no such task' } });
    await f.actions.move('t1', { kind: 'next' });
    expect(f.log.toasts).toEqual([]);
    expect(f.log.errors).toEqual(['no such task']);
  });

  it('toggles Today: picks for today, and unpicks a task picked for today', async () => {
    const h = harness();
    const today = records.sidebar.today;
    const spy = vi.spyOn(h.api, 'updateTask');
    await h.actions.toggleToday({ id: 'a', my_day: null });
    await h.actions.toggleToday({ id: 'b', my_day: today });
    expect(spy.mock.calls).toEqual([['a', { my_day: today }], ['b', { my_day: null }]]);
  });
});

describe('undo and redo', () => {
  it('undo goes back to the view, selection and row of the action, with flash', async () => {
    const h = harness({ selected: 't1' });
    await h.actions.act(() => h.api.complete('t1'), { task: 't1' });
    h.state.nav = { kind: 'inbox' };
    h.state.selected = null;
    await h.actions.undo();
    expect(h.log.navs).toEqual([{ kind: 'next' }]);
    expect(h.log.selects).toEqual(['t1']);
    expect(h.log.reveals).toEqual([{ id: 't1', flash: true }]);
    expect(h.log.toasts.at(-1)).toEqual({ text: 'Undid: Complete "Fix the gate"', action: 'undo', redo: true, say: true });
    expect(h.history.undo).toEqual([]);
    expect(h.history.redo).toEqual([{ kind: 'txn', place: { nav: { kind: 'next' }, item: 't1', task: 't1' } }]);
  });

  it('undo with nothing left says "Nothing to undo" without buttons', async () => {
    const h = harness();
    await h.actions.undo();
    expect(h.log.toasts).toEqual([{ text: 'Nothing to undo' }]);
    expect(h.history.redo).toEqual([]);
  });

  it('undo of an action the page does not know looks its place up through txn_task', async () => {
    const h = harness({ nav: { kind: 'inbox' } });
    await h.api.complete('t1'); // made elsewhere: no place, no page entry
    await h.actions.undo();
    const row = records.task.row;
    expect(h.native.calls).toContain('txn_task');
    expect(h.log.navs).toEqual([{ kind: 'project', id: row.project_id }]);
    expect(h.log.selects).toEqual([row.id]); // inside: the task is selected
  });

  it.each([
    ['its project', { project_id: 'p1', status: 'open', list: 'next' }, { kind: 'project', id: 'p1' }],
    ['the Logbook when done', { project_id: null, status: 'done', list: 'next' }, { kind: 'logbook' }],
    ['its list', { project_id: null, status: 'open', list: 'waiting' }, { kind: 'waiting' }],
  ])('a looked-up place is %s', async (_n, row, nav) => {
    const api = {
      txnTask: async () => ({ task: 'x', inside: false }),
      task: async () => ({ row: { ...records.task.row, ...row } }),
    };
    expect(await lookUpPlace(api, 'txn')).toEqual({ nav, item: null, task: 'x' });
  });

  it('a failed lookup or an action on no task gives no place', async () => {
    expect(await lookUpPlace({ txnTask: async () => null }, 't')).toBeNull();
    expect(await lookUpPlace({ txnTask: async () => { throw 'gone'; } }, 't')).toBeNull();
  });

  it('redo restores the place and puts the action back on the undo stack', async () => {
    const h = harness({ selected: 't1' });
    await h.actions.act(() => h.api.complete('t1'), { task: 't1' });
    await h.actions.undo();
    h.log.toasts.length = 0;
    await h.actions.redo();
    expect(h.history.redo).toEqual([]);
    const top = h.history.topUndo();
    expect(top.kind).toBe('txn');
    expect(h.history.place(top.id)).toEqual({ nav: { kind: 'next' }, item: 't1', task: 't1' });
    expect(h.log.toasts).toEqual([{ text: 'Redid: Complete "Fix the gate"', say: true, action: 'undo' }]);
  });

  it('redo with nothing to redo says "Nothing to redo"', async () => {
    const h = harness();
    await h.actions.redo();
    expect(h.log.toasts).toEqual([{ text: 'Nothing to redo' }]);
  });

  it('sort changes and transactions share one stack: undo takes the newest first', async () => {
    const h = harness();
    const c = { list: 'next', prev: { by: 'mine', rev: false }, next: { by: 'due', rev: false } };
    h.actions.recordSort(c);
    expect(h.actions.undoButton(null)).toEqual({ title: 'Nothing to undo', disabled: false });
    await h.actions.act(() => h.api.complete('t1'), { task: 't1' });
    await h.actions.undo();
    expect(h.native.calls.filter((x) => x === 'undo')).toHaveLength(1);
    expect(h.log.sorts).toEqual([]);
    h.native.calls.length = 0;
    await h.actions.undo();
    expect(h.native.calls).toEqual(['sidebar']); // the sort entry never reaches the native side
    expect(h.log.sorts).toEqual([{ list: 'next', sort: c.prev }]);
    expect(h.history.topRedo()).toMatchObject({ kind: 'sort', c });
    await h.actions.redo();
    expect(h.log.sorts.at(-1)).toEqual({ list: 'next', sort: c.next });
    expect(h.history.topUndo()).toMatchObject({ kind: 'sort', c });
  });

  it('undo of a sort made in another view goes back to that view and clears the selection', async () => {
    const h = harness({ nav: { kind: 'today' }, selected: 'x' });
    h.actions.recordSort({ list: 'today', prev: { by: 'mine', rev: false }, next: { by: 'title', rev: true } });
    h.state.nav = { kind: 'inbox' };
    await h.actions.undo();
    expect(h.log.navs).toEqual([{ kind: 'today' }]);
    expect(h.log.selects).toEqual([null]);
  });

  // The person's own choice of selection or view made while an action's
  // answer is held back: the action sets no selection or view when done.
  function gate() {
    let open;
    const promise = new Promise((resolve) => {
      open = resolve;
    });
    return { promise, open };
  }
  const sortChange = { list: 'today', prev: { by: 'mine', rev: false }, next: { by: 'title', rev: true } };
  it.each([
    ['undo', 'undo', async (h) => {
      await h.actions.act(() => h.api.complete('t1'), { task: 't1' });
    }, (h) => h.actions.undo()],
    ['redo', 'redo', async (h) => {
      await h.actions.act(() => h.api.complete('t1'), { task: 't1' });
      await h.actions.undo();
    }, (h) => h.actions.redo()],
    ['undo of a sort made in another view', 'sidebar', async (h) => {
      h.actions.recordSort(sortChange);
    }, (h) => h.actions.undo()],
    ['make it a project', 'task_to_project', async () => {}, (h) => h.actions.makeProject('t1')],
  ])('%s yields to a selection or view the person chose while it ran', async (_n, held, before, run) => {
    const g = gate();
    const hold = {};
    const h = harness({ nav: { kind: 'today' }, selected: 't1', hold });
    await before(h);
    h.log.navs.length = 0;
    h.log.selects.length = 0;
    h.log.reveals.length = 0;
    hold[held] = g.promise;
    const running = run(h);
    // the person goes to the Inbox with nothing selected
    h.choices.made();
    h.state.nav = { kind: 'inbox' };
    h.state.selected = null;
    const refreshes = h.log.refreshes;
    g.open();
    await running;
    expect(h.log.navs).toEqual([]);
    expect(h.log.selects).toEqual([]);
    expect(h.log.reveals).toEqual([]);
    expect(h.state).toMatchObject({ nav: { kind: 'inbox' }, selected: null });
    if (held !== 'sidebar') expect(h.log.refreshes).toBeGreaterThan(refreshes);
    expect(h.log.errors).toEqual([]);
  });

  it('the Undo button names the native label with its shortcut', () => {
    const h = harness();
    expect(h.actions.undoButton({ undo: 'Complete "A"' })).toEqual({ title: 'Undo: Complete "A"  (Ctrl+Z)', disabled: false });
    expect(h.actions.undoButton({ undo: null })).toEqual({ title: 'Nothing to undo', disabled: true });
  });
});

describe('page history', () => {
  it(`keeps the newest ${KEEP} places and undo entries`, () => {
    const h = createHistory();
    for (let i = 0; i < KEEP + 5; i += 1) {
      h.putPlace(`t${i}`, { i });
      h.pushUndo({ kind: 'txn', id: `t${i}` });
    }
    expect(h.placeCount()).toBe(KEEP);
    expect(h.place('t4')).toBeUndefined();
    expect(h.place('t5')).toEqual({ i: 5 });
    expect(h.undo).toHaveLength(KEEP);
    expect(h.undo[0].id).toBe('t5');
  });
});
