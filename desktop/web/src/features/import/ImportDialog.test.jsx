import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { _dispatchForTests, setShell } from '../../lib/native/shell.js';
import { ImportDialog, SIGN_IN_TEXT } from './ImportDialog.jsx';

const PREVIEWS = [
  { name: 'Tasks', open: 4, done: 2, rule: { as: 'inbox' } },
  { name: 'Work Stuff', open: 3, done: 0, rule: { as: 'area', name: null, someday: false } },
  { name: 'Calls', open: 2, done: 1, rule: { as: 'context', name: '@phone' } },
];
const RESULT = {
  lists: 3, tasks_open: 9, tasks_done: 3, repeating: 1, completions: 0, projects: 0,
  skipped_existing: 0, warnings: [],
};

// A native side whose mstodo_connect the test settles by hand.
function fakeNative({ importAnswer = () => RESULT } = {}) {
  const n = { calls: [] };
  n.connected = new Promise((resolve, reject) => {
    n.resolve = resolve;
    n.reject = reject;
  });
  setShell({
    invoke: async (cmd, args) => {
      n.calls.push([cmd, args]);
      if (cmd === 'mstodo_connect') return n.connected;
      if (cmd === 'mstodo_import') return importAnswer(args);
      throw `unexpected ${cmd}`;
    },
    emit: async () => null,
    hide: async () => null,
  });
  return n;
}

// The main screen's act, as far as the dialog relies on it: runs the change
// and then reads the options' say text.
function fakeAct(changed = true) {
  const seen = [];
  const fn = vi.fn(async (change, opts) => {
    await change();
    seen.push({ ...opts });
    return changed;
  });
  fn.seen = seen;
  return fn;
}

afterEach(() => {
  cleanup();
  setShell(null);
});

describe('import dialog', () => {
  it('signs in with progress texts, offers each list, imports through act', async () => {
    const n = fakeNative();
    const onClose = vi.fn();
    const act1 = fakeAct();
    render(<ImportDialog onClose={onClose} act={act1} />);
    expect(screen.getByText(SIGN_IN_TEXT)).toBeTruthy();
    expect(n.calls).toEqual([['mstodo_connect', {}]]);
    act(() => _dispatchForTests('mstodo-progress', 'Signed in. Reading your lists...'));
    expect(screen.getByText('Signed in. Reading your lists...')).toBeTruthy();
    act(() => _dispatchForTests('mstodo-progress', 'Reading list 1 of 3: Tasks'));
    expect(screen.getByText('Reading list 1 of 3: Tasks')).toBeTruthy();

    await act(async () => n.resolve(PREVIEWS));
    const rows = [...document.querySelectorAll('.import-row')];
    expect(rows.map((r) => r.querySelector('.import-name').textContent))
      .toEqual(['Tasks 4 open, 2 done', 'Work Stuff 3 open', 'Calls 2 open, 1 done']);
    expect(rows.map((r) => r.querySelector('select').value)).toEqual(['inbox', 'area', 'context']);
    const labels = [...rows[1].querySelectorAll('option')].map((o) => o.textContent);
    expect(labels).toEqual([
      'Next Actions, in area "Work Stuff"', 'Someday/Maybe, in area "Work Stuff"', 'Inbox',
      'Waiting For', 'Next Actions, context @work-stuff', 'Projects (each task becomes a project)',
      'Leave out',
    ]);
    expect(rows[2].querySelectorAll('option')[4].textContent).toBe('Next Actions, context @phone');
    expect(screen.getByText('Import 9 open tasks')).toBeTruthy();

    fireEvent.change(rows[0].querySelector('select'), { target: { value: 'skip' } });
    fireEvent.change(rows[1].querySelector('select'), { target: { value: 'someday' } });
    fireEvent.click(screen.getByText('Import 5 open tasks'));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(n.calls[1]).toEqual(['mstodo_import', { rules: {
      Tasks: { as: 'skip' },
      'Work Stuff': { as: 'area', someday: true },
      Calls: { as: 'context', name: '@phone' },
    } }]);
    expect(act1.seen).toEqual([{ say: 'Imported 9 open tasks, 1 repeating, 0 projects' }]);
  });

  it('every list left out: "Import 0 open tasks" still sends the rules', async () => {
    const n = fakeNative();
    render(<ImportDialog onClose={() => {}} act={fakeAct()} />);
    await act(async () => n.resolve(PREVIEWS.slice(0, 1)));
    fireEvent.change(document.querySelector('.import-row select'), { target: { value: 'skip' } });
    fireEvent.click(screen.getByText('Import 0 open tasks'));
    await waitFor(() => expect(n.calls[1]).toEqual(['mstodo_import', { rules: { Tasks: { as: 'skip' } } }]));
  });

  it('while importing both buttons are off and the backdrop does not close', async () => {
    let finish;
    const n = fakeNative({ importAnswer: () => new Promise((r) => { finish = r; }) });
    const onClose = vi.fn();
    render(<ImportDialog onClose={onClose} act={fakeAct()} />);
    await act(async () => n.resolve(PREVIEWS));
    fireEvent.click(screen.getByText('Import 9 open tasks'));
    await screen.findByText('Importing...');
    expect(screen.getByText('Importing...').disabled).toBe(true);
    expect(screen.getByText('Cancel').disabled).toBe(true);
    fireEvent.mouseDown(document.querySelector('.dialog-back'));
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => finish({ ...RESULT, skipped_existing: 4 }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
  });

  it('an import that changed nothing still reports, without Undo', async () => {
    const n = fakeNative({ importAnswer: () => ({ ...RESULT, tasks_open: 0, repeating: 0, skipped_existing: 9 }) });
    const toast = vi.fn();
    render(<ImportDialog onClose={() => {}} act={fakeAct(false)} toast={toast} />);
    await act(async () => n.resolve(PREVIEWS));
    fireEvent.click(screen.getByText('Import 9 open tasks'));
    await waitFor(() => expect(toast).toHaveBeenCalledWith({
      text: 'Imported 0 open tasks, 0 repeating, 0 projects (9 already here)', say: true,
    }));
  });

  it.each([
    ['sign-in', 'Microsoft sign-in did not complete: access_denied', true],
    ['import', 'Nothing to import: sign in again.', false],
  ])('a failed %s shows its text and Close', async (_what, text, atSignIn) => {
    const n = fakeNative({ importAnswer: () => { throw text; } });
    const onClose = vi.fn();
    render(<ImportDialog onClose={onClose} act={fakeAct(false)} />);
    if (atSignIn) {
      await act(async () => n.reject(text));
    } else {
      await act(async () => n.resolve(PREVIEWS));
      fireEvent.click(screen.getByText('Import 9 open tasks'));
    }
    await screen.findByText(text);
    expect(document.querySelector('.error-text').textContent).toBe(text);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText('Close'));
    expect(onClose).toHaveBeenCalled();
  });

  it('cancel during sign-in closes; a late answer is dropped', async () => {
    const n = fakeNative();
    const onClose = vi.fn();
    const { unmount } = render(<ImportDialog onClose={onClose} act={fakeAct()} />);
    fireEvent.click(screen.getByText('Cancel'));
    expect(onClose).toHaveBeenCalled();
    unmount();
    await act(async () => n.resolve(PREVIEWS));
    act(() => _dispatchForTests('mstodo-progress', 'late'));
    expect(document.querySelector('.import-row')).toBeNull();
  });

  it('a press on the backdrop itself closes; one inside the dialog does not', () => {
    fakeNative();
    const onClose = vi.fn();
    render(<ImportDialog onClose={onClose} act={fakeAct()} />);
    fireEvent.mouseDown(document.querySelector('.dialog'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(document.querySelector('.dialog-back'));
    expect(onClose).toHaveBeenCalled();
  });
});
