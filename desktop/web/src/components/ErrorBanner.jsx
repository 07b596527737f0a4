// The error banner: the last failure's text, a space and "×"; a click
// anywhere on it removes it.
//
// Props: text (none hides it), onClose().
export function ErrorBanner({ text, onClose }) {
  if (!text) return null;
  return (
    <div className="error" role="alert" onClick={onClose}>
      {text} ×
    </div>
  );
}
