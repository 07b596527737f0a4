import { describe, expect, it, vi } from 'vitest';
import { makeApi } from '../lib/native/api.js';
import { holdChanges } from '../lib/pendingChanges.js';
import { createQueue } from '../lib/native/queue.js';
import { records } from '../test/fakeNative.js';
import { ALREADY_THERE, createActions } from './actions.js';
import { createChoices } from './choices.js';
import { KEEP, createHistory, lookUpPlace } from './history.js';

// A native side whose store is a sequence number and a label stack, so
// that undo and redo behave like the real log; the rest answers with real
// records.
// hold: {command: a promise} that command's answer waits for.
// queued: the commands go through the page's command queue, one at a time
// in the order sent, and the refresh reads the sidebar through it too.
function harness({ nav = { kind: 'next' }, selected = null, home = false, fail = {}, hold = {}, queued = false } = {}) {
  const native = { seq: 10, done: [], undone: [], calls: [], rows: {} };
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
    // a task's stored fields (native.rows) change only where they differ
    update_task: ({ id, changes }) => {
      const row = native.rows[id] ?? { ...records.task.row, id, important: false, my_day: null };
      native.rows[id] = row;
      if (Object.entries(changes).every(([k, v]) => row[k] === v)) return null;
      Object.assign(row, changes);
      write(changes.title ? `Rename "${changes.title}"` : `Edit "${row.title}"`);
      return null;
    },
    capture: ({ title }) => write(`Capture "${title}"`),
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
    task: ({ id }) => (native.rows[id] ? { ...records.task, row: { ...native.rows[id] } } : records.task),
  };
  const invoke = async (cmd, args) => {
    native.calls.push(cmd);
    if (fail[cmd]) throw fail[cmd];
    if (hold[cmd]) await hold[cmd];
    return handlers[cmd] ? handlers[cmd](args) : null;
  };
  const api = makeApi(queued ? createQueue({ invoke, now: () => 0 }).send : invoke);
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
      state.side = queued ? await api.sidebar() : side();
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
    h.native.rows.a = { ...records.task.row, id: 'a', my_day: null };
    h.native.rows.b = { ...records.task.row, id: 'b', my_day: today };
    const spy = vi.spyOn(h.api, 'updateTask');
    await h.actions.toggleToday({ id: 'a', my_day: null });
    await h.actions.toggleToday({ id: 'b', my_day: today });
    expect(spy.mock.calls).toEqual([['a', { my_day: today }], ['b', { my_day: null }]]);
  });

  it.each([
    ['the star', (h, row) => h.actions.toggleStar(row), 'important', [true, false]],
    ['the Today pick', (h, row) => h.actions.toggleToday(row), 'my_day', [records.sidebar.today, null]],
  ])('%s pressed twice before the screen shows the first press flips twice', async (_n, press, field, values) => {
    const h = harness({ queued: true });
    const row = { ...records.task.row, id: 't1', important: false, my_day: null };
    h.native.rows.t1 = { ...row };
    // both presses see the row as it was before either was stored
    const spy = vi.spyOn(h.api, 'updateTask');
    expect(await Promise.all([press(h, row), press(h, row)])).toEqual([true, true]);
    expect(spy.mock.calls.map((c) => c[1][field])).toEqual(values);
    expect(h.native.rows.t1[field]).toBe(values[1]);
    expect(h.history.undo).toHaveLength(2);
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

  it('the Undo button can be pressed while the first change of a store is on its way, and undoes it', async () => {
    const h = harness({ queued: true });
    const saved = h.actions.act(() => h.api.updateTask('t1', { title: 'Call the bank soon' }), { task: 't1' });
    expect(h.actions.undoButton({ undo: null })).toEqual({ title: 'Undo  (Ctrl+Z)', disabled: false });
    const undone = h.actions.undo();
    await Promise.all([saved, undone]);
    expect(h.native.undone.map((t) => t.label)).toEqual(['Rename "Call the bank soon"']);
    expect(h.actions.undoButton({ undo: null })).toEqual({ title: 'Nothing to undo', disabled: true });
  });
});

describe('the order of the person\'s actions and the page\'s reads', () => {
  const garden = { kind: 'project', id: 'garden' };
  const inbox = { kind: 'inbox' };
  const placeIn = (nav, id) => ({ nav, item: id, task: id });
  const held = () => {
    let open;
    const promise = new Promise((resolve) => {
      open = resolve;
    });
    return { promise, open };
  };

  // An older action in Garden, then the rename of the task open in the
  // Inbox whose save is still on its way when Undo is pressed (the press
  // leaves the title: the save and the undo start in the same turn).
  // late: the commands whose answers are held back from then on, until
  // both have started.
  async function renameThenUndo(h, hold, late) {
    h.state.nav = garden;
    h.state.selected = 'g1';
    await h.actions.act(() => h.api.capture('Prune the roses', { project_id: 'garden' }), { task: 'g1' });
    const gates = late.map((cmd) => {
      const g = held();
      hold[cmd] = g.promise;
      return g;
    });
    h.state.nav = inbox;
    h.state.selected = 't1';
    const saved = h.actions.act(() => h.api.updateTask('t1', { title: 'Call the bank soon' }));
    const undone = h.actions.undo();
    await new Promise((r) => {
      setTimeout(r, 0);
    });
    for (const cmd of late) delete hold[cmd];
    for (const g of gates) g.open();
    await Promise.all([saved, undone]);
  }

  it.each([
    ['answered at once', []],
    ['the rename answered late', ['update_task']],
    ['the sidebar answered late', ['sidebar']],
  ])('an undo pressed while a save is on its way undoes that save and goes to its place (%s)', async (_n, late) => {
    const hold = {};
    const h = harness({ queued: true, hold });
    await renameThenUndo(h, hold, late);
    expect(h.native.done.map((t) => t.label)).toEqual(['Capture "Prune the roses"']);
    expect(h.native.undone.map((t) => t.label)).toEqual(['Rename "Call the bank soon"']);
    expect(h.log.navs).toEqual([]);
    expect(h.state).toMatchObject({ nav: inbox, selected: 't1' });
    expect(h.log.reveals.at(-1)).toEqual({ id: 't1', flash: true });
    // the undo's toast comes last and says what was undone
    expect(h.log.toasts.at(-1)).toEqual({ text: 'Undid: Rename "Call the bank soon"', action: 'undo', redo: true, say: true });
    expect(h.history.place('txn-1')).toEqual(placeIn(garden, 'g1'));
    expect(h.history.place('txn-2')).toEqual(placeIn(inbox, 't1'));
    expect(h.history.redo).toEqual([{ kind: 'txn', place: placeIn(inbox, 't1') }]);
    expect(h.history.undo).toEqual([{ kind: 'txn', id: 'txn-1' }]);

    // the next undo takes the capture back, in Garden
    await h.actions.undo();
    expect(h.log.navs).toEqual([garden]);
    expect(h.log.selects.at(-1)).toBe('g1');
  });

  it('an undo pressed while a tick is held back sends the tick first and undoes it', async () => {
    const h = harness({ queued: true });
    h.state.nav = garden;
    await h.actions.act(() => h.api.capture('Prune the roses', {}), { task: 'g1' });
    h.state.nav = inbox;
    let ticked = null;
    const release = holdChanges(() => {
      ticked = h.actions.act(() => h.api.complete('t1'), { task: 't1' });
    });
    try {
      await h.actions.undo();
    } finally {
      release();
    }
    expect(await ticked).toBe(true);
    expect(h.native.done.map((t) => t.label)).toEqual(['Capture "Prune the roses"']);
    expect(h.native.undone.map((t) => t.label)).toEqual(['Complete "Fix the gate"']);
    expect(h.log.toasts.at(-1).text).toBe('Undid: Complete "Fix the gate"');
  });

  it('every change files its place under its own id when the answers of two come late', async () => {
    const hold = {};
    const h = harness({ queued: true, hold });
    const g = held();
    hold.capture = g.promise;
    h.state.nav = garden;
    h.state.selected = 'g1';
    const first = h.actions.act(() => h.api.capture('Prune the roses', {}), { task: 'g1' });
    h.state.nav = inbox;
    h.state.selected = 't1';
    const second = h.actions.act(() => h.api.updateTask('t1', { title: 'Call the bank soon' }), { task: 't1' });
    await new Promise((r) => {
      setTimeout(r, 0);
    });
    delete hold.capture;
    g.open();
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect(h.history.place('txn-1')).toEqual(placeIn(garden, 'g1'));
    expect(h.history.place('txn-2')).toEqual(placeIn(inbox, 't1'));
    expect(h.history.undo).toEqual([{ kind: 'txn', id: 'txn-1' }, { kind: 'txn', id: 'txn-2' }]);
  });

  it('a read the page sends after a change is answered with the change stored', async () => {
    const h = harness({ queued: true });
    const before = h.native.seq;
    const changed = h.actions.act(() => h.api.complete('t1'), { task: 't1' });
    const read = h.api.sidebar(); // a refresh that a click sent meanwhile
    expect((await read).last_seq).toBe(before + 1);
    expect(await changed).toBe(true);
    expect(h.native.calls.slice(0, 3)).toEqual(['sidebar', 'complete', 'sidebar']);
  });

  it('a redo and a sort change wait for the change before them', async () => {
    const h = harness({ queued: true });
    await h.actions.act(() => h.api.complete('t1'), { task: 't1' });
    await h.actions.undo();
    const saved = h.actions.act(() => h.api.updateTask('t1', { title: 'New' }), { task: 't1' });
    const redone = h.actions.redo();
    await Promise.all([saved, redone]);
    // the change came first and emptied the redo chain: nothing to redo
    expect(h.log.toasts.at(-1)).toEqual({ text: 'Nothing to redo' });
    const c = { list: 'next', prev: { by: 'mine', rev: false }, next: { by: 'due', rev: false } };
    const again = h.actions.act(() => h.api.updateTask('t1', { title: 'Newer' }), { task: 't1' });
    const sorted = h.actions.recordSort(c);
    await Promise.all([again, sorted]);
    expect(h.history.undo.map((e) => e.kind)).toEqual(['txn', 'txn', 'sort']);
    expect(h.log.toasts.at(-1)).toEqual({ text: 'Sort changed', action: 'undo' });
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
