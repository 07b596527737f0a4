// The install box of the settings menu, shown while an update is known.
import { useState } from 'react';
import { errorText } from '../../lib/native/shell.js';
import { installUpdate } from '../../lib/updates.js';
import { notesText } from './summary.js';

export function UpdateBox({ update }) {
  const [installing, setInstalling] = useState(false);
  const [failure, setFailure] = useState(null);

  const install = () => {
    setInstalling(true);
    setFailure(null);
    installUpdate().catch((e) => {
      setInstalling(false);
      setFailure(errorText(e));
    });
  };

  return (
    <div className="menu-update">
      <div>
        Version <b>{update.version}</b> is ready
      </div>
      {update.notes && <div className="muted notes-text">{notesText(update.notes)}</div>}
      <button type="button" className="setting-btn pri" disabled={installing} onClick={install}>
        {installing ? 'Installing the update...' : 'Install and restart'}
      </button>
      {failure && <div className="muted small">The update did not install: {failure}</div>}
    </div>
  );
}
