import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act as flush, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { TaskEditor } from './TaskEditor.jsx';
import { StepsCard } from './StepsCard.jsx';

afterEach(cleanup);
beforeEach(() => localStorage.clear());

const TODAY = '2024-05-13';

function row(extra = {}) {
  return {
    id: 't1', title: 'Write report', list: 'next', status: 'open', area_id: null, area: null,
    project_id: null, project: null, due: null, defer_until: null, my_day: null, waiting_for: null,
    important: false, repeats: null, contexts: [], has_notes: false, steps_total: 0, steps_done: 0,
    completed_at: null, created_at: '2024-05-01T10:00:00Z', ...extra,
  };
}

function detail(extra = {}, rowExtra = {}) {
  return {
    row: row(rowExtra), notes: '', reminder_at: null, recurrence: null, context_ids: [], steps: [],
    history: [], history_total: 0, created_at: '2024-05-01T10:00:00Z', attachments: [], ...extra,
  };
}

const SIDE = {
  today: TODAY,
  projects: [{ id: 'p1', name: 'Garden', area_id: 'a1', status: 'active', icon: '🌱' }],
  areas: [{ id: 'a1', name: 'Home', icon: '🏠' }, { id: 'a2', name: 'Work', icon: '💼' }],
  contexts: [{ id: 'c1', name: '@phone', icon: '📞' }],
};

function fakeApi(d) {
  const api = {};
  for (const m of ['updateTask', 'complete', 'reopen', 'deleteTask', 'addStep', 'updateStep',
    'deleteStep', 'reorderSteps', 'stepToTask', 'addAttachments', 'addAttachmentBytes',
    'removeAttachment', 'openAttachment', 'setContext', 'createContext', 'updateProject']) {
    api[m] = vi.fn(() => Promise.resolve(null));
  }
  api.task = vi.fn(() => Promise.resolve(d));
  return api;
}

async function editor(d, props = {}) {
  const api = fakeApi(d);
  const act = vi.fn(async (change) => {
    await change();
    return true;
  });
  const utils = render(
    <TaskEditor id="t1" refreshKey={0} side={SIDE} act={act} api={api} openFiles={vi.fn()}
      makeProject={vi.fn()} close={vi.fn()} onDeleted={vi.fn()} onError={vi.fn()} {...props} />,
  );
  await waitFor(() => expect(utils.container.querySelector('.detail-title')).not.toBe(null));
  return { api, act, ...utils };
}

describe('task editor', () => {
  it('renaming saves the trimmed title; the same title or spaces send nothing', async () => {
    const { api, container } = await editor(detail());
    const title = container.querySelector('.detail-title');
    for (const text of ['Write report', '   ']) {
      fireEvent.focus(title);
      fireEvent.change(title, { target: { value: text } });
      fireEvent.blur(title);
    }
    expect(api.updateTask).not.toHaveBeenCalled();
    fireEvent.change(title, { target: { value: '  Write the report ' } });
    fireEvent.blur(title);
    await waitFor(() => expect(api.updateTask).toHaveBeenCalledWith('t1', { title: 'Write the report' }));
  });

  it('a rejected title gives way to the loaded one: spaces at once, a failed save at the next load', async () => {
    const { api, container, rerender } = await editor(detail());
    const title = container.querySelector('.detail-title');
    title.focus();
    fireEvent.change(title, { target: { value: '   ' } });
    flush(() => title.blur());
    expect(title.value).toBe('Write report');

    // The save fails: nothing reloads, and the typed text stays until the
    // next load, which brings the stored title back.
    const failing = vi.fn(async () => false);
    rerender(<TaskEditor id="t1" refreshKey={0} side={SIDE} act={failing} api={api} openFiles={vi.fn()}
      makeProject={vi.fn()} close={vi.fn()} onDeleted={vi.fn()} />);
    title.focus();
    fireEvent.change(title, { target: { value: 'Rejected' } });
    flush(() => title.blur());
    expect(failing).toHaveBeenCalledTimes(1);
    expect(title.value).toBe('Rejected');
    api.task.mockResolvedValue(detail()); // every load answers a record of its own
    rerender(<TaskEditor id="t1" refreshKey={1} side={SIDE} act={failing} api={api} openFiles={vi.fn()}
      makeProject={vi.fn()} close={vi.fn()} onDeleted={vi.fn()} />);
    await waitFor(() => expect(title.value).toBe('Write report'));
  });

  it('Escape in the title puts the title back and never reaches the page', async () => {
    const outer = vi.fn();
    window.addEventListener('keydown', outer);
    const { api, container } = await editor(detail());
    const title = container.querySelector('.detail-title');
    title.focus();
    fireEvent.change(title, { target: { value: 'Oops' } });
    fireEvent.keyDown(title, { key: 'Escape' });
    expect(title.value).toBe('Write report');
    expect(outer).not.toHaveBeenCalled();
    window.removeEventListener('keydown', outer);
    // then it leaves the field, which saves nothing
    await waitFor(() => expect(document.activeElement).not.toBe(title));
    expect(api.updateTask).not.toHaveBeenCalled();
  });

  it('a refresh keeps the notes being typed; leaving the field saves them', async () => {
    const d = detail({ notes: 'old' });
    const { api, container, rerender, act } = await editor(d);
    const notes = container.querySelector('.notes-inline');
    notes.focus();
    fireEvent.change(notes, { target: { value: 'typed' } });
    api.task.mockResolvedValue(detail({ notes: 'from sync' }));
    rerender(<TaskEditor id="t1" refreshKey={1} side={SIDE} act={act} api={api} openFiles={vi.fn()}
      makeProject={vi.fn()} close={vi.fn()} onDeleted={vi.fn()} />);
    await waitFor(() => expect(api.task).toHaveBeenCalledTimes(2));
    expect(notes.value).toBe('typed');
    fireEvent.blur(notes);
    await waitFor(() => expect(api.updateTask).toHaveBeenCalledWith('t1', { notes: 'typed' }));
  });

  it('going away with typing not yet left saves what differs, unless the task is gone', async () => {
    const d = detail({ notes: 'old', steps: [{ id: 's1', title: 'Socks', done: false, created_at: '' }] });
    // Closed while the fields were typed in, before any of them was left.
    const { api, container, unmount } = await editor(d);
    fireEvent.change(container.querySelector('.detail-title'), { target: { value: 'Write the report' } });
    fireEvent.change(container.querySelector('.notes-inline'), { target: { value: 'typed' } });
    fireEvent.change(container.querySelector('.step[data-step] .step-title'), { target: { value: 'Socks and shoes' } });
    fireEvent.change(container.querySelector('.step.add .step-title'), { target: { value: 'Charger' } });
    unmount();
    await waitFor(() => expect(api.addStep).toHaveBeenCalledWith('t1', 'Charger'));
    expect(api.updateTask.mock.calls).toEqual(expect.arrayContaining([
      ['t1', { title: 'Write the report' }], ['t1', { notes: 'typed' }]]));
    expect(api.updateStep).toHaveBeenCalledWith('s1', 'Socks and shoes');

    // The task deleted elsewhere: the next load fails and nothing is sent.
    cleanup();
    const gone = await editor(d);
    fireEvent.change(gone.container.querySelector('.notes-inline'), { target: { value: 'typed' } });
    gone.api.task.mockRejectedValue('Query returned no rows');
    const close = vi.fn(() => gone.unmount());
    gone.rerender(<TaskEditor id="t1" refreshKey={1} side={SIDE} act={gone.act} api={gone.api} openFiles={vi.fn()}
      makeProject={vi.fn()} close={close} onDeleted={vi.fn()} />);
    await waitFor(() => expect(close).toHaveBeenCalled());
    expect(gone.act).not.toHaveBeenCalled();
  });

  it('a task of an active project shows and moves the project\'s area', async () => {
    const { api, getByTitle } = await editor(detail({}, { project_id: 'p1', area_id: 'a1' }));
    const area = getByTitle('The area of the project "Garden": changing it moves the whole project');
    expect(area.value).toBe('a1');
    fireEvent.change(area, { target: { value: 'a2' } });
    await waitFor(() => expect(api.updateProject).toHaveBeenCalledWith('p1', { area_id: 'a2' }));
    fireEvent.change(area, { target: { value: '' } });
    await waitFor(() => expect(api.updateProject).toHaveBeenCalledWith('p1', { area_id: null }));
  });

  it('a task of a finished project has its area disabled; No project sends ""', async () => {
    const { api, getByTitle } = await editor(detail({}, { project_id: 'gone' }));
    expect(getByTitle('Area').disabled).toBe(true);
    fireEvent.change(getByTitle('Project'), { target: { value: '' } });
    await waitFor(() => expect(api.updateTask).toHaveBeenCalledWith('t1', { project_id: '' }));
  });

  it('more choices show empty start, reminder and repeat; a set reminder stays when closed', async () => {
    const { container, getByText, unmount } = await editor(detail());
    expect(container.querySelector('.more-arrow').title).toBe('More: start date, reminder, repeat, contexts, file');
    fireEvent.click(container.querySelector('.more-arrow'));
    expect(getByText(/Start later/)).toBeTruthy();
    expect(getByText(/Remind me/)).toBeTruthy();
    expect(getByText('↻ Repeat')).toBeTruthy();
    expect(getByText('📎 Add file')).toBeTruthy();
    unmount();
    const again = await editor(detail({ reminder_at: '2024-05-14T18:30' }));
    expect(again.container.querySelector('.more-arrow').textContent).toBe('▼');
    expect(again.getByText('🔔 Remind Tomorrow 18:30')).toBeTruthy();
  });

  it('a weekly repeat from a Wednesday due date; the label shows with ↻', async () => {
    const { api, container, getByText, unmount } = await editor(detail({}, { due: '2024-05-15' }));
    fireEvent.click(container.querySelector('.more-arrow'));
    fireEvent.click(getByText('↻ Repeat'));
    fireEvent.change(screen.getByLabelText('Repeat'), { target: { value: 'weekly' } });
    await waitFor(() => expect(api.updateTask).toHaveBeenCalledWith('t1', {
      recurrence: JSON.stringify({ kind: 'weekly', interval: 1, daysOfWeek: ['wednesday'] }),
    }));
    unmount();
    const rule = { kind: 'weekly', interval: 1, daysOfWeek: ['wednesday'] };
    const set = await editor(detail({ recurrence: rule }, { due: '2024-05-15', repeats: 'every week on wed' }));
    expect(set.getByTitle('Repeat').textContent).toBe('↻ Every week on wed');
    fireEvent.click(set.getByTitle('Stop repeating'));
    await waitFor(() => expect(set.api.updateTask).toHaveBeenCalledWith('t1', { recurrence: '' }));
  });

  it('the repeat popover stays open while the rule is made, changed and stopped', async () => {
    // A store behind the editor: every save reloads the task, as act's
    // refresh does.
    let current = detail({}, { due: '2024-05-15' });
    const api = fakeApi(null);
    api.task.mockImplementation(async () => current);
    api.updateTask.mockImplementation(async (id, { recurrence }) => {
      const rule = recurrence ? JSON.parse(recurrence) : null;
      current = detail({ recurrence: rule }, { due: '2024-05-15', repeats: rule ? `every ${rule.kind}` : null });
    });
    function Host() {
      const [key, setKey] = useState(0);
      const act = async (change) => {
        await change();
        setKey((k) => k + 1);
        return true;
      };
      return <TaskEditor id="t1" refreshKey={key} side={SIDE} act={act} api={api} openFiles={vi.fn()}
        makeProject={vi.fn()} close={vi.fn()} onDeleted={vi.fn()} />;
    }
    const { container } = render(<Host />);
    await waitFor(() => expect(container.querySelector('.more-arrow')).not.toBe(null));
    fireEvent.click(container.querySelector('.more-arrow'));
    fireEvent.click(screen.getByText('↻ Repeat'));
    const pop = () => container.querySelector('.repeat-pop');

    fireEvent.change(screen.getByLabelText('Repeat'), { target: { value: 'weekly' } });
    await waitFor(() => expect(screen.getByTitle('Repeat').textContent).toBe('↻ Every weekly'));
    expect(pop()).not.toBe(null);
    fireEvent.click(screen.getByTitle('friday'));
    await waitFor(() => expect(api.updateTask).toHaveBeenLastCalledWith('t1', {
      recurrence: JSON.stringify({ kind: 'weekly', interval: 1, daysOfWeek: ['wednesday', 'friday'] }),
    }));
    fireEvent.change(pop().querySelector('.repeat-n'), { target: { value: '2' } });
    await waitFor(() => expect(JSON.parse(api.updateTask.mock.lastCall[1].recurrence).interval).toBe(2));
    expect(pop()).not.toBe(null);

    fireEvent.change(screen.getByLabelText('Repeat'), { target: { value: 'none' } });
    await waitFor(() => expect(screen.getByTitle('Repeat').textContent).toBe('↻ Repeat'));
    expect(api.updateTask).toHaveBeenLastCalledWith('t1', { recurrence: '' });
    expect(pop()).not.toBe(null);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(pop()).toBe(null);
  });

  it('the Today button, hidden for a task on Today by date unless picked', async () => {
    const { api, getByTitle, unmount } = await editor(detail());
    fireEvent.click(getByTitle('Add to Today'));
    await waitFor(() => expect(api.updateTask).toHaveBeenCalledWith('t1', { my_day: TODAY }));
    unmount();
    const due = await editor(detail({}, { due: TODAY }));
    expect(due.container.querySelector('.todaybtn')).toBe(null);
    due.unmount();
    const picked = await editor(detail({}, { due: TODAY, my_day: TODAY }));
    fireEvent.click(picked.getByTitle('Remove from Today'));
    await waitFor(() => expect(picked.api.updateTask).toHaveBeenCalledWith('t1', { my_day: null }));
  });

  it('pasted pictures are named by the UTC time and sent as files, one act for all', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2024-05-01T14:03:22Z'));
    const { api, act, container } = await editor(detail());
    const shot = new File([new Uint8Array([137, 80, 78, 71])], 'image.png', { type: 'image/png' });
    const doc = new File(['hello'], 'notes.txt');
    fireEvent.paste(container.querySelector('.detail'), { clipboardData: { files: [shot, doc] } });
    await waitFor(() => expect(api.addAttachmentBytes).toHaveBeenCalledTimes(2));
    expect(api.addAttachmentBytes.mock.calls[0]).toEqual(['t1', 'picture-2024-05-01-14-03-22.png', shot]);
    expect(api.addAttachmentBytes.mock.calls[1]).toEqual(['t1', 'notes.txt', doc]);
    expect(act).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });

  it('a file drag outlines the editor; the drop attaches', async () => {
    const { api, container } = await editor(detail());
    const box = container.querySelector('.detail');
    const file = new File(['x'], 'a.pdf');
    fireEvent.dragOver(box, { dataTransfer: { types: ['Files'], files: [] } });
    expect(box.className).toContain('dropping');
    fireEvent.drop(box, { dataTransfer: { types: ['Files'], files: [file] } });
    expect(box.className).not.toContain('dropping');
    await waitFor(() => expect(api.addAttachmentBytes).toHaveBeenCalledWith('t1', 'a.pdf', file));
  });

  it('the file dialog\'s paths are attached; a cancel sends nothing', async () => {
    const openFiles = vi.fn().mockResolvedValueOnce(null).mockResolvedValueOnce(['/tmp/a.txt', '/tmp/b.png']);
    const { api, container, getByText } = await editor(detail(), { openFiles });
    fireEvent.click(container.querySelector('.more-arrow'));
    fireEvent.click(getByText('📎 Add file'));
    await waitFor(() => expect(openFiles).toHaveBeenCalledWith({ multiple: true, title: 'Attach files or pictures' }));
    fireEvent.click(getByText('📎 Add file'));
    await waitFor(() => expect(api.addAttachments).toHaveBeenCalledWith('t1', ['/tmp/a.txt', '/tmp/b.png']));
    expect(api.addAttachments).toHaveBeenCalledTimes(1);
  });

  it('attachments show sizes, open outside act, and a failed open shows its text', async () => {
    const onError = vi.fn();
    const files = [{ id: 'f1', name: 'scan.pdf', size: 2621440, created_at: '' },
      { id: 'f2', name: 'a.txt', size: 1536, created_at: '' }];
    const { api, act, container, getAllByTitle } = await editor(detail({ attachments: files }), { onError });
    expect([...container.querySelectorAll('.file-chip')].map((c) => c.textContent))
      .toEqual(['📕 scan.pdf 2.5 MB', '📄 a.txt 2 KB']);
    api.openAttachment.mockRejectedValueOnce('The file is missing: /x/scan.pdf');
    fireEvent.click(getAllByTitle('Open')[0]);
    await waitFor(() => expect(onError).toHaveBeenCalledWith('The file is missing: /x/scan.pdf'));
    expect(act).not.toHaveBeenCalled();
    fireEvent.click(getAllByTitle('Remove')[1]);
    await waitFor(() => expect(api.removeAttachment).toHaveBeenCalledWith('f2'));
  });

  it('opened by a click on the title, it focuses the title at once, before its task has loaded', async () => {
    let answer;
    const api = fakeApi(null);
    api.task = vi.fn(() => new Promise((resolve) => { answer = resolve; }));
    const take = vi.fn(() => ' th');
    const { container } = render(
      <TaskEditor id="t1" row={row()} refreshKey={0} side={SIDE} act={async (change) => change()} api={api}
        openFiles={vi.fn()} makeProject={vi.fn()} close={vi.fn()} onDeleted={vi.fn()} takeRenameFocus={take} />,
    );
    // in the commit that showed the editor: nothing is awaited
    const title = container.querySelector('.detail-title');
    expect(document.activeElement).toBe(title);
    // what was typed before the editor showed is typed in first
    expect([title.value, title.selectionStart]).toEqual(['Write report th', 15]);
    expect(container.querySelector('.quickbar')).toBeNull();
    expect(take).toHaveBeenCalledTimes(1);
    fireEvent.change(title, { target: { value: 'Write report then' } });
    await flush(async () => answer(detail()));
    expect(container.querySelector('.quickbar')).not.toBeNull();
    expect(container.querySelector('.detail-title')).toBe(title);
    expect([document.activeElement, title.value]).toEqual([title, 'Write report then']);
    fireEvent.blur(title);
    await waitFor(() => expect(api.updateTask).toHaveBeenCalledWith('t1', { title: 'Write report then' }));
    expect(take).toHaveBeenCalledTimes(1);
  });

  it('a failed load closes the editor', async () => {
    const api = fakeApi(null);
    api.task.mockRejectedValue('Query returned no rows');
    const close = vi.fn();
    render(<TaskEditor id="t1" refreshKey={0} side={SIDE} act={vi.fn()} api={api} openFiles={vi.fn()}
      makeProject={vi.fn()} close={close} onDeleted={vi.fn()} />);
    await waitFor(() => expect(close).toHaveBeenCalled());
  });

  it('history and footer', async () => {
    const d = detail({ history: [{ completed_at: '2024-05-10T09:00:00Z', due: '2024-05-10' }, { completed_at: null, due: null }],
      history_total: 2 });
    const { container, getByTitle } = await editor(d);
    expect(getByTitle('When it was done').textContent).toBe('Done 2 times ▾');
    fireEvent.click(getByTitle('When it was done'));
    const lines = [...container.querySelectorAll('.history-inline > div')].map((x) => x.textContent);
    expect(lines[1]).toBe('?');
    expect(lines[0]).toMatch(/ \(was due .+\)$/);
  });
});

describe('steps card', () => {
  const step = (id, title, done = false, created = '2024-05-0' + id.slice(1) + 'T00:00:00Z') =>
    ({ id, title, done, created_at: created });

  function steps(list) {
    const api = fakeApi(null);
    const act = vi.fn(async (change, options) => {
      await change();
      return !!options || true;
    });
    const utils = render(<StepsCard taskId="t1" steps={list} act={act} api={api} />);
    return { api, act, ...utils };
  }

  it('Enter adds and keeps the focus; a second Enter on an empty field adds nothing', async () => {
    const { api, getByPlaceholderText } = steps([]);
    const field = getByPlaceholderText('Add step');
    field.focus();
    fireEvent.change(field, { target: { value: 'Call Bob' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(api.addStep).toHaveBeenCalledTimes(1));
    expect(api.addStep).toHaveBeenCalledWith('t1', 'Call Bob');
    expect(field.value).toBe('');
    expect(document.activeElement).toBe(field);
  });

  it('pasted lines become one step with spaces', async () => {
    const { api, getByPlaceholderText } = steps([step('s1', 'One')]);
    const field = getByPlaceholderText('Next step');
    fireEvent.change(field, { target: { value: 'first\nsecond' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(api.addStep).toHaveBeenCalledWith('t1', 'first second'));
  });

  it('one open step: no sort control; ticking it folds it under the button', async () => {
    const { api, container, rerender, act } = steps([step('s1', 'Only')]);
    expect(container.querySelector('.sort-ctl')).toBe(null);
    fireEvent.click(container.querySelector('.check'));
    await waitFor(() => expect(api.updateStep).toHaveBeenCalledWith('s1', undefined, true));
    rerender(<StepsCard taskId="t1" steps={[step('s1', 'Only', true)]} act={act} api={api} />);
    expect(screen.getByText('Show completed steps (1)')).toBeTruthy();
    fireEvent.click(screen.getByText('Show completed steps (1)'));
    expect(screen.getByText('Hide completed')).toBeTruthy();
  });

  it('Alt+Up on the first step does nothing; Alt+Down stores the new order with the done steps last', async () => {
    const list = [step('s1', 'A'), step('s2', 'B', true), step('s3', 'C')];
    const { api, container } = steps(list);
    const titles = container.querySelectorAll('.step[data-step] .step-title');
    fireEvent.keyDown(titles[0], { key: 'ArrowUp', altKey: true });
    expect(api.reorderSteps).not.toHaveBeenCalled();
    fireEvent.keyDown(titles[0], { key: 'ArrowDown', altKey: true });
    await waitFor(() => expect(api.reorderSteps).toHaveBeenCalledWith('t1', ['s3', 's1', 's2']));
  });

  it('reordering a sorted list first returns it to My order', async () => {
    localStorage.setItem('orvane.sort.steps', JSON.stringify({ by: 'title', rev: false }));
    const changed = vi.fn();
    window.addEventListener('orvane-sort-changed', changed);
    const { api, container } = steps([step('s1', 'C'), step('s2', 'A'), step('s3', 'B')]);
    const rows = [...container.querySelectorAll('.step[data-step]')];
    expect(rows.map((r) => r.dataset.step)).toEqual(['s2', 's3', 's1']);
    fireEvent.keyDown(rows[0].querySelector('.step-title'), { key: 'ArrowDown', altKey: true });
    expect(changed).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem('orvane.sort.steps')).toBe(null);
    await waitFor(() => expect(api.reorderSteps).toHaveBeenCalledWith('t1', ['s3', 's2', 's1']));
    window.removeEventListener('orvane-sort-changed', changed);
  });

  it('step to task says so; renaming to spaces sends nothing', async () => {
    const { api, act, container } = steps([step('s1', 'A')]);
    fireEvent.click(container.querySelector('.to-task'));
    await waitFor(() => expect(api.stepToTask).toHaveBeenCalledWith('s1'));
    expect(act.mock.calls[0][1]).toEqual({ say: 'Step moved to a task' });
    const title = container.querySelector('.step[data-step] .step-title');
    fireEvent.change(title, { target: { value: '  ' } });
    fireEvent.blur(title);
    fireEvent.change(title, { target: { value: 'A2' } });
    fireEvent.blur(title);
    await waitFor(() => expect(api.updateStep).toHaveBeenCalledWith('s1', 'A2'));
    expect(api.updateStep).toHaveBeenCalledTimes(1);
  });

  it('a rejected step title gives way to the stored one: spaces at once, a failed save at the next load', async () => {
    const api = fakeApi(null);
    const failing = vi.fn(async () => false);
    const { container, rerender } = render(<StepsCard taskId="t1" steps={[step('s1', 'A')]} act={failing} api={api} />);
    const title = container.querySelector('.step[data-step] .step-title');
    title.focus();
    fireEvent.change(title, { target: { value: '  ' } });
    flush(() => title.blur());
    expect(title.value).toBe('A');
    expect(failing).not.toHaveBeenCalled();
    title.focus();
    fireEvent.change(title, { target: { value: 'Rejected' } });
    flush(() => title.blur());
    expect(failing).toHaveBeenCalledTimes(1);
    expect(title.value).toBe('Rejected');
    rerender(<StepsCard taskId="t1" steps={[step('s1', 'A')]} act={failing} api={api} />);
    expect(title.value).toBe('A');
  });

  it('the body keeps dragging-step through the whole drag; the release stores the order', async () => {
    const { api, container } = steps([step('s1', 'A'), step('s2', 'B'), step('s3', 'C')]);
    const dragging = () => document.body.classList.contains('dragging-step');
    fireEvent.pointerDown(container.querySelector('.step[data-step="s1"]'), { button: 0, clientX: 10, clientY: 10 });
    await flush(async () => fireEvent.pointerMove(window, { clientX: 10, clientY: 30 }));
    expect(container.querySelector('.step.dragging').dataset.step).toBe('s1');
    expect(dragging()).toBe(true);
    // every row's middle lies above the pointer: the step goes last, and the
    // card renders again
    await flush(async () => fireEvent.pointerMove(window, { clientX: 10, clientY: 100 }));
    expect([...container.querySelectorAll('.step[data-step]')].map((r) => r.dataset.step)).toEqual(['s2', 's3', 's1']);
    expect(dragging()).toBe(true);
    await flush(async () => fireEvent.pointerUp(window, {}));
    expect(dragging()).toBe(false);
    await waitFor(() => expect(api.reorderSteps).toHaveBeenCalledWith('t1', ['s2', 's3', 's1']));
  });

  it('a press that moves less than 6 px is a click, not a drag', async () => {
    const { api, container } = steps([step('s1', 'A'), step('s2', 'B')]);
    const first = container.querySelector('.step[data-step="s1"]');
    fireEvent.pointerDown(first, { button: 0, clientX: 10, clientY: 10 });
    fireEvent.pointerMove(window, { clientX: 14, clientY: 14 });
    expect(document.body.classList.contains('dragging-step')).toBe(false);
    await flush(async () => fireEvent.pointerUp(window, {}));
    expect(api.reorderSteps).not.toHaveBeenCalled();
  });
});
