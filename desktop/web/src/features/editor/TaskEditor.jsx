// The task editor, shown in the task list in place of the selected task's
// row (wrapper class "inline-edit-wrap"). (Placeholder until it is built.)
//
// Props the main screen passes (through the task list's `editor(id)`):
//   id            the task
//   refreshKey    grows with every refresh: reload the task when it changes
//   side          the sidebar record (projects, areas, contexts, today)
//   act(change, {task, say}) → Promise<boolean>   see app/MainScreen.jsx
//   go(view)      go to a view
//   makeProject(id)   the make-it-a-project operation
//   close()       the close button: clear the selection, reveal the row
//   onDeleted()   clear the selection after a delete
//   takeRenameFocus() → true once when the row's title was clicked: focus
//                 the title field with the caret at the end
export function TaskEditor({ id, close }) {
  return (
    <div className="detail inline compact" data-editor={id}>
      <button type="button" className="x" title="Close (Esc)" onClick={close}>
        ×
      </button>
    </div>
  );
}
