// Ctrl+Z in a text field undoes that field's typing, Ctrl+Shift+Z and
// Ctrl+Y redo it. The web view binds nothing to these keys, but its editor
// keeps the undo history that document.execCommand reaches.
//
// That history is one for the whole page, not one per field: an undo in
// one field would go on into the typing of a field left earlier (saved
// when it was left) and move the focus there. So a field undoes only the
// typing made since it took the focus, which is what leaving it has not
// saved yet: back to the text it had then, and no further. An undo that
// the editor aims at another element anyway is refused.
//
// The editor's undo and redo change the field as typing does, with an
// "input" event, so a field whose text the page holds (React's onChange)
// follows, and leaving it saves the undone text like typed text.
//
// Outside text fields these keys are the page's own undo and redo, which
// this leaves alone.

const TEXT_TYPES = new Set(['text', 'search', 'url', 'email', 'tel', 'password']);

export function isTextField(el) {
  if (!el || el.nodeType !== 1) return false;
  if (el.tagName === 'TEXTAREA') return true;
  return el.tagName === 'INPUT' && TEXT_TYPES.has((el.getAttribute('type') ?? 'text').toLowerCase());
}

// "undo", "redo" or null for a key press.
export function fieldUndoKey(e) {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  const key = String(e.key ?? '').toLowerCase();
  if (key === 'z') return e.shiftKey ? 'redo' : 'undo';
  if (key === 'y' && !e.shiftKey) return 'redo';
  return null;
}

const isHistory = (e) => String(e.inputType ?? '').startsWith('history');

// Installs the keys on the window of `doc`; → a function that removes them.
export function keepFieldUndo(doc = document) {
  const win = doc.defaultView;
  // The focused text field's typing since it took the focus: start is its
  // text then; typed: typing came; undone: undos that a redo can take back
  // (new typing ends them).
  let session = null;
  // The field an undo or redo of ours is for, while it runs.
  let running = null;

  const focusIn = (e) => {
    // The field that has it already: it was moved with its editor (a
    // refresh moved its row), which takes the focus away without a
    // focusout and gives it back, and its typing goes on.
    if (session?.el === e.target) return;
    session = isTextField(e.target) ? { el: e.target, start: e.target.value, typed: false, undone: 0 } : null;
  };
  const focusOut = (e) => {
    if (session?.el === e.target) session = null;
  };
  const beforeInput = (e) => {
    // The editor's history reached past the field: nothing of another
    // field changes.
    if (running !== null && isHistory(e) && e.target !== running) e.preventDefault();
  };
  const input = (e) => {
    if (!session || e.target !== session.el) return;
    if (e.inputType === 'historyUndo') session.undone += 1;
    else if (e.inputType === 'historyRedo') session.undone = Math.max(0, session.undone - 1);
    else {
      session.typed = true;
      session.undone = 0;
    }
  };
  const run = (el, command) => {
    running = el;
    try {
      doc.execCommand(command);
    } finally {
      running = null;
    }
  };
  const keyDown = (e) => {
    const what = fieldUndoKey(e);
    if (!what || !isTextField(e.target)) return;
    e.preventDefault();
    const s = session;
    if (!s || s.el !== e.target) return;
    // Back at the text it had when it took the focus, the field has no
    // typing of its own left to undo.
    if (what === 'undo' && s.typed && s.el.value !== s.start) run(s.el, 'undo');
    if (what === 'redo' && s.undone > 0) run(s.el, 'redo');
  };

  doc.addEventListener('focusin', focusIn, true);
  doc.addEventListener('focusout', focusOut, true);
  doc.addEventListener('beforeinput', beforeInput, true);
  doc.addEventListener('input', input, true);
  win.addEventListener('keydown', keyDown);
  return () => {
    doc.removeEventListener('focusin', focusIn, true);
    doc.removeEventListener('focusout', focusOut, true);
    doc.removeEventListener('beforeinput', beforeInput, true);
    doc.removeEventListener('input', input, true);
    win.removeEventListener('keydown', keyDown);
  };
}
