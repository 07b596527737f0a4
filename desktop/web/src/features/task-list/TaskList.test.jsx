import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { records } from '../../test/fakeNative.js';
import { TaskList } from './TaskList.jsx';

afterEach(cleanup);

const row = records.views.inbox[0];
const noop = () => {};
const list = (props) => (
  <TaskList rows={[]} completed={[]} today={records.today} selected={null} editor={() => null}
    reveal={null} doneMode="toggle" showCompleted={false} onToggleCompleted={noop} hide={{}} empty="Nothing here."
    onSelect={noop} onComplete={noop} onReopen={noop} onStar={noop} onToday={noop} onMenu={noop} onInto={noop}
    {...props} />
);
const shown = () => document.querySelectorAll('[data-task]').length;

describe('task list', () => {
  it('mounts a long list in slices: the first rows at once, all of them frames later', async () => {
    const rows = Array.from({ length: 300 }, (_, i) => ({ ...row, id: `t${i}`, title: `Task ${i}` }));
    render(list({ rows }));
    expect(shown()).toBe(120);
    await waitFor(() => expect(shown()).toBe(300), { timeout: 15000 });
  }, 20000);

  it('with only completed rows hidden, shows the empty content and "Show completed (n)"', () => {
    const done = { ...row, status: 'done', completed_at: `${records.today}T09:00:00Z` };
    const toggle = vi.fn();
    render(list({ completed: [done, { ...done, id: 'd2' }], onToggleCompleted: toggle }));
    expect(screen.getByText('Nothing here.')).toBeTruthy();
    fireEvent.click(screen.getByText('Show completed (2)'));
    expect(toggle).toHaveBeenCalled();
  });

  it('the Logbook always shows its rows under "Completed", without a toggle', () => {
    const done = { ...row, status: 'done', completed_at: `${records.today}T09:00:00Z` };
    render(list({ completed: [done], doneMode: 'always' }));
    expect(document.querySelector('.group-head').textContent).toBe('Completed 1');
    expect(screen.queryByText(/completed/i, { selector: 'button' })).toBeNull();
  });

  it('titles the check of a repeating task "Complete this time" and reopens a done row at once', () => {
    const reopen = vi.fn();
    const done = { ...row, id: 'd', status: 'done' };
    render(list({ rows: [{ ...row, repeats: 'every day' }, done], showCompleted: true, onReopen: reopen }));
    const checks = document.querySelectorAll('.check');
    expect(checks[0].title).toBe('Complete this time');
    expect(checks[1].title).toBe('Reopen');
    fireEvent.click(checks[1]);
    expect(reopen).toHaveBeenCalledWith(done);
  });
});
