// The Microsoft To Do import dialog: the native sign-in and reading of the
// lists (with its progress texts), a choice per list of where its tasks go,
// and the import as one undoable action.
//
// Props:
//   onClose()                close the dialog
//   act(change, opts)        the main screen's action wrapper; the import
//                            runs through it, so it refreshes, wakes sync
//                            and offers Undo with the import's toast
//   toast(t)                 optional; shows the toast when the import
//                            changed nothing (everything was already here)
import { useEffect, useRef, useState } from 'react';
import { api } from '../../lib/native/api.js';
import { errorText, listen } from '../../lib/native/shell.js';
import './import.css';
import { OPTION_KEYS, importedText, openToImport, optionLabel, preselect, rulesOf } from './rules.js';

export const SIGN_IN_TEXT =
  'A Microsoft sign-in page opened in your browser. Sign in there; Orvane only reads your tasks and changes nothing in To Do.';

export function ImportDialog({ onClose, act, toast }) {
  const [step, setStep] = useState('signin');
  const [message, setMessage] = useState(SIGN_IN_TEXT);
  const [lists, setLists] = useState([]);
  const [choice, setChoice] = useState({});
  const [error, setError] = useState(null);
  const open = useRef(true);

  useEffect(() => {
    open.current = true;
    const off = listen('mstodo-progress', (text) => {
      if (open.current) setMessage(String(text));
    });
    api.mstodoConnect().then(
      (previews) => {
        if (!open.current) return;
        const chosen = {};
        for (const p of previews) chosen[p.name] = preselect(p.rule);
        setLists(previews);
        setChoice(chosen);
        setStep('choose');
      },
      (e) => {
        if (open.current) setError(errorText(e));
      },
    );
    return () => {
      open.current = false;
      off();
    };
  }, []);

  const importing = step === 'importing';

  const runImport = async () => {
    setStep('importing');
    const rules = rulesOf(lists, choice);
    const opts = {};
    let failure = null;
    let result = null;
    const changed = await act(async () => {
      try {
        result = await api.mstodoImport(rules);
        opts.say = importedText(result);
      } catch (e) {
        failure = e;
      }
    }, opts);
    if (!open.current) return;
    if (failure !== null) {
      setError(errorText(failure));
      return;
    }
    if (!changed && result) toast?.({ text: importedText(result), say: true });
    onClose();
  };

  const backdrop = (e) => {
    if (e.target === e.currentTarget && !importing) onClose();
  };

  let body;
  let buttons;
  if (error !== null) {
    body = <p className="error-text">{error}</p>;
    buttons = <button type="button" onClick={onClose}>Close</button>;
  } else if (step === 'signin') {
    body = <p className="import-message">{message}</p>;
    buttons = <button type="button" onClick={onClose}>Cancel</button>;
  } else {
    body = (
      <>
        <p className="muted">
          Where should each list go? You can change anything later, and Undo takes back the whole
          import.
        </p>
        {lists.map((p) => (
          <div className="import-row" key={p.name}>
            <span className="import-name">
              {p.name}
              <span className="muted">
                {` ${p.open} open`}
                {p.done > 0 && `, ${p.done} done`}
              </span>
            </span>
            <select value={choice[p.name]} disabled={importing} aria-label={`Where ${p.name} goes`}
              onChange={(e) => setChoice({ ...choice, [p.name]: e.target.value })}>
              {OPTION_KEYS.map((k) => (
                <option key={k} value={k}>{optionLabel(k, p)}</option>
              ))}
            </select>
          </div>
        ))}
      </>
    );
    buttons = (
      <>
        <button type="button" disabled={importing} onClick={onClose}>Cancel</button>
        <button type="button" className="primary" disabled={importing} onClick={runImport}>
          {importing ? 'Importing...' : `Import ${openToImport(lists, choice)} open tasks`}
        </button>
      </>
    );
  }

  return (
    <div className="dialog-back" onMouseDown={backdrop}>
      <div className="dialog import-todo" role="dialog" aria-label="Import from Microsoft To Do">
        <h2>Import from Microsoft To Do</h2>
        <div className="dialog-body">{body}</div>
        <div className="dialog-buttons">{buttons}</div>
      </div>
    </div>
  );
}
