// The command queue: one window's commands reach the native side one at a
// time, in the order the page asked for them. A few commands bypass it.
// Waits and runs above two seconds are written to slow.log by note_slow.

export const SLOW_MS = 2000;
export const DIRECT = new Set(['mstodo_connect', 'claude_connect', 'note_slow']);

// deps: invoke(cmd, args) → Promise; now() → monotonic ms.
export function createQueue({ invoke, now }) {
  let tail = Promise.resolve();
  let lastName = '';
  let running = '';

  function noteSlow(what) {
    try {
      Promise.resolve(invoke('note_slow', { what })).catch(() => {});
    } catch {
      // a note never produces another note
    }
  }

  function send(cmd, args) {
    if (DIRECT.has(cmd)) return invoke(cmd, args);
    const calledAt = now();
    const ahead = lastName;
    lastName = cmd;
    const previous = tail;
    const call = previous.then(async () => {
      const waited = now() - calledAt;
      if (waited > SLOW_MS) {
        noteSlow(`"${cmd}" waited ${Math.round(waited)} ms behind "${ahead}"`);
      }
      running = cmd;
      const started = now();
      try {
        return await invoke(cmd, args);
      } finally {
        const took = now() - started;
        if (took > SLOW_MS) noteSlow(`"${cmd}" took ${Math.round(took)} ms`);
        running = '';
      }
    });
    tail = call.catch(() => {});
    return call;
  }

  return {
    send,
    noteSlow,
    runningName: () => running,
  };
}
