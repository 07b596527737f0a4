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
const RANKS_KEPT = 50000;

// The rank of every text in the order of a comparison, kept between sorts:
// a list sorted again after a refresh compares only the texts it had not
// seen, each against the known ones by halving. Texts that compare equal
// share a rank. A locale comparison costs microseconds, a few thousand rows
// tens of thousands of them.
function rankCache(compare) {
  let order = []; // [{text, rank}] ascending, one per set of equal texts
  let classOf = new Map(); // text → its entry in order
  return (texts) => {
    if (classOf.size > RANKS_KEPT) {
      order = [];
      classOf = new Map();
    }
    let added = false;
    for (const t of texts) {
      if (classOf.has(t)) continue;
      let lo = 0;
      let hi = order.length;
      let same = null;
      while (lo < hi && !same) {
        const mid = (lo + hi) >> 1;
        const c = compare(t, order[mid].text);
        if (c === 0) same = order[mid];
        else if (c < 0) hi = mid;
        else lo = mid + 1;
      }
      if (!same) {
        same = { text: t, rank: 0 };
        order.splice(lo, 0, same);
        added = true;
      }
      classOf.set(t, same);
    }
    if (added) order.forEach((c, i) => { c.rank = i; });
    return (t) => classOf.get(t).rank;
  };
}

const titleRanks = rankCache((a, b) => collator.compare(a, b));
const localeRanks = rankCache((a, b) => a.localeCompare(b));
const plainRanks = rankCache((a, b) => (a < b ? -1 : a > b ? 1 : 0));

// Per sort key, the number each row sorts on (ascending; equal numbers keep
// the rows' given order), for the direction f (1, or -1 reversed).
// Dated rows come first in both directions; the dates themselves follow f.
function byDate(field, f) {
  return (rows) => {
    const rank = localeRanks(rows.flatMap((r) => (r[field] ? [r[field]] : [])));
    const last = rows.length + RANKS_KEPT + 1;
    return rows.map((r) => (r[field] ? rank(r[field]) * f : last));
  };
}

const KEYS = {
  due: (f) => byDate('due', f),
  start: (f) => byDate('defer_until', f),
  completed: (f) => byDate('completed_at', -f),
  starred: (f) => (rows) => rows.map((r) => (r.important ? 0 : 1) * f),
  // newest first
  created: (f) => (rows) => {
    const rank = plainRanks(rows.map((r) => r.created_at ?? ''));
    return rows.map((r) => -rank(r.created_at ?? '') * f);
  },
  title: (f) => (rows) => {
    const rank = titleRanks(rows.map(textOf));
    return rows.map((r) => rank(textOf(r)) * f);
  },
};

// The rows in display order; ties keep their given order.
export function sortRows(rows, sort) {
  const make = KEYS[sort?.by];
  if (!make) return rows;
  const keys = make(sort.rev ? -1 : 1)(rows);
  // One number per row, key then position, sorted by the typed array's own
  // numeric sort: keys are whole numbers of at most a few hundred thousand
  // and positions below n, so every packed number stays exact.
  const n = rows.length;
  const base = RANKS_KEPT * 2 + n + 2;
  const packed = new Float64Array(n);
  for (let i = 0; i < n; i += 1) packed[i] = (keys[i] + base) * n + i;
  packed.sort();
  const out = new Array(n);
  for (let i = 0; i < n; i += 1) out[i] = rows[packed[i] % n];
  return out;
}
