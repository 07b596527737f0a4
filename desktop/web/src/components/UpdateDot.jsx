// The update dot on the sidebar's gear button: shown while an update is
// known. The gear button showing it the first time starts the page's
// background update checks; they end with it (the sidebar stays for the
// page's life), so that no check runs for a page that is gone.
import { useEffect } from 'react';
import { startUpdateChecks, useKnownUpdate } from '../lib/updates.js';

export function UpdateDot() {
  const update = useKnownUpdate();
  useEffect(() => startUpdateChecks(), []);
  if (!update) return null;
  return (
    <span className="update-dot"
      title={`Version ${update.version} is ready: open Settings to install it`} />
  );
}
