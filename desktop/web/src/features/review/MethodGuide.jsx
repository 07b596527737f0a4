// The method guide dialog. (Placeholder.)
//
// Props: onClose(), go(view).
export function MethodGuide({ onClose }) {
  return (
    <div className="dialog-back" onClick={onClose}>
      <div className="dialog" />
    </div>
  );
}
