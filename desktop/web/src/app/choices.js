// The person's own choices of selection and view, counted. An action that
// awaits the native side and then sets the selection or the view (undo and
// redo bringing the person back to where the action was made, a new
// project opened once it exists) notes the count when it starts and sets
// nothing when the person chose meanwhile: the person's last act wins.
//
// Only the person's choices count (a click on a row, Escape, a click
// outside the editor, the sidebar, a card); what the page sets itself on
// their behalf does not.
export function createChoices() {
  let n = 0;
  return {
    // The person chose a selection or a view.
    made() {
      n += 1;
    },
    // The count now, to compare later.
    mark: () => n,
    // Whether the person chose since `mark` was taken.
    since: (mark) => n !== mark,
  };
}
