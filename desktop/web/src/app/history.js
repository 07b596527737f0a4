// The page's own undo memory: the place map (transaction id → where the
// action was made) and the page undo and redo stacks, which mix native
// transactions ({kind: "txn"}) with sort changes ({kind: "sort", c, nav}).
// Page memory only: a restart starts them empty.

export const KEEP = 300;

export function createHistory() {
  const places = new Map();
  const undo = [];
  const redo = [];

  return {
    undo,
    redo,
    // Puts a place under a transaction id; beyond 300 the oldest added goes.
    putPlace(id, place) {
      places.delete(id);
      places.set(id, place);
      while (places.size > KEEP) places.delete(places.keys().next().value);
    },
    place: (id) => places.get(id),
    placeCount: () => places.size,
    // Pushes onto the page undo stack, keeping the newest 300.
    pushUndo(entry) {
      undo.push(entry);
      if (undo.length > KEEP) undo.splice(0, undo.length - KEEP);
    },
    pushRedo(entry) {
      redo.push(entry);
    },
    clearRedo() {
      redo.length = 0;
    },
    topUndo: () => undo[undo.length - 1],
    topRedo: () => redo[redo.length - 1],
  };
}

// Where an action was made: the view, the selected task, the task it
// concerned (the caller's, else the selected one) and whether Home showed.
export function placeOf({ nav, selected, home }, task) {
  const place = { nav, item: selected ?? null, task: task ?? selected ?? null };
  if (home) place.home = true;
  return place;
}

// Looks a place up for a transaction the place map does not know (after a
// restart, or a change the assistant made): the task it touched, in its
// project, the Logbook when it is not open, or its list. null when the
// lookup fails or the action touched no task.
export async function lookUpPlace(api, txnId) {
  try {
    const tt = await api.txnTask(txnId);
    if (!tt) return null;
    const detail = await api.task(tt.task);
    const row = detail.row;
    let nav;
    if (row.project_id) nav = { kind: 'project', id: row.project_id };
    else if (row.status !== 'open') nav = { kind: 'logbook' };
    else nav = { kind: row.list };
    return { nav, item: tt.inside ? tt.task : null, task: tt.task };
  } catch {
    return null;
  }
}
