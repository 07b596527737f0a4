// The main window's screen. For now: the brand and the Inbox count, kept up
// to date on "captured" and "synced" events, and the Today badge.
import { useEffect, useState } from 'react';
import { api } from '../../lib/api.js';
import { sendBadge } from '../../lib/badge.js';
import { listen } from '../../lib/shell.js';

export function MainScreen() {
  const [sidebar, setSidebar] = useState(null);
  const [error, setError] = useState(null);

  useEffect(() => {
    const refresh = () =>
      api
        .sidebar()
        .then((s) => {
          setSidebar(s);
          setError(null);
          if (s && s.counts && typeof s.counts.today === 'number') sendBadge(s.counts.today);
        })
        .catch((e) => setError(String(e)));
    refresh();
    const offCaptured = listen('captured', refresh);
    const offSynced = listen('synced', (n) => {
      if (n > 0) refresh();
    });
    return () => {
      offCaptured();
      offSynced();
    };
  }, []);

  const inbox = sidebar?.counts?.inbox;
  return (
    <div className="app-start">
      <h1 className="brand">Orvane</h1>
      {typeof inbox === 'number' && <p className="inbox-count">Inbox: {inbox}</p>}
      {error && <div className="error">{error}</div>}
    </div>
  );
}
