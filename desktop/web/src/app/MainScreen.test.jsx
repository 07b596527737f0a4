import { act as flush, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { _dispatchForTests, setShell } from '../lib/native/shell.js';
import { fakeNative, records } from '../test/fakeNative.js';
import { MainScreen } from './MainScreen.jsx';

function start(nav, handlers, prefs = {}) {
  localStorage.clear();
  localStorage.setItem('orvane.openAt', 'last');
  localStorage.setItem('orvane.home', '0');
  localStorage.setItem('orvane.nav', JSON.stringify(nav));
  for (const [k, v] of Object.entries(prefs)) localStorage.setItem(k, v);
  const fake = fakeNative(handlers);
  render(<MainScreen api={fake.api} />);
  return fake;
}

const titles = () => [...document.querySelectorAll('.task .task-title')].map((e) => e.textContent);

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  setShell(null);
});

describe('main screen', () => {
  it('loads sidebar, view and completed rows in order and shows the view', async () => {
    const fake = start({ kind: 'inbox' });
    await screen.findByText('Buy oat milk');
    expect(fake.names().slice(0, 3)).toEqual(['sidebar', 'view', 'completed']);
    expect(fake.of('view')[0].args).toEqual({ view: { kind: 'inbox' } });
    expect(document.querySelector('.view-title').textContent).toBe('Inbox');
    expect(document.querySelector('.capture-bar input').placeholder).toBe('Capture anything...  (Ctrl+N)');
  });

  it('groups Next Actions by area, "No area" last, a project without area under "Projects"', async () => {
    start({ kind: 'next' });
    await screen.findByText('Fix the gate');
    const heads = [...document.querySelectorAll('.group-head')].map((h) => h.firstChild.textContent.trim());
    expect(heads).toEqual(['Home', 'Projects', 'Work', 'No area']);
    expect(titles()).toEqual(['Fix the gate', 'Send the invitations', 'Choose the paint', 'Book the venue', 'Tidy the desk']);
  });

  it('ticks a row at once and completes it 450 ms later through act', async () => {
    const fake = start({ kind: 'inbox' });
    const title = await screen.findByText('Buy oat milk');
    const row = title.closest('.task');
    fireEvent.click(row.querySelector('.check'));
    expect(row.classList.contains('done')).toBe(true);
    expect(row.querySelector('.check').textContent).toBe('✓');
    expect(fake.of('complete')).toEqual([]);
    await waitFor(() => expect(fake.of('complete')).toHaveLength(1));
    expect(fake.of('complete')[0].args).toEqual({ id: records.views.inbox[0].id });
  });

  it('the task menu of an Inbox task has "Inbox" disabled under "Move to"', async () => {
    const fake = start({ kind: 'inbox' });
    const title = await screen.findByText('Buy oat milk');
    fireEvent.contextMenu(title, { clientX: 50, clientY: 60 });
    const menu = document.querySelector('.menu');
    const item = (label) => [...menu.querySelectorAll('.menu-item')].find((b) => b.textContent === label);
    expect(menu.querySelector('.menu-title').textContent).toBe('Buy oat milk');
    expect(item('Inbox').disabled).toBe(true);
    expect(item('Next Actions').disabled).toBe(false);
    expect(item('Today').disabled).toBe(false);
    expect(item('Renovate the kitchen')).toBeTruthy();
    fireEvent.click(item('Next Actions'));
    expect(document.querySelector('.menu')).toBeNull();
    await waitFor(() => expect(fake.of('move_task')).toHaveLength(1));
    expect(fake.of('move_task')[0].args).toEqual({ id: records.views.inbox[0].id, target: { kind: 'next' } });
  });

  it('an empty store: Undo disabled with "Nothing to undo"; Ctrl+Z says so', async () => {
    const empty = { ...records.sidebar, undo: null, undo_id: null, last_seq: 0 };
    start({ kind: 'inbox' }, { sidebar: () => empty, view: () => [], completed: () => [] });
    await waitFor(() => expect(document.querySelector('.view-title').textContent).toBe('Inbox'));
    const undo = document.querySelector('.undo-btn');
    expect(undo.disabled).toBe(true);
    expect(undo.title).toBe('Nothing to undo');
    fireEvent.keyDown(window, { key: 'z', ctrlKey: true });
    expect(await screen.findByText('Nothing to undo', { selector: '.toast-text' })).toBeTruthy();
  });

  it.each(['project', 'area', 'context'])('a stored %s view whose item is gone falls back to the Inbox without a banner', async (kind) => {
    const fake = start({ kind, id: 'gone' }, { view: ({ view }) => {
      if (view.kind === kind) throw records.gone[kind];
      return records.views[view.kind];
    } });
    await screen.findByText('Buy oat milk');
    expect(document.querySelector('.view-title').textContent).toBe('Inbox');
    expect(document.querySelector('.error')).toBeNull();
    expect(JSON.parse(localStorage.getItem('orvane.nav'))).toEqual({ kind: 'inbox' });
    expect(fake.of('view').map((c) => c.args.view.kind)).toEqual([kind, 'inbox']);
  });

  // The native side as it answers a project that another process deletes,
  // or that is deleted here, undone and redone.
  function deletableProject() {
    const project = records.project;
    const label = `Delete "${project.title}"`;
    const s = { gone: false, seq: 50 };
    s.handlers = {
      sidebar: () => ({ ...records.sidebar, last_seq: s.seq, undo: s.gone ? label : null, undo_id: s.gone ? 'del' : null }),
      view: ({ view }) => {
        if (view.kind === 'project' && s.gone) throw records.gone.project;
        return view.kind === 'project' ? records.projectView : (records.views[view.kind] ?? []);
      },
      completed: ({ view }) => {
        if (view.kind === 'project' && s.gone) throw records.gone.project;
        return view.kind === 'project' ? [] : (records.completed[view.kind] ?? []);
      },
      delete_item: () => {
        s.gone = true;
        s.seq += 1;
        return null;
      },
      undo: () => {
        s.gone = false;
        s.seq += 1;
        return label;
      },
      redo: () => {
        s.gone = true;
        s.seq += 1;
        return label;
      },
    };
    return s;
  }
  const viewTitle = () => document.querySelector('.view-title')?.textContent;

  it('the open project deleted by another process: the next "synced" refresh falls back to the Inbox', async () => {
    const s = deletableProject();
    start({ kind: 'project', id: records.project.id }, s.handlers);
    await waitFor(() => expect(viewTitle()).toBe(records.project.title));
    expect(screen.getByText('Delete project')).toBeTruthy();
    s.gone = true;
    s.seq += 1;
    flush(() => _dispatchForTests('synced', 1));
    await waitFor(() => expect(viewTitle()).toBe('Inbox'));
    expect(screen.queryByText('Delete project')).toBeNull();
    expect(document.querySelector('.capture-bar input').placeholder).toBe('Capture anything...  (Ctrl+N)');
    expect(document.querySelector('.error')).toBeNull();
  });

  it('deleting the open project offers Undo; Undo brings its view back, Redo falls back to the Inbox', async () => {
    const s = deletableProject();
    const fake = start({ kind: 'project', id: records.project.id }, s.handlers);
    // the project header sends its commands with the page's own client
    setShell({ invoke: (cmd, args) => fake.send(cmd, args), emit: async () => null, hide: async () => null });
    fireEvent.click(await screen.findByText('Delete project'));
    const undo = await screen.findByText('↶ Undo', { selector: '.toast button' });
    await waitFor(() => expect(viewTitle()).toBe('Projects'));
    expect(document.querySelector('.undo-btn').title).toBe(`Undo: Delete "${records.project.title}"  (Ctrl+Z)`);
    fireEvent.click(undo);
    await waitFor(() => expect(viewTitle()).toBe(records.project.title));
    expect(s.gone).toBe(false);
    fireEvent.keyDown(window, { key: 'y', ctrlKey: true });
    await waitFor(() => expect(viewTitle()).toBe('Inbox'));
    expect(s.gone).toBe(true);
    expect(fake.of('redo')).toHaveLength(1);
    expect(document.querySelector('.error')).toBeNull();
  });

  // The task is open and put on Today through the page; Ctrl+Z starts its
  // undo, whose answer is held back until the person has pressed a key or
  // clicked: the undo then refreshes and leaves the person where they went.
  it.each([
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' }), 'Inbox'],
    ['a click on Next Actions in the sidebar', () => fireEvent.click(
      [...document.querySelectorAll('.side-item')].find((b) => b.textContent.includes('Next Actions'))), 'Next Actions'],
  ])('%s while an undo is under way wins over the place the undo brings back', async (_n, choose, title) => {
    let seq = 5;
    let undoId = null;
    let answer;
    const held = new Promise((resolve) => {
      answer = resolve;
    });
    const fake = start({ kind: 'inbox' }, {
      sidebar: () => ({ ...records.sidebar, last_seq: seq, undo: undoId && 'Add to Today', undo_id: undoId }),
      update_task: () => {
        seq += 1;
        undoId = 'txn-today';
        return null;
      },
      undo: async () => {
        await held;
        seq += 1;
        undoId = null;
        return 'Add to Today';
      },
    });
    fireEvent.click(await screen.findByText('Buy oat milk'));
    await waitFor(() => expect(document.querySelector('.detail')).not.toBeNull());
    fireEvent.keyDown(window, { key: 't' });
    await waitFor(() => expect(document.querySelector('.undo-btn').title).toBe('Undo: Add to Today  (Ctrl+Z)'));
    fireEvent.keyDown(window, { key: 'z', ctrlKey: true });
    await waitFor(() => expect(fake.of('undo')).toHaveLength(1));
    choose();
    await waitFor(() => expect(viewTitle()).toBe(title));
    expect(document.querySelector('.detail')).toBeNull();
    const views = fake.of('view').length;
    await flush(async () => answer());
    await waitFor(() => expect(document.querySelector('.toast .toast-text')?.textContent).toBe('Undid: Add to Today'));
    await waitFor(() => expect(fake.of('view').length).toBeGreaterThan(views)); // the undo refreshed
    expect(viewTitle()).toBe(title);
    expect(document.querySelector('.detail')).toBeNull();
  });

  it('a project made while the person went elsewhere does not take them to it', async () => {
    let answer;
    const held = new Promise((resolve) => {
      answer = resolve;
    });
    let seq = 5;
    const fake = start({ kind: 'projects' }, {
      sidebar: () => ({ ...records.sidebar, last_seq: seq }),
      create_project: async () => {
        await held;
        seq += 1;
        return 'p-new';
      },
    });
    setShell({ invoke: (cmd, args) => fake.send(cmd, args), emit: async () => null, hide: async () => null });
    const field = await screen.findByLabelText('New project');
    fireEvent.change(field, { target: { value: 'Plant trees' } });
    fireEvent.submit(field.closest('form'));
    await waitFor(() => expect(fake.of('create_project')).toHaveLength(1));
    fireEvent.click([...document.querySelectorAll('.side-item')].find((b) => b.textContent.includes('Inbox')));
    await waitFor(() => expect(viewTitle()).toBe('Inbox'));
    await flush(async () => answer());
    await waitFor(() => expect(fake.of('sync_soon').length).toBeGreaterThan(0)); // the action is done
    expect(viewTitle()).toBe('Inbox');
    expect(fake.of('project')).toEqual([]);
  });

  it('closing the editor reveals its row once: coming back to the view neither scrolls nor flashes it again', async () => {
    const scrolled = [];
    Element.prototype.scrollIntoView = function scrollIntoView() {
      if (this.dataset.task) scrolled.push(this.dataset.task);
    };
    try {
      start({ kind: 'inbox' });
      const id = records.views.inbox[0].id;
      fireEvent.click(await screen.findByText('Buy oat milk'));
      fireEvent.click(await screen.findByTitle('Close (Esc)'));
      await waitFor(() => expect(scrolled).toEqual([id]));
      fireEvent.click(document.querySelector('.list-head .home-btn'));
      await waitFor(() => expect(document.querySelector('.list-screen')).toBeNull());
      const inbox = [...document.querySelectorAll('.side-item')].find((b) => b.textContent.includes('Inbox'));
      fireEvent.click(inbox);
      await screen.findByText('Buy oat milk');
      expect(scrolled).toEqual([id]);
    } finally {
      delete Element.prototype.scrollIntoView;
    }
  });

  it('another failed refresh shows its text in the error banner; a click removes it', async () => {
    start({ kind: 'inbox' }, { view: () => { throw 'database is locked'; } });
    const banner = await screen.findByRole('alert');
    expect(banner.textContent).toBe('database is locked ×');
    fireEvent.click(banner);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('captures into the view: Next Actions places the task in next', async () => {
    const fake = start({ kind: 'next' });
    await screen.findByText('Fix the gate');
    const input = document.querySelector('.capture-bar input');
    expect(input.placeholder).toBe('Add a task here...  (Ctrl+N)');
    fireEvent.change(input, { target: { value: '  Ring Bo ' } });
    fireEvent.submit(input.closest('form'));
    await waitFor(() => expect(fake.of('capture')).toHaveLength(1));
    expect(fake.of('capture')[0].args).toEqual({ title: '  Ring Bo ', placement: { list: 'next' } });
    expect(input.value).toBe('');
  });

  it('keeps the selected task in place when an edit moved it out of the view', async () => {
    let rows = records.views.next; // shown ungrouped in the Inbox
    const fake = start({ kind: 'inbox' }, { view: () => rows });
    fireEvent.click(await screen.findByText('Book the venue'));
    expect(document.querySelector('.inline-edit-wrap').dataset.task).toBe(rows[2].id);
    const moved = rows[2];
    rows = rows.filter((r) => r.id !== moved.id);
    fireEvent.keyDown(window, { key: 't' }); // T picks it for today and refreshes
    await waitFor(() => expect(fake.of('task').length).toBeGreaterThan(0));
    const ids = [...document.querySelectorAll('[data-task]')].map((e) => e.dataset.task);
    expect(ids[2]).toBe(moved.id);
    fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect([...document.querySelectorAll('[data-task]')].map((e) => e.dataset.task)).not.toContain(moved.id));
  });

  it('letters typed at once after a press on a title, even before its click arrives, go into the title', async () => {
    const fake = start({ kind: 'inbox' });
    const title = await screen.findByText('Buy oat milk');
    fireEvent.pointerDown(title, { button: 0 });
    // the web view can hand the page keys typed at once before the release
    for (const k of [' ', 't']) expect(fireEvent.keyDown(document.body, { key: k })).toBe(false);
    fireEvent.pointerUp(title, { button: 0 });
    fireEvent.click(title);
    const field = document.querySelector('.detail .detail-title');
    expect([document.activeElement, field.value]).toEqual([field, 'Buy oat milk t']);
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(fake.of('update_task')).toHaveLength(1));
    expect(fake.of('update_task')[0].args.changes).toEqual({ title: 'Buy oat milk t' });
  });

  // The Scheduled view's calendar: "Water the plants" is due on 2026-12-19.
  const calendarCell = (day) => document.querySelector(`.sched-cal-cell[data-day="${day}"]`);
  const dayList = () => ({
    editor: document.querySelectorAll('.task-list .detail').length,
    empty: document.querySelector('.task-list .empty')?.textContent ?? null,
    chosen: document.querySelector('.sched-cal-cell.sel')?.dataset.day,
  });

  it('the calendar keeps the open task under the chosen day while an edit moves its date, until it is closed', async () => {
    let rows = records.views.scheduled;
    const task = rows.find((r) => r.title === 'Water the plants');
    const fake = start({ kind: 'scheduled' }, { view: () => rows }, { 'orvane.schedView': 'calendar' });
    fireEvent.click(await waitFor(() => within(calendarCell('2026-12-19')).getByText('Water the plants')));
    await waitFor(() => expect(document.querySelector('.task-list .detail .quickbar')).not.toBeNull());
    expect(dayList()).toEqual({ editor: 1, empty: null, chosen: '2026-12-19' });

    // Moved to the 17th (by its editor, or by the assistant): a refresh.
    rows = rows.map((r) => (r.id === task.id ? { ...r, due: '2026-12-17' } : r));
    const views = fake.of('view').length;
    flush(() => _dispatchForTests('synced', 1));
    await waitFor(() => expect(within(calendarCell('2026-12-17')).queryByText('Water the plants')).not.toBeNull());
    expect(fake.of('view').length).toBe(views + 1);
    expect(dayList()).toEqual({ editor: 1, empty: null, chosen: '2026-12-19' });

    fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(dayList()).toEqual({ editor: 0, empty: 'Nothing on this day.', chosen: '2026-12-19' }));
  });

  it('a task open when the calendar shows brings up its day', async () => {
    start({ kind: 'scheduled' }, {}, { 'orvane.schedView': 'list' });
    fireEvent.click(await screen.findByText('Water the plants'));
    await waitFor(() => expect(document.querySelector('.task-list .detail')).not.toBeNull());
    fireEvent.click(screen.getByTitle('On a month calendar'));
    await waitFor(() => expect(dayList()).toEqual({ editor: 1, empty: null, chosen: '2026-12-19' }));
    // choosing another day still clears the selection
    fireEvent.click(calendarCell('2026-12-16'));
    await waitFor(() => expect(dayList().editor).toBe(0));
    expect(dayList().chosen).toBe('2026-12-16');
  });

  // Escape acts on the open menu, panel or dialog alone: those that close on
  // it close, the others stay, and the task editor behind them stays open.
  const button = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent === text);
  const openSettings = () => fireEvent.click(document.querySelector('.gear'));
  it.each([
    ['the settings menu', { kind: 'next' }, openSettings, '.settings-menu', true],
    ['the sort menu', { kind: 'next' }, () => fireEvent.click(document.querySelector('.list-head .sort-btn')), '.sort-menu', false],
    ['the sync panel', { kind: 'next' }, () => fireEvent.click(document.querySelector('.sync-btn')), '.sync-panel', false],
    ['the import dialog', { kind: 'next' }, () => {
      openSettings();
      fireEvent.click(button('Import from Microsoft To Do...'));
    }, '.import-todo', false],
    ['the method guide', { kind: 'next' }, () => {
      openSettings();
      fireEvent.click(button('How KIV works...'));
    }, '.how-kiv', false],
    ['the task menu', { kind: 'next' }, () => fireEvent.contextMenu(screen.getByText('Fix the gate'), { clientX: 50, clientY: 60 }), '.menu', true],
    ['the due date menu', { kind: 'next' }, () => fireEvent.click(button('📅 Add due date')), '.popover', true],
    ['the icon picker', { kind: 'project', id: records.project.id },
      () => fireEvent.click(document.querySelector('.list-head .icon-btn')), '.icon-menu', false],
  ])('Escape with %s open leaves the task editor open', async (_name, nav, open, layer, closes) => {
    start(nav, { mstodo_connect: () => new Promise(() => {}) });
    const title = nav.kind === 'next' ? 'Book the venue' : 'Choose the paint';
    fireEvent.click(await screen.findByText(title));
    // the editor has loaded its task
    await waitFor(() => expect(button('📅 Add due date')).toBeTruthy());
    open();
    expect(document.querySelector(layer)).not.toBeNull();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    await flush(async () => {});
    expect(document.querySelector(layer) === null).toBe(closes);
    expect(document.querySelector('.detail')).not.toBeNull();
    // Once the menu has closed, the next Escape clears the selection.
    if (!closes) return;
    fireEvent.keyDown(document.body, { key: 'Escape' });
    await waitFor(() => expect(document.querySelector('.detail')).toBeNull());
  });
});
