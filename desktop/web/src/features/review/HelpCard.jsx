// A list's help card: what the list is for, a few lines of advice and an
// example. Shown under a list's header while its "?" is on (with a close
// button), in place of an empty list, and on an empty projects screen.
import { helpFor } from './help.js';
import './help.css';

export function HelpCard({ kind, onClose, onHow }) {
  const help = helpFor(kind);
  if (!help) return null;
  return (
    <div className="help-card">
      {onClose && (
        <button type="button" className="help-close" title="Close" aria-label="Close help" onClick={onClose}>
          ×
        </button>
      )}
      <b className="help-title">{help.title}</b>
      <p className="help-what">{help.what}</p>
      <ul className="help-advice">
        {help.advice.map((line) => (
          <li key={line}>{line}</li>
        ))}
      </ul>
      {help.example && <p className="help-example">{help.example}</p>}
      {onHow && (
        <button type="button" className="link help-how" onClick={onHow}>
          New to KIV? How it works
        </button>
      )}
    </div>
  );
}
