import { describe, expect, it } from 'vitest';
import { FIRST_ITEMS, OVERSCAN_PX, pinsOf, planOf, rangeAt, samePlan, segmentsOf } from './sideWindow.js';

describe('rangeAt', () => {
  it.each([
    [10, 30, 0, 90, [0, 3]],
    [10, 30, 29, 31, [0, 2]],
    [10, 30, 30, 60, [1, 2]],
    [10, 30, -500, 45, [0, 2]],
    [10, 30, 250, 9000, [8, 10]],
    [10, 30, 400, 900, [10, 10]],
    [0, 30, 0, 300, [0, 0]],
  ])('%i items at %i px, band [%i, %i) → %j', (count, pitch, top, bottom, want) => {
    expect(rangeAt(count, pitch, top, bottom)).toEqual(want);
  });
});

describe('pinsOf', () => {
  it('keeps the first and last items, the kept ones and the neighbours of the focused one', () => {
    expect(pinsOf(0, [-1], [-1])).toEqual([]);
    expect(pinsOf(300, [-1], [])).toEqual([0, 299]);
    expect(pinsOf(300, [150], [40])).toEqual([0, 299, 150, 39, 40, 41]);
    expect(pinsOf(5, [], [4])).toEqual([0, 4, 3, 4]); // no neighbour past the end
    expect(pinsOf(5, [7], [-1])).toEqual([0, 4]);
  });
});

describe('planOf', () => {
  const group = (count, pinned = []) => ({ count, pinned });

  it('before any layout, the groups share the first items in order, plus their pins', () => {
    const plan = planOf([group(30, [29]), group(30, [0, 29]), group(30, [12])], 30, null);
    expect(plan[0]).toEqual([...Array(30).keys()]);
    expect(plan[1]).toEqual([...Array(FIRST_ITEMS - 30).keys(), 29]);
    expect(plan[2]).toEqual([12]);
  });

  it('mounts the items within the overscan of the visible band, for each group where it begins', () => {
    // projects begin at 200 px, contexts at 200 + 300 * 30 + 40
    const view = { scrollTop: 3000, height: 600, tops: [200, 9240, undefined] };
    const plan = planOf([group(300, [0, 299]), group(50), group(50)], 30, view);
    const first = Math.floor((3000 - OVERSCAN_PX - 200) / 30);
    const end = Math.ceil((3000 + 600 + OVERSCAN_PX - 200) / 30);
    expect(plan[0]).toEqual([0, ...Array.from({ length: end - first }, (_, i) => first + i), 299]);
    expect(plan[1]).toEqual([]); // far below the band
    // folded: what it shows on unfolding, until its place is known
    expect(plan[2]).toEqual([...Array(FIRST_ITEMS).keys()]);
  });

  it('at the end of the scroll, mounts the last items of one group and the first of the next', () => {
    const view = { scrollTop: 8800, height: 600, tops: [200, 9240, 9240 + 50 * 30 + 40] };
    const plan = planOf([group(300), group(50), group(50)], 30, view);
    expect(plan[0].at(-1)).toBe(299);
    expect(plan[1][0]).toBe(0);
    expect(plan[1].at(-1)).toBe(Math.ceil((8800 + 600 + OVERSCAN_PX - 9240) / 30) - 1);
  });

  it('samePlan compares every group', () => {
    expect(samePlan([[1, 2], []], [[1, 2], []])).toBe(true);
    expect(samePlan([[1, 2], []], [[1, 3], []])).toBe(false);
    expect(samePlan([[1]], [[1], []])).toBe(false);
    expect(samePlan(null, [[1]])).toBe(false);
  });
});

describe('segmentsOf', () => {
  it.each([
    ['everything', 3, [0, 1, 2], [{ index: 0 }, { index: 1 }, { index: 2 }]],
    ['a run in the middle', 10, [0, 1, 9], [{ index: 0 }, { index: 1 }, { gap: 7 * 30 - 1, from: 2 }, { index: 9 }]],
    ['runs at both ends', 10, [4, 5], [{ gap: 4 * 30 - 1, from: 0 }, { index: 4 }, { index: 5 }, { gap: 4 * 30 - 1, from: 6 }]],
    ['nothing mounted', 4, [], [{ gap: 4 * 30 - 1, from: 0 }]],
    ['no items', 0, [], []],
  ])('%s', (_, count, mounted, want) => {
    expect(segmentsOf(count, mounted, 30, 1)).toEqual(want);
  });

  it('keeps the group as tall as with every item mounted', () => {
    // items 29 px high, 1 px apart: n items take n * 30 - 1
    const height = (segs) => segs.reduce((h, s) => h + (s.index === undefined ? s.gap : 29), 0) + (segs.length - 1);
    for (const mounted of [[0, 299], [0, 10, 11, 12, 299], [150], [...Array(300).keys()]]) {
      expect(height(segmentsOf(300, mounted, 30, 1))).toBe(300 * 30 - 1);
    }
  });
});
