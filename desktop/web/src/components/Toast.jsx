// The one toast: a small dark pill at the bottom centre. Its text shows
// with `say` on or when it has no buttons; "↶ Undo" and "↷ Redo" buttons
// follow. A new toast (a new `toast.n`) replaces it and restarts its timer.
//
// Props: toast {text, action ("undo" | null), redo, say, n} or null;
//        onUndo(), onRedo(), onDone() (the time is up).
import { useEffect } from 'react';

export function toastMs(toast) {
  if (toast.say) return 7000;
  if (toast.action || toast.redo) return 4000;
  return 3000;
}

export function Toast({ toast, onUndo, onRedo, onDone }) {
  useEffect(() => {
    if (!toast) return undefined;
    const t = setTimeout(onDone, toastMs(toast));
    return () => clearTimeout(t);
  }, [toast, onDone]);
  if (!toast) return null;
  const buttons = toast.action === 'undo' || toast.redo;
  return (
    <div className="toast mini" role="status">
      {(toast.say || !buttons) && <span className="toast-text">{toast.text}</span>}
      {toast.action === 'undo' && (
        <button type="button" onClick={onUndo}>
          ↶ Undo
        </button>
      )}
      {toast.redo && (
        <button type="button" onClick={onRedo}>
          ↷ Redo
        </button>
      )}
    </div>
  );
}
