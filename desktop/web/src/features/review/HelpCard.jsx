// A list's help card. (Placeholder.)
//
// Props: kind (the view kind: inbox, today, ..., project, area, context,
//        projects, review); onClose() (absent when shown in place of an
//        empty list: no close button).
export function HelpCard({ kind, onClose }) {
  return (
    <div className="help-card" data-help={kind}>
      {onClose && (
        <button type="button" className="x" onClick={onClose}>
          ×
        </button>
      )}
    </div>
  );
}
