// The sync status at the sidebar's foot: a button showing how sync stands,
// which opens the sync panel. It loads the sync info at start, every 30 s
// and on every "synced" event; a failed load keeps the last info.
//
// Props:
//   onRemote()  optional; runs when a "synced" event brought changes (the
//               main screen's refresh, when it does not listen itself)
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../../lib/native/api.js';
import { listen } from '../../lib/native/shell.js';
import { useOutsidePress } from '../../lib/useOutsidePress.js';
import { syncButton } from './status.js';
import { SyncPanel } from './SyncPanel.jsx';
import './sync.css';

export const RELOAD_MS = 30000;

export function SyncStatus({ onRemote }) {
  const [info, setInfo] = useState(null);
  const [open, setOpen] = useState(false);
  const box = useRef(null);
  const remote = useRef(onRemote);
  remote.current = onRemote;

  const reload = useCallback(
    () => api.syncInfo().then((i) => setInfo(i), () => {}),
    [],
  );

  useEffect(() => {
    reload();
    const timer = setInterval(reload, RELOAD_MS);
    const off = listen('synced', (n) => {
      reload();
      if (n > 0) remote.current?.();
    });
    return () => {
      clearInterval(timer);
      off();
    };
  }, [reload]);

  // A press anywhere outside the sync status closes the panel.
  const close = useCallback(() => setOpen(false), []);
  useOutsidePress(box, open, close);

  const b = syncButton(info);
  return (
    <div className="sync-status" ref={box}>
      <button type="button" className={b.danger ? 'link sync-btn danger' : 'link sync-btn'}
        title={b.title} onClick={() => setOpen((o) => !o)}>
        {b.icon} {b.label}
      </button>
      {open && <SyncPanel info={info} reload={reload} />}
    </div>
  );
}
