// The Home screen, shown in the main area instead of a list screen.
// (Placeholder until it is built.)
//
// Props the main screen passes:
//   side, today   the sidebar record (its home layout, counts, items) and
//                 its today (the local date until the first record)
//   go(view), act(change, {task, say}), refresh(), refreshKey
//   undo {title, disabled}, onUndo(), onRedo()   for the toolbar's
//                 Undo/Redo buttons (components/UndoRedo.jsx)
//   captureRef    a ref to attach to Home's capture field (Ctrl+N focuses it)
export function HomeScreen({ captureRef }) {
  return (
    <div className="home">
      <input ref={captureRef} className="home-capture" placeholder="Capture anything...  (Ctrl+N)" />
    </div>
  );
}
