import { describe, expect, it } from 'vitest';
import { FIRST_ROWS, OVERSCAN_PX, mountedIndices, planOf, rangeOf, samePlan, segmentsOf } from './rowWindow.js';

describe('row window', () => {
  const ten = Array(10).fill(40);

  it.each([
    ['the band at the top', [0, 100], [0, 3]],
    ['a band inside', [85, 165], [2, 5]],
    ['a band ending on a row edge', [0, 120], [0, 3]],
    ['a band starting on a row edge', [120, 160], [3, 4]],
    ['a band past the end', [500, 900], [10, 10]],
    ['a band before the start', [-300, -10], [0, 0]],
    ['a band over everything', [-100, 1000], [0, 10]],
  ])('rangeOf: %s', (_, [top, bottom], want) => {
    expect(rangeOf(ten, top, bottom)).toEqual(want);
  });

  it('rangeOf follows rows of different heights', () => {
    expect(rangeOf([10, 200, 10, 10], 50, 215)).toEqual([1, 3]);
  });

  it.each([
    ['a range alone', [2, 5], [], [2, 3, 4]],
    ['pins inside the range add nothing', [2, 5], [3], [2, 3, 4]],
    ['pins outside join in order', [2, 5], [9, 0], [0, 2, 3, 4, 9]],
    ['an empty range keeps the pins', [4, 4], [7], [7]],
    ['a missing pin (-1) is ignored', [0, 1], [-1], [0]],
  ])('mountedIndices: %s', (_, range, pins, want) => {
    expect(mountedIndices(range, pins)).toEqual(want);
  });

  it.each([
    ['nothing mounted: one gap of every row', [], [{ gap: 400, from: 0 }]],
    ['the first rows: an empty leading gap, then the rest as one gap', [0, 1],
      [{ gap: 0, from: 0 }, { index: 0 }, { index: 1 }, { gap: 320, from: 2 }]],
    ['rows in the middle and a pinned one at the end', [3, 4, 9],
      [{ gap: 120, from: 0 }, { index: 3 }, { index: 4 }, { gap: 160, from: 5 }, { index: 9 }]],
    ['every row', ten.map((_, i) => i), [{ gap: 0, from: 0 }, ...ten.map((_, i) => ({ index: i }))]],
  ])('segmentsOf: %s', (_, mounted, want) => {
    expect(segmentsOf(ten, mounted)).toEqual(want);
  });

  it('planOf without a view mounts the first rows across the groups, and the pinned ones', () => {
    const a = Array(FIRST_ROWS - 10).fill(40);
    const b = Array(30).fill(40);
    const plan = planOf([a, b], [[], [29]], null);
    expect(plan[0]).toEqual(a.map((_, i) => i));
    expect(plan[1]).toEqual([...Array(10).keys(), 29]);
  });

  it('planOf with a view mounts what lies within the overscan of the visible band, per group', () => {
    const rows = Array(200).fill(40);
    // group 0 starts at 0, group 1 at 8100 (after 200 rows and a heading)
    const view = { scrollTop: 4000, height: 400, tops: [0, 8100] };
    const plan = planOf([rows, rows], [[], [0]], view);
    const from = Math.floor((4000 - OVERSCAN_PX) / 40);
    const to = Math.ceil((4400 + OVERSCAN_PX) / 40);
    expect(plan[0]).toEqual(Array.from({ length: to - from }, (_, i) => from + i));
    expect(plan[1]).toEqual([0]);
  });

  it('samePlan compares the mounted indices of every group', () => {
    expect(samePlan([[1, 2], [3]], [[1, 2], [3]])).toBe(true);
    expect(samePlan([[1, 2], [3]], [[1, 2], [4]])).toBe(false);
    expect(samePlan([[1, 2]], [[1, 2], []])).toBe(false);
    expect(samePlan(null, [[1]])).toBe(false);
  });
});
