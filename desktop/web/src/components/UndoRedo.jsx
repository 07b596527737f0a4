// The "↶ Undo" and "↷ Redo" buttons of the list header and the Home
// screen's toolbar.
//
// Props: undo {title, disabled} (the `undoButton` prop the main screen
//        passes), onUndo(), onRedo().
export function UndoRedo({ undo, onUndo, onRedo }) {
  return (
    <span className="undo-redo">
      <button type="button" className="undo-btn" title={undo.title} disabled={undo.disabled} onClick={onUndo}>
        ↶ Undo
      </button>
      <button type="button" className="redo-btn" title="Redo  (Ctrl+Y)" onClick={onRedo}>
        ↷ Redo
      </button>
    </span>
  );
}
