// A click on a task row's title opens its editor with the focus in the
// title, caret at the end, ready for typing. Letters typed at once after the
// click belong to the title, however the web view times them: it sends keys
// and mouse events to the page each on its own, so a key typed right after
// the click can reach the page before the button's release (and the click).
// From the press on a title until its editor has taken the focus, printable
// keys typed outside fields are kept, to be typed into the title, and reach
// no shortcut (T would put the task on Today).
//
// A press that ends without a click on that title (a drag, a release
// elsewhere) lets the keys go again; its kept letters are dropped.
import { inField } from './useShortcuts.js';

export function createRenameFocus() {
  // {id, typed, clicked}: from the press on a title until its editor takes it
  let pending = null;
  return {
    // The primary button went down on the title of row `id`.
    press(id) {
      pending = { id, typed: '', clicked: false };
    },
    // The click on the title of row `id` (the row is being selected).
    click(id) {
      pending = { id, typed: pending?.id === id ? pending.typed : '', clicked: true };
    },
    // The press ended without its click (the release came, a drag started).
    release() {
      if (pending && !pending.clicked) pending = null;
    },
    // For the editor of `id`: the text typed since the press ('' when none)
    // when its title is to take the focus, else null. Once only.
    take(id) {
      if (!pending?.clicked || pending.id !== id) return null;
      const { typed } = pending;
      pending = null;
      return typed;
    },
    // A key on the page: true when it was kept for the title (its default
    // is then prevented). selected: the selected task's id; a clicked title
    // whose task is no longer selected keeps nothing more.
    hold(e, selected) {
      if (!pending) return false;
      if (pending.clicked && pending.id !== selected) {
        pending = null;
        return false;
      }
      const key = String(e.key ?? '');
      if (key.length !== 1 || e.ctrlKey || e.metaKey || e.altKey || inField(e.target)) return false;
      e.preventDefault();
      pending.typed += key;
      return true;
    },
  };
}
