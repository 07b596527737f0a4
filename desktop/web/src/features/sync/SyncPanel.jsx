// The sync panel (class "sync-panel"): turn sync on with a new key or join
// with another device's code, or, when on, show this device's code and QR
// code, sync now, or turn sync off.
//
// Props:
//   info      the SyncInfo record, or null until loaded
//   reload()  reloads the sync info; resolves when done
import { useEffect, useRef, useState } from 'react';
import { api } from '../../lib/native/api.js';
import { copyText, errorText } from '../../lib/native/shell.js';
import { qrSource } from './status.js';

export const COPIED_MS = 1500;

export function SyncPanel({ info, reload }) {
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef(null);

  useEffect(() => () => clearTimeout(copiedTimer.current), []);

  // One operation of the panel: busy while it runs, the sync info reloaded
  // after it, its failure shown in the panel.
  const operate = async (op) => {
    setBusy(true);
    setError(null);
    try {
      await op();
      await reload();
    } catch (e) {
      await reload();
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const copy = () => {
    copyText(info?.code ?? '').catch(() => {});
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  // A click selects the whole code.
  const selectAll = (e) => {
    const range = document.createRange();
    range.selectNodeContents(e.currentTarget);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  };

  const panelError = error && <p className="sync-error small">{error}</p>;

  if (!info?.enabled) {
    return (
      <div className="sync-panel">
        <p>
          Keep Orvane the same on this PC, your iPhone and your Mac. Everything is encrypted before
          it leaves this PC.
        </p>
        <button type="button" className="primary" disabled={busy}
          onClick={() => operate(() => api.syncEnable(null))}>
          Turn on sync
        </button>
        <p className="muted small">Already syncing on another device? Paste its sync code:</p>
        <div className="sync-join">
          <input type="text" placeholder="Sync code" value={code} spellCheck={false}
            onChange={(e) => setCode(e.target.value)} />
          <button type="button" disabled={busy || code.trim() === ''}
            onClick={() => operate(() => api.syncEnable(code))}>
            Join
          </button>
        </div>
        {panelError}
      </div>
    );
  }

  return (
    <div className="sync-panel">
      <p className="muted small">To add your iPhone: open Orvane there and scan this.</p>
      {info.qr && (
        <div className="qr">
          <img src={qrSource(info.qr)} width={200} height={200} alt="Sync QR code" />
        </div>
      )}
      <p className="muted small">Or type this code (Mac):</p>
      <div className="code" onClick={selectAll}>{info.code ?? ''}</div>
      <div className="sync-actions">
        <button type="button" onClick={copy}>{copied ? 'Copied' : 'Copy code'}</button>
        <button type="button" disabled={busy || info.running} onClick={() => operate(() => api.syncSoon())}>
          Sync now
        </button>
      </div>
      {info.error && <p className="sync-error small">{info.error}</p>}
      {info.files_full && (
        <p className="muted small">
          Attachment space is full (100 MB). Tasks still sync; new attachments stay on the device
          you added them on.
        </p>
      )}
      <p className="muted small">
        Keep the code private: anyone with it can see your tasks. It syncs every minute and right
        after each change.
      </p>
      <button type="button" className="link danger" disabled={busy}
        onClick={() => operate(() => api.syncDisable())}>
        Turn off sync on this PC
      </button>
      {panelError}
    </div>
  );
}
