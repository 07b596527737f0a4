// Showing a list in another order than the native one ("My order"), per list
// and per device. The choice lives in local storage under orvane.sort.{list
// key}; storing it raises orvane-sort-set so every place showing the list
// follows, and a user's change raises orvane-sort-changed for the page undo
// stack.
import { readJsonPref, removePref, writePref } from './prefs.js';

export const SORT_LABELS = {
  mine: 'My order',
  due: 'Due date',
  start: 'Start date',
  starred: 'Starred first',
  created: 'Date created',
  completed: 'Completed date',
  title: 'A to Z',
};
export const SORT_KEYS = Object.keys(SORT_LABELS);
export const MY_ORDER = Object.freeze({ by: 'mine', rev: false });

export const SORT_SET_EVENT = 'orvane-sort-set';
export const SORT_CHANGED_EVENT = 'orvane-sort-changed';

const PREFIX = 'orvane.sort.';
const DRAG_MINE = `${SORT_LABELS.mine} (drag)`;

// The sort offered per list: its options in order and the label of My order.
const LIST_SORTS = {
  list: { options: ['mine', 'due', 'start', 'starred', 'created', 'completed', 'title'], fixed: DRAG_MINE },
  scheduled: { options: ['mine', 'starred', 'created', 'title'], fixed: 'By date' },
  logbook: { options: ['mine', 'due', 'created', 'title'], fixed: 'Newest first' },
  search: { options: ['mine', 'due', 'starred', 'created', 'completed', 'title'], fixed: 'Best match' },
  projects: { options: ['mine', 'title', 'created'], fixed: DRAG_MINE },
  steps: { options: ['mine', 'created', 'title'], fixed: DRAG_MINE },
};

// The options and My order label of a view kind, "projects" or "steps".
export function sortSetup(kind) {
  return LIST_SORTS[kind] ?? LIST_SORTS.list;
}

// Which stored sort a view uses: its view key, "search" for every search.
export function listKeyOf(nav) {
  if (!nav) return '';
  if (nav.kind === 'search') return 'search';
  return `${nav.kind}${nav.id ?? ''}`;
}

export function sameSort(a, b) {
  return a.by === b.by && a.rev === b.rev;
}

// The stored sort of a list; anything unreadable is My order.
export function readSort(listKey) {
  const v = readJsonPref(PREFIX + listKey, null);
  if (v && typeof v === 'object' && SORT_KEYS.includes(v.by)) return { by: v.by, rev: v.rev === true };
  return { ...MY_ORDER };
}

function raise(name, detail) {
  globalThis.window?.dispatchEvent(new CustomEvent(name, { detail }));
}

// Stores a sort without recording it (undo and redo of a sort use this).
export function storeSort(listKey, sort) {
  if (sort.by === 'mine') removePref(PREFIX + listKey);
  else writePref(PREFIX + listKey, JSON.stringify({ by: sort.by, rev: !!sort.rev }));
  raise(SORT_SET_EVENT, listKey);
}

// The user's choice: stored and announced unless it is already the sort.
// Returns whether anything changed.
export function changeSort(listKey, next) {
  const prev = readSort(listKey);
  const want = { by: next.by, rev: !!next.rev };
  if (sameSort(prev, want)) return false;
  storeSort(listKey, want);
  raise(SORT_CHANGED_EVENT, { list: listKey, prev, next: want });
  return true;
}

// Before a drag reorder: the list goes back to My order, undoably.
export function returnToMyOrder(listKey) {
  return changeSort(listKey, MY_ORDER);
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
const textOf = (row) => row.title ?? row.name ?? '';

// Dated rows come first in both directions; the dates themselves follow f.
function byDate(field, f) {
  return (a, b) => {
    const x = a[field];
    const y = b[field];
    if (x && !y) return -1;
    if (!x && y) return 1;
    if (!x && !y) return 0;
    return x.localeCompare(y) * f;
  };
}

const COMPARATORS = {
  due: (f) => byDate('due', f),
  start: (f) => byDate('defer_until', f),
  completed: (f) => byDate('completed_at', -f),
  starred: (f) => (a, b) => ((b.important ? 1 : 0) - (a.important ? 1 : 0)) * f,
  created: (f) => (a, b) => {
    const x = a.created_at ?? '';
    const y = b.created_at ?? '';
    return (x < y ? 1 : x > y ? -1 : 0) * f;
  },
  title: (f) => (a, b) => collator.compare(textOf(a), textOf(b)) * f,
};

// The rows in display order; ties keep their given order.
export function sortRows(rows, sort) {
  const make = COMPARATORS[sort?.by];
  if (!make) return rows;
  return [...rows].sort(make(sort.rev ? -1 : 1));
}
