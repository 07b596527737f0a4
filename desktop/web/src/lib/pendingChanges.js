// Changes the person has made that the page holds back for a moment before
// it sends them (a ticked row waits for its tick to show). Undo and redo
// send them first, so that a press of Undo right after a tick takes the
// tick back rather than the action before it.

const flushers = new Set();

// Registers flush(), which sends at once whatever its owner holds back.
// → a function that unregisters it.
export function holdChanges(flush) {
  flushers.add(flush);
  return () => {
    flushers.delete(flush);
  };
}

// Sends every change held back, now.
export function flushPendingChanges() {
  for (const flush of [...flushers]) flush();
}
