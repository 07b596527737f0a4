import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { _dispatchForTests, setShell } from '../../lib/native/shell.js';
import { SyncStatus } from './SyncStatus.jsx';

const CODE = 'ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567-ABCD-EFGH-IJKL-MNOP-QRST';
const QR = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><path d="M0 0h1v1z"/></svg>';
const OFF = { enabled: false, running: false, last: null, error: null, files_full: false, code: null, url: null, qr: null };
const ON = { ...OFF, enabled: true, code: CODE, url: 'http://127.0.0.1:1', qr: QR };

// A native side whose sync state the test sets; it records every call.
function fakeNative(start) {
  const n = { info: start, calls: [], copied: [], enable: null };
  n.shell = {
    invoke: async (cmd, args) => {
      n.calls.push([cmd, args]);
      if (cmd === 'sync_info') return n.info;
      if (cmd === 'sync_enable') {
        if (n.enable) throw n.enable;
        n.info = ON;
        return CODE;
      }
      if (cmd === 'sync_disable') {
        n.info = OFF;
        return null;
      }
      if (cmd === 'sync_soon') return null;
      throw `unexpected ${cmd}`;
    },
    emit: async () => null,
    hide: async () => null,
    copy: async (text) => n.copied.push(text),
    version: async () => '1.0.0',
  };
  setShell(n.shell);
  return n;
}

const button = () => document.querySelector('.sync-btn');

beforeEach(() => vi.useRealTimers());
afterEach(() => {
  cleanup();
  setShell(null);
});

describe('sync status and panel', () => {
  it('off, turned on, code and QR shown, copied, turned off', async () => {
    const n = fakeNative(OFF);
    render(<SyncStatus />);
    await waitFor(() => expect(button().textContent).toBe('☁️ Sync is off'));
    fireEvent.click(button());
    fireEvent.click(screen.getByText('Turn on sync'));
    await waitFor(() => expect(button().textContent).toBe('✅ Sync on'));
    expect(n.calls).toContainEqual(['sync_enable', { code: null }]);

    expect(document.querySelector('.code').textContent).toBe(CODE);
    const img = document.querySelector('.sync-panel img');
    expect(img.getAttribute('width')).toBe('200');
    expect(img.getAttribute('height')).toBe('200');
    expect(img.getAttribute('src')).toBe(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(QR)}`);
    expect(document.querySelector('.sync-panel svg')).toBeNull();

    fireEvent.click(screen.getByText('Copy code'));
    expect(n.copied).toEqual([CODE]);
    expect(screen.getByText('Copied')).toBeTruthy();

    fireEvent.click(screen.getByText('Turn off sync on this PC'));
    await waitFor(() => expect(button().textContent).toBe('☁️ Sync is off'));
    expect(n.calls).toContainEqual(['sync_disable', {}]);
  });

  it('Join waits for a code and shows a bad code in the panel', async () => {
    const n = fakeNative(OFF);
    render(<SyncStatus />);
    await waitFor(() => expect(n.calls.length).toBeGreaterThan(0));
    fireEvent.click(button());
    const join = screen.getByText('Join');
    const field = screen.getByPlaceholderText('Sync code');
    expect(join.disabled).toBe(true);
    fireEvent.change(field, { target: { value: '   ' } });
    expect(join.disabled).toBe(true);
    n.enable = 'That sync code is not valid';
    fireEvent.change(field, { target: { value: ' nonsense ' } });
    expect(join.disabled).toBe(false);
    fireEvent.click(join);
    await screen.findByText('That sync code is not valid');
    expect(n.calls).toContainEqual(['sync_enable', { code: ' nonsense ' }]);
    expect(field.value).toBe(' nonsense ');
    expect(document.querySelector('.sync-panel')).toBeTruthy();
  });

  it('follows the sync info: running, problem, synced, attachment space', async () => {
    const n = fakeNative({ ...ON, running: true });
    render(<SyncStatus />);
    await waitFor(() => expect(button().textContent).toBe('✅ Syncing...'));
    fireEvent.click(button());
    expect(screen.getByText('Sync now').disabled).toBe(true);

    n.info = { ...ON, error: 'Could not reach the relay', files_full: true };
    act(() => _dispatchForTests('synced', 0));
    await waitFor(() => expect(button().textContent).toBe('⚠️ Sync problem'));
    expect(button().title).toBe('Could not reach the relay');
    expect(button().className).toBe('link sync-btn danger');
    expect(document.querySelector('.sync-panel').textContent).toContain('Could not reach the relay');
    expect(screen.getByText(/Attachment space is full \(100 MB\)/)).toBeTruthy();
    expect(screen.getByText('Sync now').disabled).toBe(false);

    n.info = { ...ON, last: new Date().toISOString() };
    act(() => _dispatchForTests('synced', 0));
    await waitFor(() => expect(button().textContent).toMatch(/^✅ Synced \d/));
    expect(button().title).toBe('');
  });

  it('a "synced" event above 0 also refreshes the screen; 0 only reloads the info', async () => {
    const n = fakeNative(ON);
    const onRemote = vi.fn();
    render(<SyncStatus onRemote={onRemote} />);
    await waitFor(() => expect(n.calls.length).toBe(1));
    act(() => _dispatchForTests('synced', 0));
    await waitFor(() => expect(n.calls.length).toBe(2));
    expect(onRemote).not.toHaveBeenCalled();
    act(() => _dispatchForTests('synced', 3));
    await waitFor(() => expect(n.calls.length).toBe(3));
    expect(onRemote).toHaveBeenCalledTimes(1);
  });

  it('a press outside closes the panel; a failed load keeps the last info', async () => {
    const n = fakeNative(ON);
    render(<div><SyncStatus /><p>elsewhere</p></div>);
    await waitFor(() => expect(button().textContent).toBe('✅ Sync on'));
    fireEvent.click(button());
    expect(document.querySelector('.sync-panel')).toBeTruthy();
    fireEvent.mouseDown(screen.getByText('elsewhere'));
    expect(document.querySelector('.sync-panel')).toBeNull();
    n.shell.invoke = async () => {
      throw 'database is locked';
    };
    act(() => _dispatchForTests('synced', 0));
    await new Promise((r) => setTimeout(r, 20));
    expect(button().textContent).toBe('✅ Sync on');
  });
});
