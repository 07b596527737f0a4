// The item window of the sidebar (see sideWindow.js), kept in step with the
// sidebar's scroller. After every commit, scroll, resize and fold it measures
// one item's pitch, reads where each group's items begin and draws again when
// other items should be mounted or the pitch changed.
import { useLayoutEffect, useRef, useState } from 'react';
import { DEFAULT_PITCH, WINDOW_FROM, planOf, samePlan, segmentsOf } from './sideWindow.js';

// sideRef: the sidebar element, which is its own scroller and holds the
// groups (data-group = kind) with their items' containers (.side-group-items).
// groups: [{kind, count, pinned}]. → segments: null when every item is
// mounted, else per group the segments of segmentsOf.
export function useSideWindow(sideRef, groups) {
  const total = groups.reduce((n, g) => n + g.count, 0);
  const windowed = total > WINDOW_FROM;
  const size = useRef({ pitch: DEFAULT_PITCH, gap: 0 });
  const view = useRef(null);
  const latest = useRef(null);
  const [, redraw] = useState(0);

  const plan = windowed ? planOf(groups, size.current.pitch, view.current) : null;
  const segments = plan && groups.map((g, i) => segmentsOf(g.count, plan[i], size.current.pitch, size.current.gap));
  latest.current = { groups, plan };

  const sync = useRef(null);
  sync.current = () => {
    const { groups: gs, plan: shown } = latest.current;
    const el = sideRef.current;
    if (!shown || !el) return;
    const box = el.getBoundingClientRect();
    let resized = false;
    const item = el.querySelector('.side-group-items > .side-item');
    if (item && item.offsetHeight > 0) {
      const gap = parseFloat(getComputedStyle(item.parentElement).rowGap) || 0;
      const pitch = item.offsetHeight + gap;
      if (pitch !== size.current.pitch || gap !== size.current.gap) {
        size.current = { pitch, gap };
        resized = true;
      }
    }
    const tops = gs.map((g) => {
      const items = el.querySelector(`[data-group="${g.kind}"] > .side-group-items`);
      return items ? items.getBoundingClientRect().top - box.top + el.scrollTop : undefined;
    });
    view.current = { scrollTop: el.scrollTop, height: el.clientHeight, tops };
    if (resized || !samePlan(planOf(gs, size.current.pitch, view.current), shown)) redraw((n) => n + 1);
  };

  useLayoutEffect(() => {
    sync.current();
  });

  // Listening starts in the same commit that first windows the sidebar. A
  // group folding or unfolding renders only itself: its new size is seen here.
  useLayoutEffect(() => {
    const el = sideRef.current;
    if (!windowed || !el) return undefined;
    const onScroll = () => sync.current();
    el.addEventListener('scroll', onScroll, { passive: true });
    const resized = typeof ResizeObserver === 'function' ? new ResizeObserver(() => sync.current()) : null;
    resized?.observe(el);
    for (const group of el.querySelectorAll('[data-group]')) resized?.observe(group);
    return () => {
      el.removeEventListener('scroll', onScroll);
      resized?.disconnect();
    };
  }, [windowed, sideRef]);

  return segments;
}
