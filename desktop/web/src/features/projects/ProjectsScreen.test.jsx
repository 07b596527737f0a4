import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act as flush, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { ProjectsScreen } from './ProjectsScreen.jsx';
import { ListHeader } from './ListHeader.jsx';
import { TitleEditor } from './TitleEditor.jsx';
import { api } from '../../lib/native/api.js';

vi.mock('../../lib/native/api.js', () => ({
  api: {
    createProject: vi.fn(async () => 'p-new'),
    finishedProjects: vi.fn(async () => []),
    reorderProjects: vi.fn(async () => null),
    updateProject: vi.fn(async () => null),
    deleteItem: vi.fn(async () => null),
    setHome: vi.fn(async () => null),
    rename: vi.fn(async () => null),
  },
}));

const side = {
  today: '2026-05-10',
  counts: {},
  home: null,
  areas: [{ id: 'a1', name: 'Health', open: 1, icon: null }],
  contexts: [{ id: 'c1', name: '@calls', open: 0, icon: null }],
  projects: [
    { id: 'p1', name: 'Car replaced', open: 0, area_id: null, status: 'active', stalled: true },
    { id: 'p2', name: 'Run a marathon', open: 3, area_id: 'a1', status: 'active', stalled: false },
    { id: 'p3', name: 'Learn Italian', open: 1, area_id: 'gone', status: 'someday', stalled: false },
  ],
};

let act;
let go;
beforeEach(() => {
  vi.clearAllMocks();
  localStorage.clear();
  act = vi.fn(async (change) => {
    await change();
    return true;
  });
  go = vi.fn();
});
afterEach(cleanup);

async function screenOf(s, help = null) {
  const view = render(<ProjectsScreen side={s} go={go} act={act} help={help} />);
  await flush(async () => {});
  return view;
}

describe('projects screen', () => {
  it('groups active and someday projects with their counts, area chips and stalled warning', async () => {
    const { container } = await screenOf(side);
    expect([...container.querySelectorAll('.group-head')].map((h) => h.textContent)).toEqual(['Active', 'Someday']);
    const rows = [...container.querySelectorAll('.project-row')];
    expect(rows.map((r) => r.querySelector('.title').textContent)).toEqual(['Car replaced', 'Run a marathon', 'Learn Italian']);
    expect(rows.map((r) => r.querySelector('.count').textContent)).toEqual(['0 open', '3 open', '1 open']);
    expect(rows[0].querySelector('.chip.warn').textContent).toBe('no next action');
    expect(rows[1].querySelector('.chip').textContent).toBe('Health');
    expect(rows[2].querySelector('.chip')).toBeNull();
    fireEvent.click(rows[1]);
    expect(go).toHaveBeenCalledWith({ kind: 'project', id: 'p2' });
    expect(screen.queryByText(/Show completed and dropped/)).toBeNull();
  });

  it('an empty group is left out; the help card closes a screen without projects', async () => {
    const { container } = await screenOf({ ...side, projects: [] }, <div className="help-card">help</div>);
    expect(container.querySelector('.group-head')).toBeNull();
    expect(container.querySelector('.help-card')).not.toBeNull();
  });

  it('creating a project opens it; an empty name does nothing', async () => {
    await screenOf(side);
    const field = screen.getByPlaceholderText("New project: describe the outcome, e.g. 'Car replaced'");
    fireEvent.change(field, { target: { value: '   ' } });
    await flush(async () => fireEvent.submit(field.closest('form')));
    expect(act).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: ' Car replaced ' } });
    await flush(async () => fireEvent.submit(field.closest('form')));
    expect(api.createProject).toHaveBeenCalledWith('Car replaced');
    expect(go).toHaveBeenCalledWith({ kind: 'project', id: 'p-new' });
    expect(field.value).toBe('');
  });

  it('finished projects are counted, then shown by status with their dates', async () => {
    api.finishedProjects.mockResolvedValue([
      { id: 'f1', name: 'Old car sold', status: 'done', area_id: 'a1', completed_at: '2026-05-09T10:00:00Z' },
      { id: 'f2', name: 'Boat', status: 'dropped', area_id: null, completed_at: null },
    ]);
    const { container } = await screenOf(side);
    fireEvent.click(screen.getByText('Show completed and dropped (2)'));
    expect([...container.querySelectorAll('.group-head')].map((h) => h.textContent))
      .toEqual(['Active', 'Someday', 'Completed 1', 'Dropped 1']);
    const done = container.querySelector('.project-row.finished');
    expect(done.title).toBe('Open it; set it back to Active at the top');
    expect(done.querySelector('.count').textContent).toBe('Yesterday');
    expect(container.querySelectorAll('.project-row.finished .count')).toHaveLength(1);
    fireEvent.click(screen.getByText('Hide completed and dropped'));
    expect(container.querySelector('.project-row.finished')).toBeNull();
  });

  it('the "projects" sort orders the rows', async () => {
    localStorage.setItem('orvane.sort.projects', '{"by":"title","rev":false}');
    const { container } = await screenOf(side);
    expect([...container.querySelectorAll('.project-row .title')].map((t) => t.textContent))
      .toEqual(['Car replaced', 'Run a marathon', 'Learn Italian']);
    localStorage.setItem('orvane.sort.projects', '{"by":"title","rev":true}');
    cleanup();
    const again = await screenOf(side);
    expect([...again.container.querySelectorAll('.project-row .title')].map((t) => t.textContent))
      .toEqual(['Run a marathon', 'Car replaced', 'Learn Italian']);
  });
});

describe('list headers', () => {
  const info = { id: 'p1', title: 'Car replaced', notes: 'old', status: 'active', area_id: null, due: null };

  it('a project header changes status and area, pins to Home and saves notes when they changed', async () => {
    const { container } = render(<ListHeader nav={{ kind: 'project', id: 'p1' }} side={side} projectInfo={info} go={go} act={act} />);
    await flush(async () => fireEvent.change(screen.getByLabelText('Status'), { target: { value: 'done' } }));
    expect(api.updateProject).toHaveBeenLastCalledWith('p1', { status: 'done' });
    await flush(async () => fireEvent.change(screen.getByLabelText('Area'), { target: { value: 'a1' } }));
    expect(api.updateProject).toHaveBeenLastCalledWith('p1', { area_id: 'a1' });
    await flush(async () => fireEvent.change(screen.getByLabelText('Area'), { target: { value: '' } }));
    expect(api.updateProject).toHaveBeenLastCalledWith('p1', { area_id: null });
    const pin = container.querySelector('.pin-home');
    expect(pin.textContent).toBe('📌 Add to Home');
    await flush(async () => fireEvent.click(pin));
    expect(api.setHome).toHaveBeenCalledWith(expect.arrayContaining(['inbox', 'project:p1']), 'Add "Car replaced" to Home');
    const notes = screen.getByPlaceholderText('Project notes, the outcome, support material...');
    fireEvent.blur(notes);
    expect(api.updateProject).toHaveBeenCalledTimes(3);
    fireEvent.change(notes, { target: { value: 'new notes' } });
    await flush(async () => fireEvent.blur(notes));
    expect(api.updateProject).toHaveBeenLastCalledWith('p1', { notes: 'new notes' });
    await flush(async () => fireEvent.click(screen.getByText('Delete project')));
    expect(api.deleteItem).toHaveBeenCalledWith('project', 'p1');
    expect(go).toHaveBeenCalledWith({ kind: 'projects' });
  });

  it('project notes being typed outlive an outside change; left untouched, they take it', async () => {
    const nav = { kind: 'project', id: 'p1' };
    const { rerender } = render(<ListHeader nav={nav} side={side} projectInfo={info} go={go} act={act} />);
    const notes = screen.getByLabelText('Project notes');
    notes.focus();
    fireEvent.change(notes, { target: { value: 'typed here' } });
    rerender(<ListHeader nav={nav} side={side} projectInfo={{ ...info, notes: 'from elsewhere' }} go={go} act={act} />);
    expect(notes.value).toBe('typed here');
    await flush(async () => fireEvent.blur(notes));
    expect(api.updateProject).toHaveBeenLastCalledWith('p1', { notes: 'typed here' });
    const calls = api.updateProject.mock.calls.length;
    notes.focus();
    rerender(<ListHeader nav={nav} side={side} projectInfo={{ ...info, notes: 'again elsewhere' }} go={go} act={act} />);
    await flush(async () => fireEvent.blur(notes));
    expect(notes.value).toBe('again elsewhere');
    expect(api.updateProject).toHaveBeenCalledTimes(calls);
  });

  it('a pinned item shows "On Home" and takes itself off', async () => {
    const pinned = { ...side, home: '["context:c1","inbox"]' };
    render(<ListHeader nav={{ kind: 'context', id: 'c1' }} side={pinned} go={go} act={act} />);
    const pin = screen.getByTitle('On Home: click to take it off');
    expect(pin.className).toBe('pin-home on');
    await flush(async () => fireEvent.click(pin));
    expect(api.setHome).toHaveBeenCalledWith(['inbox'], 'Remove "@calls" from Home');
  });

  it('deleting an area goes to Next Actions', async () => {
    render(<ListHeader nav={{ kind: 'area', id: 'a1' }} side={side} go={go} act={act} />);
    const del = screen.getByText('Delete area');
    expect(del.title).toBe('Its tasks stay, without this area. Undo brings it back.');
    await flush(async () => fireEvent.click(del));
    expect(api.deleteItem).toHaveBeenCalledWith('area', 'a1');
    expect(go).toHaveBeenCalledWith({ kind: 'next' });
  });

  it('no header for an item that is gone or a project not loaded yet', () => {
    const { container } = render(<ListHeader nav={{ kind: 'area', id: 'zz' }} side={side} go={go} act={act} />);
    expect(container.innerHTML).toBe('');
    cleanup();
    expect(render(<ListHeader nav={{ kind: 'project', id: 'p1' }} side={side} projectInfo={null} go={go} act={act} />)
      .container.innerHTML).toBe('');
  });
});

describe('inline title editor', () => {
  const ctx = side.contexts[0];

  it.each([
    ['only spaces put the old name back', '   ', null],
    ['the same name sends nothing', '@calls', null],
    ['a new name renames', ' @phone ', ['context', 'c1', '@phone']],
  ])('%s', async (_what, typed, sent) => {
    render(<TitleEditor kind="context" item={ctx} title="@calls" act={act} />);
    const field = screen.getByLabelText('Name');
    fireEvent.change(field, { target: { value: typed } });
    await flush(async () => fireEvent.blur(field));
    if (sent) expect(api.rename).toHaveBeenCalledWith(...sent);
    else {
      expect(act).not.toHaveBeenCalled();
      expect(field.value).toBe('@calls');
    }
  });

  it('typed line breaks become spaces; a project renames through update_project', async () => {
    render(<TitleEditor kind="project" item={side.projects[0]} title="Car replaced" act={act} />);
    const field = screen.getByLabelText('Name');
    expect(field.closest('.title-edit').dataset.v).toBe('Car replaced');
    fireEvent.change(field, { target: { value: 'New\ncar' } });
    expect(field.value).toBe('New car');
    expect(field.closest('.title-edit').dataset.v).toBe('New car');
    await flush(async () => fireEvent.blur(field));
    expect(api.updateProject).toHaveBeenCalledWith('p1', { title: 'New car' });
  });

  it('Escape puts the saved name back and sends nothing', async () => {
    vi.useFakeTimers();
    try {
      render(<TitleEditor kind="area" item={side.areas[0]} title="Health" act={act} />);
      const field = screen.getByLabelText('Name');
      field.focus();
      fireEvent.change(field, { target: { value: 'Fitness' } });
      fireEvent.keyDown(field, { key: 'Escape' });
      expect(field.value).toBe('Health');
      await flush(async () => vi.runAllTimers());
      expect(document.activeElement).not.toBe(field);
      expect(act).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });
});
