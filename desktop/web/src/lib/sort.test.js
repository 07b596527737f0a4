import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  MY_ORDER,
  SORT_CHANGED_EVENT,
  SORT_SET_EVENT,
  changeSort,
  listKeyOf,
  readSort,
  sortRows,
  sortSetup,
  storeSort,
} from './sort.js';

const row = (id, extra = {}) => ({
  id,
  title: id,
  due: null,
  defer_until: null,
  completed_at: null,
  important: false,
  created_at: '2026-01-01T00:00:00Z',
  ...extra,
});
const ids = (rows) => rows.map((r) => r.id);

describe('sorting rows', () => {
  const rows = [
    row('a', { due: '2026-03-02', created_at: '2026-01-02T00:00:00Z' }),
    row('b', { defer_until: '2026-02-01', important: true, created_at: '2026-01-03T00:00:00Z' }),
    row('c', { due: '2026-03-01', completed_at: '2026-04-01T10:00:00Z', important: true }),
    row('d', { defer_until: '2026-01-15', completed_at: '2026-04-02T10:00:00Z', created_at: '2026-01-02T00:00:00Z' }),
  ];

  it.each([
    ['mine', false, ['a', 'b', 'c', 'd']],
    ['mine', true, ['a', 'b', 'c', 'd']],
    ['due', false, ['c', 'a', 'b', 'd']],
    ['due', true, ['a', 'c', 'b', 'd']], // undated stay last
    ['start', false, ['d', 'b', 'a', 'c']],
    ['start', true, ['b', 'd', 'a', 'c']],
    ['completed', false, ['d', 'c', 'a', 'b']], // newest first
    ['completed', true, ['c', 'd', 'a', 'b']],
    ['starred', false, ['b', 'c', 'a', 'd']], // ties keep their order
    ['starred', true, ['a', 'd', 'b', 'c']],
    ['created', false, ['b', 'a', 'd', 'c']], // newest first, a and d tie
    ['created', true, ['c', 'a', 'd', 'b']],
  ])('by %s reversed %s gives %j', (by, rev, want) => {
    expect(ids(sortRows(rows, { by, rev }))).toEqual(want);
  });

  it('A to Z compares numbers by value and ignores case and accents', () => {
    const t = [row('x', { title: 'Item 10' }), row('y', { title: 'item 2' }), row('z', { title: 'Éclair' }), row('w', { title: 'eclair' })];
    expect(ids(sortRows(t, { by: 'title', rev: false }))).toEqual(['z', 'w', 'y', 'x']);
    expect(ids(sortRows(t, { by: 'title', rev: true }))).toEqual(['x', 'y', 'z', 'w']);
  });

  it('sorts projects by their name', () => {
    const p = [{ id: 1, name: 'Zoo' }, { id: 2, name: 'apple' }];
    expect(ids(sortRows(p, { by: 'title', rev: false }))).toEqual([2, 1]);
  });

  // The comparisons the order is defined by, applied with a stable sort: the
  // ranked sort must give exactly this order, however the rows and the texts
  // seen before vary.
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
  const dated = (field, f) => (a, b) => {
    if (a[field] && !b[field]) return -1;
    if (!a[field] && b[field]) return 1;
    if (!a[field] && !b[field]) return 0;
    return a[field].localeCompare(b[field]) * f;
  };
  const reference = {
    due: (f) => dated('due', f),
    start: (f) => dated('defer_until', f),
    completed: (f) => dated('completed_at', -f),
    starred: (f) => (a, b) => ((b.important ? 1 : 0) - (a.important ? 1 : 0)) * f,
    created: (f) => (a, b) => {
      const x = a.created_at ?? '';
      const y = b.created_at ?? '';
      return (x < y ? 1 : x > y ? -1 : 0) * f;
    },
    title: (f) => (a, b) => collator.compare(a.title, b.title) * f,
  };

  it.each(Object.keys(reference))('by %s gives the order of its comparison, both ways, sort after sort', (by) => {
    let seed = 7;
    const pick = (list) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return list[seed % list.length];
    };
    const titles = ['Task 2', 'task 10', 'Éclair', 'eclair', 'Zoo', 'apple', 'Apple', 'item 02', 'item 2', ''];
    const days = [null, '2026-03-01', '2026-03-01T10:00:00Z', '2026-02-28', '2025-12-31'];
    for (let round = 0; round < 4; round += 1) {
      const list = Array.from({ length: 40 + round * 25 }, (_, i) => row(`r${round}-${i}`, {
        title: `${pick(titles)}${round === 3 ? ` ${i % 7}` : ''}`,
        due: pick(days),
        defer_until: pick(days),
        completed_at: pick(days),
        important: pick([true, false]),
        created_at: pick(['2026-01-01T00:00:00Z', '2026-01-02T00:00:00Z', undefined]),
      }));
      for (const rev of [false, true]) {
        const want = [...list].sort(reference[by](rev ? -1 : 1));
        expect(ids(sortRows(list, { by, rev }))).toEqual(ids(want));
      }
    }
  });

  it('leaves the given array alone', () => {
    const copy = [...rows];
    sortRows(rows, { by: 'due', rev: false });
    expect(rows).toEqual(copy);
  });
});

describe('stored sorts', () => {
  let events;
  const record = (e) => events.push([e.type, e.detail]);
  beforeEach(() => {
    localStorage.clear();
    events = [];
    window.addEventListener(SORT_SET_EVENT, record);
    window.addEventListener(SORT_CHANGED_EVENT, record);
  });
  afterEach(() => {
    window.removeEventListener(SORT_SET_EVENT, record);
    window.removeEventListener(SORT_CHANGED_EVENT, record);
  });

  it.each([
    [null, MY_ORDER],
    ['{"by":"priority"}', MY_ORDER],
    ['not json', MY_ORDER],
    ['[1]', MY_ORDER],
    ['"due"', MY_ORDER],
    ['{"by":"due"}', { by: 'due', rev: false }],
    ['{"by":"title","rev":true}', { by: 'title', rev: true }],
    ['{"by":"title","rev":"yes"}', { by: 'title', rev: false }],
  ])('%s reads as %j', (stored, want) => {
    if (stored !== null) localStorage.setItem('orvane.sort.inbox', stored);
    expect(readSort('inbox')).toEqual(want);
  });

  it('My order removes the stored value; other sorts store their JSON', () => {
    storeSort('next', { by: 'due', rev: true });
    expect(localStorage.getItem('orvane.sort.next')).toBe('{"by":"due","rev":true}');
    storeSort('next', MY_ORDER);
    expect(localStorage.getItem('orvane.sort.next')).toBeNull();
    expect(events).toEqual([[SORT_SET_EVENT, 'next'], [SORT_SET_EVENT, 'next']]);
  });

  it('a user change is announced with prev and next; the same sort records nothing', () => {
    expect(changeSort('projectP1', { by: 'due', rev: false })).toBe(true);
    expect(changeSort('projectP1', { by: 'due', rev: false })).toBe(false);
    expect(events).toEqual([
      [SORT_SET_EVENT, 'projectP1'],
      [SORT_CHANGED_EVENT, { list: 'projectP1', prev: MY_ORDER, next: { by: 'due', rev: false } }],
    ]);
  });

  it('reads a failing storage as My order and goes on', () => {
    const original = Object.getOwnPropertyDescriptor(window, 'localStorage');
    Object.defineProperty(window, 'localStorage', { configurable: true, get: () => { throw new Error('denied'); } });
    try {
      expect(readSort('inbox')).toEqual(MY_ORDER);
      expect(changeSort('inbox', { by: 'due', rev: false })).toBe(true);
    } finally {
      Object.defineProperty(window, 'localStorage', original);
    }
  });
});

describe('list keys and options', () => {
  it.each([
    [{ kind: 'inbox' }, 'inbox'],
    [{ kind: 'project', id: 'p1' }, 'projectp1'],
    [{ kind: 'search', id: 'milk' }, 'search'],
    [{ kind: 'projects' }, 'projects'],
  ])('%j has the list key %s', (nav, key) => {
    expect(listKeyOf(nav)).toBe(key);
  });

  it.each([
    ['inbox', 7, 'My order (drag)'],
    ['area', 7, 'My order (drag)'],
    ['scheduled', 4, 'By date'],
    ['logbook', 4, 'Newest first'],
    ['search', 6, 'Best match'],
    ['projects', 3, 'My order (drag)'],
    ['steps', 3, 'My order (drag)'],
  ])('%s offers %i sorts, mine labelled %s', (kind, n, fixed) => {
    const s = sortSetup(kind);
    expect(s.options).toHaveLength(n);
    expect(s.options[0]).toBe('mine');
    expect(s.fixed).toBe(fixed);
  });
});
