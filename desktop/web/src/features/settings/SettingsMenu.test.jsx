import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setShell } from '../../lib/native/shell.js';
import { setKnownUpdate, startUpdateChecks } from '../../lib/updates.js';
import { UpdateDot } from '../../components/UpdateDot.jsx';
import { SettingsMenu } from './SettingsMenu.jsx';

// A native side answering the menu's commands; `answers` overrides them.
function fakeNative(answers = {}) {
  const n = { calls: [], claude: false };
  const table = {
    sync_info: () => ({ enabled: true, running: false, last: null, error: null }),
    db_path: () => '/home/me/.local/share/com.vexum.kiv/kiv.db',
    update_check: () => null,
    claude_connected: () => n.claude,
    claude_connect: () => {
      n.claude = true;
      return null;
    },
    ...answers,
  };
  setShell({
    invoke: async (cmd, args) => {
      n.calls.push([cmd, args]);
      if (!table[cmd]) throw `unexpected ${cmd}`;
      return table[cmd](args);
    },
    emit: async () => null,
    hide: async () => null,
    copy: async () => null,
    version: async () => '1.2.3',
  });
  return n;
}

function renderMenu(extra = {}) {
  const props = {
    onClose: vi.fn(), openImport: vi.fn(), openGuide: vi.fn(), toast: vi.fn(), fail: vi.fn(), ...extra,
  };
  render(<SettingsMenu {...props} />);
  return props;
}

const row = (label) => screen.getByText(label).closest('.menu-info');

beforeEach(() => {
  localStorage.clear();
  setKnownUpdate(null);
});
afterEach(() => {
  cleanup();
  setShell(null);
  document.documentElement.style.removeProperty('--fs-user');
  vi.useRealTimers();
});

describe('settings menu', () => {
  it('shows the version, the sync summary and the data file', async () => {
    fakeNative();
    renderMenu();
    await waitFor(() => expect(row('Version').textContent).toBe('Version1.2.3'));
    await waitFor(() => expect(row('Sync').textContent).toBe('Syncon'));
    await waitFor(() => expect(row('Data').textContent).toBe('Datakiv.db'));
    expect(row('Data').querySelector('[title]').title).toBe('/home/me/.local/share/com.vexum.kiv/kiv.db');
  });

  it('failing sync info and data path leave the value empty and the row away', async () => {
    const n = fakeNative({
      sync_info: () => { throw 'busy'; },
      db_path: () => { throw 'busy'; },
    });
    renderMenu();
    await waitFor(() => expect(n.calls.length).toBe(2));
    expect(row('Sync').textContent).toBe('Sync');
    expect(screen.queryByText('Data')).toBeNull();
  });

  it('text size: seven steps up stop at 160%, reset to 100%', async () => {
    fakeNative();
    renderMenu();
    const bigger = screen.getByLabelText('Bigger text');
    for (let i = 0; i < 7; i++) fireEvent.click(bigger);
    expect(screen.getByTitle('Back to normal').textContent).toBe('160%');
    expect(bigger.disabled).toBe(true);
    expect(localStorage.getItem('orvane.textScale')).toBe('1.6');
    expect(document.documentElement.style.getPropertyValue('--fs-user')).toBe('1.6');
    fireEvent.click(screen.getByTitle('Back to normal'));
    expect(screen.getByTitle('Back to normal').textContent).toBe('100%');
    for (let i = 0; i < 3; i++) fireEvent.click(screen.getByLabelText('Smaller text'));
    expect(screen.getByTitle('Back to normal').textContent).toBe('80%');
    expect(screen.getByLabelText('Smaller text').disabled).toBe(true);
  });

  it('open-at choice is stored and marked', () => {
    fakeNative();
    renderMenu();
    expect(screen.getByText('Home').className).toBe('on');
    fireEvent.click(screen.getByText('Where I left off'));
    expect(localStorage.getItem('orvane.openAt')).toBe('last');
    expect(screen.getByText('Where I left off').className).toBe('on');
    expect(screen.getByText('Home').className).toBe('');
  });

  it('check for updates: nothing new, then offline', async () => {
    let fail = false;
    fakeNative({ update_check: () => { if (fail) throw 'Could not resolve host'; return null; } });
    renderMenu();
    fireEvent.click(screen.getByText('Check for updates'));
    await screen.findByText('This is the latest version.');
    fail = true;
    fireEvent.click(screen.getByText('This is the latest version.'));
    await screen.findByText('Could not check (offline?): Could not resolve host');
  });

  it('a found update replaces the check button with the install box; a failed install says why', async () => {
    fakeNative({
      update_check: () => ({ version: '2.0.0', notes: 'Faster sync\n  and fewer clicks\nBugs fixed' }),
      update_install: () => { throw 'signature does not match'; },
    });
    renderMenu();
    fireEvent.click(screen.getByText('Check for updates'));
    await screen.findByText('Install and restart');
    const box = document.querySelector('.menu-update');
    expect(box.querySelector('b').textContent).toBe('2.0.0');
    expect(box.textContent).toContain('Version 2.0.0 is ready');
    expect(box.querySelector('.notes-text').textContent).toBe('Faster sync and fewer clicks\nBugs fixed');
    expect(screen.queryByText('Check for updates')).toBeNull();
    fireEvent.click(screen.getByText('Install and restart'));
    await screen.findByText('The update did not install: signature does not match');
    expect(screen.getByText('Install and restart').disabled).toBe(false);
  });

  it('a build updated through its package says so in the check button and offers no install, no dot', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    setKnownUpdate({ version: '2.0.0', notes: null }); // an earlier check's
    const n = fakeNative({ update_check: () => ({ package: true }) });
    const stop = startUpdateChecks();
    render(<UpdateDot />);
    await act(async () => vi.advanceTimersByTime(8000));
    await waitFor(() => expect(document.querySelector('.update-dot')).toBeNull());
    renderMenu();
    expect(document.querySelector('.menu-update')).toBeNull();
    fireEvent.click(screen.getByText('Check for updates'));
    await screen.findByText('This build installs updates through its package.');
    expect(document.querySelector('.menu-update')).toBeNull();
    expect(screen.queryByText('Install and restart')).toBeNull();
    expect(screen.queryByText(/is ready/)).toBeNull();
    expect(document.querySelector('.update-dot')).toBeNull();
    expect(n.calls.filter(([cmd]) => cmd === 'update_check')).toHaveLength(2);
    stop();
  });

  it('"Get test versions" checks at once with test true and the dot appears', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const n = fakeNative({ update_check: ({ test }) => (test ? { version: '2.1.0-beta', notes: null } : null) });
    const stop = startUpdateChecks();
    render(<UpdateDot />);
    renderMenu();
    expect(document.querySelector('.update-dot')).toBeNull();
    fireEvent.click(screen.getByLabelText('Get test versions'));
    expect(localStorage.getItem('orvane.updates.test')).toBe('1');
    await waitFor(() => expect(document.querySelector('.update-dot')).toBeTruthy());
    expect(n.calls).toContainEqual(['update_check', { test: true }]);
    expect(document.querySelector('.update-dot').title)
      .toBe('Version 2.1.0-beta is ready: open Settings to install it');
    stop();
  });

  it('background checks: 8 s after start, then every 4 hours; failures are silent', async () => {
    vi.useFakeTimers();
    let answer = () => { throw 'offline'; };
    const n = fakeNative({ update_check: () => answer() });
    const stop = startUpdateChecks();
    await act(async () => vi.advanceTimersByTime(7999));
    expect(n.calls.length).toBe(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(n.calls).toEqual([['update_check', { test: false }]]);
    answer = () => ({ version: '3.0.0', notes: null });
    await act(async () => vi.advanceTimersByTime(4 * 3600 * 1000));
    expect(n.calls.length).toBe(2);
    stop();
    vi.useRealTimers();
    render(<UpdateDot />);
    expect(document.querySelector('.update-dot').title).toMatch(/^Version 3.0.0 is ready/);
  });

  it('the gear\'s dot ends the background checks with it; a stop called again leaves later checks running', async () => {
    vi.useFakeTimers();
    const n = fakeNative();
    const { unmount } = render(<UpdateDot />);
    const dots = startUpdateChecks(); // the running checks: the dot's
    unmount();
    await act(async () => vi.advanceTimersByTime(8000));
    expect(n.calls).toEqual([]);
    const stop = startUpdateChecks();
    dots();
    await act(async () => vi.advanceTimersByTime(8000));
    expect(n.calls).toEqual([['update_check', { test: false }]]);
    stop();
  });

  it('connecting Claude twice: the second toast begins "Already connected. "', async () => {
    const n = fakeNative();
    const first = renderMenu();
    fireEvent.click(screen.getByText('Connect to Claude...'));
    expect(first.onClose).toHaveBeenCalled();
    await waitFor(() => expect(first.toast).toHaveBeenCalled());
    expect(first.toast.mock.calls[0][0].text).toBe(
      'Connected. Restart the Claude app, then ask it things like "What\'s on my Today list?"');
    cleanup();
    const second = renderMenu();
    fireEvent.click(screen.getByText('Connect to Claude...'));
    await waitFor(() => expect(second.toast).toHaveBeenCalled());
    expect(second.toast.mock.calls[0][0].text.startsWith('Already connected. ')).toBe(true);
    expect(n.calls.filter(([c]) => c === 'claude_connect').length).toBe(1);
  });

  it('a failed Claude connection goes to the error banner', async () => {
    fakeNative({ claude_connect: () => { throw "Can't find where Claude keeps its settings"; } });
    const p = renderMenu();
    fireEvent.click(screen.getByText('Connect to Claude...'));
    await waitFor(() => expect(p.fail).toHaveBeenCalledWith("Can't find where Claude keeps its settings"));
    expect(p.toast).not.toHaveBeenCalled();
  });

  it('import and guide close the menu and open their dialogs; Escape and the layer close it', () => {
    fakeNative();
    const p = renderMenu();
    fireEvent.click(screen.getByText('Import from Microsoft To Do...'));
    expect(p.onClose).toHaveBeenCalledTimes(1);
    expect(p.openImport).toHaveBeenCalled();
    fireEvent.click(screen.getByText('How KIV works...'));
    expect(p.openGuide).toHaveBeenCalled();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(p.onClose).toHaveBeenCalledTimes(3);
    fireEvent.mouseDown(document.querySelector('.menu-back'));
    expect(p.onClose).toHaveBeenCalledTimes(4);
  });
});
