// Notes moments when the page's script thread did not run: a 500 ms timer
// that finds a gap above two seconds (but under ten minutes, which is a
// sleeping computer) in a visible document sends a slowness note.

export const TICK_MS = 500;
export const STALL_MS = 2000;
export const SLEPT_MS = 600000;

// One timer tick; returns the new time of the last tick.
export function stallTick({ last, now, visible, running, noteSlow }) {
  const gap = now - last - TICK_MS;
  if (gap > STALL_MS && gap < SLEPT_MS && visible) {
    let what = `the window did not run for ${Math.round(gap)} ms`;
    if (running) what += ` (while "${running}" ran)`;
    noteSlow(what);
  }
  return now;
}

export function startWatchdog({ now, runningName, noteSlow }) {
  let last = now();
  return setInterval(() => {
    const visible = globalThis.document ? globalThis.document.visibilityState === 'visible' : true;
    last = stallTick({ last, now: now(), visible, running: runningName(), noteSlow });
  }, TICK_MS);
}
