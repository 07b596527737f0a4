import { describe, expect, it } from 'vitest';
import {
  STANDARD_CARDS, addableCards, cardFor, cardsOf, isStandard, moveKey, pinChange, readLayout,
} from './home.js';

const side = {
  counts: { inbox: 3, today: 2, starred: 0, next: 5, waiting: 1, scheduled: 4, someday: 6, overdue: 0 },
  projects: [
    { id: 'p1', name: 'Car replaced', open: 0, status: 'active', stalled: true, icon: null },
    { id: 'p2', name: 'Taxes', open: 2, status: 'someday', stalled: false, icon: '💰' },
  ],
  areas: [{ id: 'a1', name: 'Home', open: 4, icon: null }],
  contexts: [{ id: 'c1', name: '@calls', open: 1, icon: '📞' }],
};

describe('reading the layout', () => {
  it.each([
    ['missing', null, STANDARD_CARDS],
    ['undefined', undefined, STANDARD_CARDS],
    ['unreadable', '[inbox', STANDARD_CARDS],
    ['an object', '{"cards":["inbox"]}', STANDARD_CARDS],
    ['a number', '7', STANDARD_CARDS],
    ['JSON null', 'null', STANDARD_CARDS],
    ['an empty array', '[]', []],
    ['mixed elements', '["today",1,null,{"k":"inbox"},"project:p1",["x"],"inbox"]',
      ['today', 'project:p1', 'inbox']],
  ])('%s', (_what, text, expected) => {
    expect(readLayout(text)).toEqual(expected);
  });

  it('the standard layout is recognised, a reordered one is not', () => {
    expect(isStandard(readLayout(null))).toBe(true);
    expect(isStandard(['today', ...STANDARD_CARDS.filter((k) => k !== 'today')])).toBe(false);
    expect(isStandard([...STANDARD_CARDS, 'project:gone'])).toBe(false);
  });
});

describe('building cards', () => {
  it.each([
    ['inbox', { label: 'Inbox', icon: '📥', color: '#2f6fd6', count: 3, nav: { kind: 'inbox' } }],
    ['starred', { label: 'Starred', count: 0, nav: { kind: 'starred' } }],
    ['next', { label: 'Next Actions', icon: '➡️', count: 5 }],
    ['someday', { label: 'Someday', icon: '💭', color: '#6b7780', count: 6 }],
    ['logbook', { label: 'Logbook', icon: '✅', count: null, nav: { kind: 'logbook' } }],
    ['review', { label: 'Weekly Review', icon: '🔁', count: null, nav: { kind: 'review' } }],
    ['project:p1', { label: 'Car replaced', color: '#2f7d6d', count: 0, nav: { kind: 'project', id: 'p1' } }],
    ['area:a1', { label: 'Home', color: '#6b7780', count: 4, nav: { kind: 'area', id: 'a1' } }],
    ['context:c1', { label: '@calls', color: '#8a55c9', count: 1, nav: { kind: 'context', id: 'c1' } }],
  ])('%s', (key, expected) => {
    expect(cardFor(key, side)).toMatchObject({ key, ...expected });
  });

  it.each([
    ['a deleted project', 'project:gone'],
    ['a finished project (not in the sidebar record)', 'project:done1'],
    ['an unknown kind', 'task:t1'],
    ['an unknown standard key', 'calendar'],
    ['a key that only looks like an object property', 'constructor'],
  ])('%s gives no card', (_what, key) => {
    expect(cardFor(key, side)).toBeNull();
  });

  it('item cards carry the item for its icon', () => {
    expect(cardFor('context:c1', side).item).toEqual({ kind: 'context', id: 'c1', name: '@calls', icon: '📞' });
  });

  it('Today turns red only while tasks are overdue', () => {
    expect(cardFor('today', side).alert).toBe(false);
    expect(cardFor('today', { ...side, counts: { ...side.counts, overdue: 1 } }).alert).toBe(true);
  });

  it('a fresh sidebar shows zeros on the first seven cards', () => {
    const fresh = { counts: { inbox: 0, today: 0, starred: 0, next: 0, waiting: 0, scheduled: 0, someday: 0, overdue: 0 } };
    expect(cardsOf(readLayout(null), fresh).map((c) => c.count)).toEqual([0, 0, 0, 0, 0, 0, 0, null, null]);
  });

  it('a layout skips keys without a card but keeps their order otherwise', () => {
    expect(cardsOf(['project:gone', 'today', 'project:p2'], side).map((c) => c.key)).toEqual(['today', 'project:p2']);
  });
});

describe('adding cards', () => {
  it('offers what is missing: standard keys, then projects, areas, contexts', () => {
    const keys = addableCards(['inbox', 'today', 'project:p1', 'project:gone'], side).map((c) => c.key);
    expect(keys).toEqual(['starred', 'next', 'waiting', 'scheduled', 'someday', 'logbook', 'review',
      'project:p2', 'area:a1', 'context:c1']);
  });

  it('offers nothing when everything is on Home', () => {
    const all = [...STANDARD_CARDS, 'project:p1', 'project:p2', 'area:a1', 'context:c1'];
    expect(addableCards(all, side)).toEqual([]);
  });
});

describe('arranging', () => {
  const order = ['a', 'b', 'c', 'd'];
  it.each([
    ['forward onto a later card', 'a', 'c', ['b', 'c', 'a', 'd']],
    ['back onto an earlier card', 'd', 'b', ['a', 'd', 'b', 'c']],
    ['onto itself', 'b', 'b', order],
    ['onto a key not in the order', 'b', 'x', order],
  ])('moving %s', (_what, dragged, over, expected) => {
    expect(moveKey(order, dragged, over)).toEqual(expected);
  });

  it('a pin adds at the end or takes the key off, with its undo label', () => {
    expect(pinChange(['inbox'], 'project:p1', 'Car replaced'))
      .toEqual({ cards: ['inbox', 'project:p1'], label: 'Add "Car replaced" to Home' });
    expect(pinChange(['project:p1', 'inbox'], 'project:p1', 'Car replaced'))
      .toEqual({ cards: ['inbox'], label: 'Remove "Car replaced" from Home' });
  });
});
