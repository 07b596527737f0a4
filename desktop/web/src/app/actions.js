// Every change the user makes runs through `act`: send the change, refresh,
// wake sync, remember where it was made, offer Undo. Undo and redo run on
// the native transaction log, but the page brings the user back to where the
// action was made and keeps its own entries for sort changes.
import { flushPendingChanges } from '../lib/pendingChanges.js';
import { storeSort as storeSortPref } from '../lib/sort.js';
import { lookUpPlace, placeOf } from './history.js';
import { sameNav } from './views.js';

export const ALREADY_THERE = 'Already there, nothing changed';
export const NOTHING_TO_UNDO = 'Nothing to undo';
export const NOTHING_TO_REDO = 'Nothing to redo';

// deps:
//   api          the command client
//   history      createHistory()
//   getState()   the main screen's current {nav, selected, home, side}
//   refresh()    reloads the screen; resolves to the sidebar record or null
//   toast(t)     shows {text, action, redo, say}
//   fail(text)   shows the error banner
//   setNav(nav)  sets nav (hides Home; the change of nav refreshes)
//   hideHome(), showHome(), select(id | null), reveal(id, flash)
//   stacksChanged()  the page stacks changed (the Undo button follows)
//   storeSort(list, sort)  optional; stores a sort without recording it
//   choices      optional; createChoices(): the person's own choices of
//                selection and view. A selection or view that undo, redo
//                or make-it-a-project would set once their awaits are done
//                yields to one the person chose meanwhile.
export function createActions(deps) {
  const { api, history } = deps;
  const storeSort = deps.storeSort ?? storeSortPref;
  const choices = deps.choices ?? { mark: () => 0, since: () => false };
  const errorText = (e) => (typeof e === 'string' ? e : (e?.message ?? String(e)));

  // The person's actions take their turns one after another, in the order
  // the person made them: a change, undo, redo and a sort change each wait
  // until the turns started before them are over. An undo pressed while a
  // change is still on its way to the store (the save of a field the press
  // itself left) therefore reads the undo id after that change was stored
  // and filed, and undoes that change; and every change files its place
  // under its own transaction id, whatever else the person does meanwhile.
  // A turn starts at once when none is running, so that the commands it
  // sends first are queued before anything the page sends after it.
  let running = 0;
  let line = Promise.resolve();
  function inTurn(body) {
    const turn = running === 0 ? body() : line.then(body);
    running += 1;
    line = turn.then(() => {}, () => {}).finally(() => {
      running -= 1;
    });
    return turn;
  }

  // Starts the change at once; a change that throws before its first
  // command gives a failed promise.
  function start(change) {
    try {
      return Promise.resolve(change());
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // While a change is on its way the Undo button stays pressable, even on
  // a store with nothing to undo yet: a press that leaves a field saves
  // the field, and the undo then takes that back.
  let changing = 0;

  // Runs a change in its turn → 'changed', 'same' or 'failed'. Where it
  // was made is taken when the person made it, not when its turn comes.
  function run(change, opts = {}) {
    const place = placeOf(deps.getState(), opts.task);
    changing += 1;
    if (changing === 1) deps.stacksChanged?.();
    const turn = inTurn(() => runNow(change, opts, place));
    turn.finally(() => {
      changing -= 1;
      if (changing === 0) deps.stacksChanged?.();
    }).catch(() => {});
    return turn;
  }

  async function runNow(change, opts, place) {
    // The note and the change enter the command queue together, before
    // any read the page sends after this point: such a read sees the
    // change stored.
    const [note, done] = await Promise.allSettled([api.sidebar(), start(change)]);
    if (done.status === 'rejected') {
      deps.fail(errorText(done.reason));
      return 'failed';
    }
    if (note.status === 'rejected') {
      // The change may have been stored: show what is there now.
      await deps.refresh();
      deps.fail(errorText(note.reason));
      return 'failed';
    }
    const noted = note.value.last_seq;
    const side = await deps.refresh();
    if (side && side.last_seq === noted) return 'same';
    api.syncSoon().catch(() => {});
    if (side?.undo_id) {
      history.putPlace(side.undo_id, place);
      history.pushUndo({ kind: 'txn', id: side.undo_id });
    }
    history.clearRedo();
    deps.stacksChanged?.();
    if (opts.say) deps.toast({ text: opts.say, action: 'undo', say: true });
    else if (side?.undo) deps.toast({ text: side.undo, action: 'undo' });
    return 'changed';
  }

  const act = async (change, opts) => (await run(change, opts)) === 'changed';

  // Brings the person back to where an undone or redone action was made,
  // unless they chose a selection or view since `mark` (taken when the undo
  // or redo started): then it only refreshes, and leaves them where they
  // went.
  async function restorePlace(place, mark) {
    const state = deps.getState();
    if (!place || choices.since(mark)) {
      await deps.refresh();
    } else if (place.home) {
      if (!state.home) {
        deps.select(null);
        deps.showHome();
      }
      await deps.refresh();
    } else if (!sameNav(place.nav, state.nav)) {
      deps.setNav(place.nav);
    } else {
      if (state.home) deps.hideHome();
      await deps.refresh();
    }
    if (place && !choices.since(mark)) {
      deps.select(place.item ?? null);
      if (place.task) deps.reveal(place.task, true);
    }
    return api.sidebar();
  }

  // Moves the sort entry on top of `from` onto the other stack, stores the
  // given side of its change (recording nothing new) and goes back to the
  // view it was made in.
  function replaySort(from, pushOther, sort, mark) {
    const entry = from.pop();
    pushOther(entry);
    storeSort(entry.c.list, sort);
    if (!choices.since(mark) && !sameNav(entry.nav, deps.getState().nav)) {
      deps.setNav(entry.nav);
      deps.select(null);
    }
    deps.stacksChanged?.();
  }

  // Undo and redo first send the changes the page still holds back (a
  // tick waiting to show), then wait for their turn; the person's choices
  // count from the press.
  const undo = () => {
    flushPendingChanges();
    const mark = choices.mark();
    return inTurn(() => undoNow(mark));
  };
  const redo = () => {
    flushPendingChanges();
    const mark = choices.mark();
    return inTurn(() => redoNow(mark));
  };

  async function undoNow(mark) {
    try {
      const side = await api.sidebar();
      const noted = side.undo_id;
      const top = history.topUndo();
      if (top?.kind === 'sort') {
        replaySort(history.undo, history.pushRedo, top.c.prev, mark);
        deps.toast({ text: 'Undid a sort change', action: 'undo', redo: true });
        return;
      }
      const label = await api.undo();
      let place = null;
      if (label) {
        const t = history.topUndo();
        if (t?.kind === 'txn' && t.id === noted) history.undo.pop();
        place = (noted && history.place(noted)) || (noted ? await lookUpPlace(api, noted) : null);
        history.pushRedo({ kind: 'txn', place });
      }
      deps.stacksChanged?.();
      await restorePlace(place, mark);
      deps.toast(label
        ? { text: `Undid: ${label}`, action: 'undo', redo: true, say: true }
        : { text: NOTHING_TO_UNDO });
    } catch (e) {
      deps.fail(errorText(e));
    }
  }

  async function redoNow(mark) {
    try {
      const top = history.topRedo();
      if (top?.kind === 'sort') {
        replaySort(history.redo, history.pushUndo, top.c.next, mark);
        deps.toast({ text: 'Redid a sort change', action: 'undo' });
        return;
      }
      const label = await api.redo();
      let place = null;
      if (label) {
        const popped = history.redo.pop();
        place = popped?.place ?? null;
        if (!place) {
          const now = await api.sidebar();
          place = now.undo_id ? await lookUpPlace(api, now.undo_id) : null;
        }
      }
      const fresh = await restorePlace(place, mark);
      if (label && fresh?.undo_id) {
        if (place) history.putPlace(fresh.undo_id, place);
        history.pushUndo({ kind: 'txn', id: fresh.undo_id });
      }
      deps.stacksChanged?.();
      deps.toast(label
        ? { text: `Redid: ${label}`, say: true, action: fresh?.undo ? 'undo' : null }
        : { text: NOTHING_TO_REDO });
    } catch (e) {
      deps.fail(errorText(e));
    }
  }

  // A sort change the user made (the page event orvane-sort-changed).
  function recordSort(c) {
    const { nav } = deps.getState();
    return inTurn(async () => recordSortNow(c, nav));
  }

  function recordSortNow(c, nav) {
    history.pushUndo({ kind: 'sort', c, nav });
    history.clearRedo();
    deps.stacksChanged?.();
    deps.toast({ text: 'Sort changed', action: 'undo' });
  }

  async function move(id, target) {
    if ((await run(() => api.moveTask(id, target), { task: id })) === 'same') {
      deps.toast({ text: ALREADY_THERE });
    }
  }

  // A toggle flips the value of the task as stored when its turn comes,
  // not the row on screen: a second press that comes before the screen
  // shows the first one flips it back instead of repeating it.
  function flip(id, changesOf) {
    return act(async () => {
      const { row } = await api.task(id);
      return api.updateTask(id, changesOf(row));
    }, { task: id });
  }

  function toggleToday(row) {
    const today = deps.getState().side?.today;
    return flip(row.id, (now) => ({ my_day: now.my_day === today ? null : today }));
  }

  const toggleStar = (row) => flip(row.id, (now) => ({ important: !now.important }));

  async function makeProject(id) {
    const mark = choices.mark();
    let projectId = null;
    await act(async () => {
      projectId = await api.taskToProject(id);
    });
    if (projectId && !choices.since(mark)) deps.go({ kind: 'project', id: projectId });
  }

  // The person still looking at the folded project (it is gone) follows it
  // into the target; one who went elsewhere meanwhile stays there.
  async function foldProject(source, target) {
    if (source === target) return;
    const changed = await act(() => api.projectInto(source, target));
    const nav = deps.getState().nav;
    if (changed && nav.kind === 'project' && nav.id === source) deps.go({ kind: 'project', id: target });
  }

  // The Undo button: its title, and whether it can act.
  function undoButton(side) {
    const label = side?.undo;
    const sortOnTop = history.topUndo()?.kind === 'sort';
    if (!label && !sortOnTop && changing > 0) return { title: 'Undo  (Ctrl+Z)', disabled: false };
    return {
      title: label ? `Undo: ${label}  (Ctrl+Z)` : NOTHING_TO_UNDO,
      disabled: !label && !sortOnTop,
    };
  }

  return { act, undo, redo, recordSort, move, toggleToday, toggleStar, makeProject, foldProject, undoButton };
}
