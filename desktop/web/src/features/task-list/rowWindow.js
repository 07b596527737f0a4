// Which rows of a long task list are mounted. A long list keeps in the
// document only the rows near the visible part of its scroller, plus the
// rows that must stay (the open editor, the focused row, the dragged row, a
// row being revealed); every run of rows left out becomes one gap element of
// their height, so the list keeps its full height and the scroll bar its
// size. Heights are the rows' measured heights, or an estimate for rows never
// laid out. Short lists mount every row.

export const WINDOW_FROM = 100; // lists with more rows than this are windowed
export const OVERSCAN_PX = 250; // mounted beyond each edge of the visible part
export const FIRST_ROWS = 40; // mounted before the list was ever laid out (a window's worth)
export const DEFAULT_ROW_PX = 38;

// [start, end) of the rows, stacked from y = 0 with the given heights, that
// overlap the band [top, bottom).
export function rangeOf(heights, top, bottom) {
  let y = 0;
  let i = 0;
  while (i < heights.length && y + heights[i] <= top) {
    y += heights[i];
    i += 1;
  }
  const start = i;
  while (i < heights.length && y < bottom) {
    y += heights[i];
    i += 1;
  }
  return [start, i];
}

// The sorted indices of [start, end) and of the pinned indices.
export function mountedIndices([start, end], pinned) {
  const out = [];
  for (let i = start; i < end; i += 1) out.push(i);
  const extra = pinned.filter((i) => i >= 0 && (i < start || i >= end));
  if (extra.length === 0) return out;
  return [...new Set([...out, ...extra])].sort((a, b) => a - b);
}

// The group's content in order: {gap: px, from} for every run of rows left
// out and {index} for every mounted row. It always starts with a gap (of 0 px
// when the first row is mounted), which marks where the group's rows begin.
export function segmentsOf(heights, mounted) {
  const out = [];
  let next = 0;
  const gapTo = (end) => {
    if (out.length > 0 && end <= next) return;
    let px = 0;
    for (let i = next; i < end; i += 1) px += heights[i];
    out.push({ gap: px, from: next });
  };
  for (const index of mounted) {
    gapTo(index);
    out.push({ index });
    next = index + 1;
  }
  gapTo(heights.length);
  return out;
}

// The mounted indices of every group: with a view {scrollTop, height, tops}
// (tops: where each group's rows begin, in the scroller's content), the rows
// within OVERSCAN_PX of the visible band; without one, the first FIRST_ROWS
// rows of the list. pinned: the pinned indices of each group.
export function planOf(heights, pinned, view) {
  let budget = FIRST_ROWS;
  return heights.map((hs, g) => {
    let range;
    if (view && view.tops[g] !== undefined) {
      const top = view.scrollTop - OVERSCAN_PX - view.tops[g];
      range = rangeOf(hs, top, top + view.height + 2 * OVERSCAN_PX);
    } else {
      const n = Math.min(hs.length, Math.max(0, budget));
      budget -= n;
      range = [0, n];
    }
    return mountedIndices(range, pinned[g] ?? []);
  });
}

export function samePlan(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  return a.every((m, g) => m.length === b[g].length && m.every((v, i) => v === b[g][i]));
}
