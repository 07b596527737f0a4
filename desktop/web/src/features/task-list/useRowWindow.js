// The row window of a task list (see rowWindow.js): which rows to mount,
// kept in step with the list's scroller. After every commit, scroll and
// resize it measures the mounted rows, reads where each group's rows begin
// and draws again when other rows should be mounted or a gap's height
// changed. A row seen for the first time above the visible part moves the
// scroll position by its height's difference from the estimate, so what is
// on screen stays put.
import { useLayoutEffect, useRef, useState } from 'react';
import { DEFAULT_ROW_PX, WINDOW_FROM, planOf, samePlan, segmentsOf } from './rowWindow.js';

// The height key of a row: its id, or for the open editor a key of its own,
// so that the row's height survives the editor's.
export const editorKey = (id) => `editor:${id}`;

function scrollerOf(el) {
  for (let p = el?.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === 'auto' || y === 'scroll') return p;
  }
  return null;
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.floor(v.length / 2)];
}

// listRef: the list element, whose groups (class "group", in the order given)
// hold the rows' wrappers (data-task) directly. groups: [{keys, pinned}]:
// the height key of every row and the indices of the rows that must stay.
// → {segments, startRef}: segments null when every row is mounted, else per
// group the segments of segmentsOf; startRef(g) goes on group g's leading
// gap.
export function useRowWindow(listRef, groups) {
  const total = groups.reduce((n, g) => n + g.keys.length, 0);
  const windowed = total > WINDOW_FROM;
  const heights = useRef(new Map());
  const estimate = useRef(null);
  const view = useRef(null);
  const scroller = useRef(undefined);
  const starts = useRef([]);
  const startRefs = useRef([]);
  const latest = useRef(null);
  const [, redraw] = useState(0);

  const heightOf = (key) => heights.current.get(key) ?? estimate.current ?? DEFAULT_ROW_PX;
  const heightsOf = (gs) => gs.map((g) => g.keys.map(heightOf));
  const hs = windowed ? heightsOf(groups) : null;
  const plan = hs && planOf(hs, groups.map((g) => g.pinned), view.current);
  const segments = plan && hs.map((h, g) => segmentsOf(h, plan[g]));
  latest.current = { groups, plan };

  const sync = useRef(null);
  sync.current = () => {
    const { groups: gs, plan: shown } = latest.current;
    const list = listRef.current;
    if (!shown || !list) return;
    if (scroller.current === undefined) scroller.current = scrollerOf(list);
    const box = scroller.current?.getBoundingClientRect();
    if (!box) return;
    const el = scroller.current;

    // measure the mounted rows
    const now = new Map();
    const guess = estimate.current ?? DEFAULT_ROW_PX;
    let shift = 0;
    let grown = 0; // how much the rows so far differ from the heights drawn
    let moved = 0;
    let same = 0;
    for (const row of list.querySelectorAll(':scope > .group > [data-task]')) {
      const key = row.classList.contains('inline-edit-wrap') ? editorKey(row.dataset.task) : row.dataset.task;
      const h = row.offsetHeight;
      now.set(key, h);
      const old = heights.current.get(key);
      if (old === h) same += 1;
      else if (old !== undefined) moved += 1;
      const drawn = old ?? guess;
      if (h !== drawn) {
        // where the row stood before the rows above it took their real height
        const top = row.getBoundingClientRect().top - grown;
        if (old === undefined && top + drawn <= box.top) shift += h - drawn;
        grown += h - drawn;
      }
    }
    const changed = grown !== 0 || moved > 0;
    if (moved > same) {
      // most rows changed height (text size, a wider window): forget them all
      heights.current = now;
      estimate.current = null;
    } else {
      for (const [k, h] of now) heights.current.set(k, h);
    }
    let redrawn = changed;
    if (estimate.current === null && heights.current.size > 0) {
      estimate.current = median(heights.current.values());
      redrawn = true;
    }
    if (shift !== 0 && el.scrollTop > 0) el.scrollTop += shift;

    // where each group's rows begin, in the scroller's content
    const tops = gs.map((_, g) => {
      const start = starts.current[g];
      return start ? start.getBoundingClientRect().top - box.top + el.scrollTop : undefined;
    });
    view.current = { scrollTop: el.scrollTop, height: el.clientHeight, tops };
    if (redrawn || !samePlan(planOf(heightsOf(gs), gs.map((g) => g.pinned), view.current), shown)) {
      redraw((n) => n + 1);
    }
  };

  useLayoutEffect(() => {
    sync.current();
  });

  // Listening starts in the same commit that first windows the list, so that
  // no scroll between that commit and the next frame goes unseen.
  useLayoutEffect(() => {
    if (!windowed) return undefined;
    if (scroller.current === undefined) scroller.current = scrollerOf(listRef.current);
    const el = scroller.current;
    if (!el) return undefined;
    const onScroll = () => sync.current();
    el.addEventListener('scroll', onScroll, { passive: true });
    let width = el.clientWidth;
    const resized = typeof ResizeObserver === 'function' ? new ResizeObserver(() => {
      if (el.clientWidth !== width) {
        // rows wrap anew: every height is unknown again
        width = el.clientWidth;
        heights.current = new Map();
        estimate.current = null;
      }
      sync.current();
    }) : null;
    resized?.observe(el);
    if (listRef.current) resized?.observe(listRef.current);
    return () => {
      el.removeEventListener('scroll', onScroll);
      resized?.disconnect();
    };
  }, [windowed, listRef]);

  const startRef = (g) => {
    startRefs.current[g] ??= (node) => {
      starts.current[g] = node;
    };
    return startRefs.current[g];
  };
  return { segments, startRef };
}
