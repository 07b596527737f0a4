// Which projects, contexts and areas of a long sidebar are mounted. The
// sidebar's items are one line each, so every item takes the same pitch (its
// height plus the gap between items). A long sidebar keeps in the document
// only the items near the visible part of its scroller plus the items that
// must stay (the first and last of each group, the current view's item, the
// focused item and its neighbours, the dragged project); every run of items
// left out becomes one gap element of their height, so each group keeps its
// full height and the scroll bar its size. Short sidebars mount every item.

export const WINDOW_FROM = 100; // sidebars with more items than this are windowed
export const OVERSCAN_PX = 300; // mounted beyond each edge of the visible part
export const FIRST_ITEMS = 40; // mounted before the sidebar was ever laid out
export const DEFAULT_PITCH = 31; // px per item before one was measured

// [start, end) of count items stacked from y = 0 at the given pitch that
// overlap the band [top, bottom).
export function rangeAt(count, pitch, top, bottom) {
  const clamp = (i) => Math.max(0, Math.min(count, i));
  const start = clamp(Math.floor(top / pitch));
  return [start, Math.max(start, clamp(Math.ceil(bottom / pitch)))];
}

// The indices a group always mounts: its first and last items (Tab from the
// group's head and Shift+Tab from the next group's head land on them) and,
// for each index in keep, the item and its two neighbours (Tab and Shift+Tab
// from a focused item reach the next and previous items).
export function pinsOf(count, keep, around = []) {
  const out = count > 0 ? [0, count - 1] : [];
  for (const i of keep) if (i >= 0 && i < count) out.push(i);
  for (const i of around) {
    for (const j of [i - 1, i, i + 1]) if (i >= 0 && i < count && j >= 0 && j < count) out.push(j);
  }
  return out;
}

// The sorted mounted indices of every group. groups: [{count, pinned}];
// view: {scrollTop, height, tops} (tops[g]: where group g's items begin in
// the scroller's content, undefined while it is folded) or null before the
// sidebar was laid out. With a view, a group mounts the items within
// OVERSCAN_PX of the visible band; the others (all before the first layout,
// a folded group after it: what it shows on unfolding, until its place is
// read) share the first FIRST_ITEMS items in order.
export function planOf(groups, pitch, view) {
  let budget = FIRST_ITEMS;
  return groups.map(({ count, pinned }, g) => {
    let start;
    let end;
    if (view && view.tops[g] !== undefined) {
      const top = view.scrollTop - OVERSCAN_PX - view.tops[g];
      [start, end] = rangeAt(count, pitch, top, top + view.height + 2 * OVERSCAN_PX);
    } else {
      start = 0;
      end = Math.min(count, budget);
      budget -= end;
    }
    const set = new Set();
    for (let i = start; i < end; i += 1) set.add(i);
    for (const i of pinned) if (i >= 0 && i < count) set.add(i);
    return [...set].sort((a, b) => a - b);
  });
}

export function samePlan(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  return a.every((m, g) => m.length === b[g].length && m.every((v, i) => v === b[g][i]));
}

// A group's content in order: {index} for a mounted item and {gap: px, from}
// for every run of items left out. Items stand gapPx apart (the container's
// own gap), which the container also puts around a gap element, so a run of
// n items becomes n * pitch - gapPx.
export function segmentsOf(count, mounted, pitch, gapPx) {
  const out = [];
  let next = 0;
  const gapTo = (end) => {
    if (end > next) out.push({ gap: Math.max(0, (end - next) * pitch - gapPx), from: next });
  };
  for (const index of mounted) {
    gapTo(index);
    out.push({ index });
    next = index + 1;
  }
  gapTo(count);
  return out;
}
