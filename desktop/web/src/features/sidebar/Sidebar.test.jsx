import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act as flush, cleanup, createEvent, fireEvent, render, screen, within } from '@testing-library/react';
import { beginTaskDrag, endDrag } from '../../lib/dnd.js';
import { rememberIcons } from '../../lib/icons.js';
import { setShell } from '../../lib/native/shell.js';
import { Sidebar } from './Sidebar.jsx';

// Every item draws one icon: counting the icons drawn counts the items that
// rendered.
const drawn = vi.hoisted(() => ({ icons: 0 }));
vi.mock('../../components/ItemIcon.jsx', async (original) => {
  const { ItemIcon } = await original();
  return {
    ItemIcon: (props) => {
      drawn.icons += 1;
      return ItemIcon(props);
    },
  };
});

const named = (id, name, extra = {}) => ({
  id,
  name,
  open: 0,
  area_id: null,
  status: null,
  stalled: false,
  created_at: '',
  completed_at: null,
  icon: null,
  ...extra,
});

const SIDE = {
  counts: { inbox: 4, today: 5, next: 7, waiting: 0, scheduled: 2, someday: 1, starred: 3, overdue: 3 },
  contexts: [named('c1', '@calls', { open: 2 }), named('c2', '@home'), named('c3', '@errands'), named('c4', '@zzz')],
  areas: [named('a1', 'Taxes 2024')],
  projects: [
    named('p1', 'Carpool', { status: 'active', open: 1, stalled: true, created_at: '2026-01-01T00:00:00Z' }),
    named('p2', 'Beach house', { status: 'active', created_at: '2026-01-02T00:00:00Z' }),
    named('p3', 'Learn Greek', { status: 'someday' }),
  ],
  undo: null,
  undo_id: null,
  last_seq: 9,
  today: '2026-05-10',
  home: null,
};

let calls;
beforeEach(() => {
  localStorage.clear();
  calls = [];
  setShell({
    invoke: async (cmd, args) => {
      // the gear's update dot checks for updates in the background
      if (cmd !== 'update_check') calls.push([cmd, args]);
      return 'new-id';
    },
    emit: async () => {},
    hide: async () => {},
  });
});
afterEach(() => {
  cleanup();
  setShell(null);
});

function renderSide(props = {}) {
  const p = {
    side: SIDE,
    nav: { kind: 'inbox' },
    home: false,
    go: vi.fn(),
    goHome: vi.fn(),
    act: vi.fn(async (change) => {
      await change();
      return true;
    }),
    move: vi.fn(),
    foldProject: vi.fn(),
    openSettings: vi.fn(),
    ...props,
  };
  const view = render(<Sidebar {...p} />);
  return { p, ...view };
}

const itemOf = (label) => screen.getByText(label).closest('.side-item');

describe('sidebar counts', () => {
  it('shows each list with its number, none for 0, Inbox strong', () => {
    renderSide();
    expect(within(itemOf('Inbox')).getByText('4').className).toBe('badge strong');
    expect(within(itemOf('Next Actions')).getByText('7').className).toBe('badge');
    expect(itemOf('Waiting For').querySelector('.badge')).toBeNull();
    expect(itemOf('Weekly Review').querySelector('.badge')).toBeNull();
    expect(itemOf('Inbox').classList.contains('active')).toBe(true);
  });

  it('turns the Today number into a red badge titled with the overdue count', () => {
    renderSide();
    const badges = itemOf('Today').querySelectorAll('.badge');
    expect(badges).toHaveLength(1);
    expect(badges[0].className).toBe('badge alert');
    expect(badges[0].textContent).toBe('5');
    expect(badges[0].title).toBe('3 overdue');
  });

  it('lists only active projects, with the stalled alert in the head', () => {
    const { container } = renderSide();
    const names = [...container.querySelectorAll('[data-group="project"] .side-item .side-name')].map((e) => e.textContent);
    expect(names).toEqual(['Carpool', 'Beach house']);
    const head = screen.getByTitle('All projects');
    expect(head.textContent).toBe('Projects21');
    expect(within(head).getByTitle('Projects with no next action').textContent).toBe('1');
  });

  it('draws item icons: chosen, automatic, or the folder picture', () => {
    renderSide({ side: { ...SIDE, contexts: [named('c1', '@calls', { icon: '⭐' }), named('c2', '@phone')] } });
    expect(within(itemOf('@calls')).getByText('⭐').className).toBe('item-icon');
    expect(within(itemOf('@phone')).getByText('📞')).toBeTruthy();
    expect(within(itemOf('Taxes 2024')).getByText('💰')).toBeTruthy();
    expect(itemOf('Carpool').querySelector('svg.project-icon')).not.toBeNull();
  });

  it('follows the projects sort', () => {
    localStorage.setItem('orvane.sort.projects', '{"by":"title","rev":false}');
    const { container } = renderSide();
    const names = [...container.querySelectorAll('[data-group="project"] .side-name')].map((e) => e.textContent);
    expect(names).toEqual(['Beach house', 'Carpool']);
  });

  it('marks the brand, not a list, while Home shows', () => {
    const { container, p } = renderSide({ home: true });
    expect(container.querySelectorAll('.side-item.active')).toHaveLength(0);
    expect(screen.getByTitle('Home').className).toBe('brand-home on');
    fireEvent.click(screen.getByTitle('Home'));
    expect(p.goHome).toHaveBeenCalled();
  });
});

describe('rendering again', () => {
  const props = (extra = {}) => ({
    side: structuredClone(SIDE),
    nav: { kind: 'inbox' },
    home: false,
    go: vi.fn(),
    goHome: vi.fn(),
    act: vi.fn(async () => true),
    move: vi.fn(),
    foldProject: vi.fn(),
    openSettings: vi.fn(),
    ...extra,
  });
  afterEach(() => rememberIcons(null));

  it('leaves the items alone when a refresh brings the same record', () => {
    const { rerender } = render(<Sidebar {...props()} />);
    drawn.icons = 0;
    // a refresh: a new record with the same content, new handlers
    const next = props();
    rerender(<Sidebar {...next} />);
    expect(drawn.icons).toBe(0);
    // and the items use the newest handlers
    fireEvent.click(itemOf('@calls'));
    expect(next.go).toHaveBeenCalledWith({ kind: 'context', id: 'c1' });
  });

  it('renders only the items that changed', () => {
    const { rerender } = render(<Sidebar {...props()} />);
    drawn.icons = 0;
    const next = props({ nav: { kind: 'area', id: 'a1' } });
    next.side.projects[1].name = 'Beach cabin';
    next.side.contexts[0].open = 5;
    rerender(<Sidebar {...next} />);
    expect(drawn.icons).toBe(3); // renamed, new count, now active
    expect(itemOf('Beach cabin')).toBeTruthy();
    expect(within(itemOf('@calls')).getByText('5')).toBeTruthy();
    expect(itemOf('Taxes 2024').className).toContain('active');
  });

  it('follows a sort stored while it shows, moving the items without rendering them', () => {
    const { container } = render(<Sidebar {...props()} />);
    const names = () => [...container.querySelectorAll('[data-group="project"] .side-name')].map((e) => e.textContent);
    expect(names()).toEqual(['Carpool', 'Beach house']);
    drawn.icons = 0;
    flush(() => {
      localStorage.setItem('orvane.sort.projects', '{"by":"title","rev":false}');
      window.dispatchEvent(new CustomEvent('orvane-sort-set', { detail: 'projects' }));
    });
    expect(names()).toEqual(['Beach house', 'Carpool']);
    expect(drawn.icons).toBe(0);
  });

  it('shows an icon chosen for another item of the same name', () => {
    const { rerender } = render(<Sidebar {...props()} />);
    expect(itemOf('Carpool').querySelector('svg.project-icon')).not.toBeNull();
    // a project that is not shown, renamed like Carpool, gets an icon
    const next = props();
    Object.assign(next.side.projects[2], { name: 'carpool', icon: '🚙' });
    rememberIcons(next.side);
    rerender(<Sidebar {...next} />);
    expect(itemOf('Carpool').querySelector('svg.project-icon')).toBeNull();
    expect(within(itemOf('Carpool')).getByText('🚙')).toBeTruthy();
  });
});

describe('navigating and searching', () => {
  it('goes to lists, items and the projects screen', () => {
    const { p } = renderSide();
    fireEvent.click(itemOf('Weekly Review'));
    fireEvent.click(itemOf('@calls'));
    fireEvent.click(screen.getByTitle('All projects'));
    expect(p.go.mock.calls.map((c) => c[0])).toEqual([
      { kind: 'review' },
      { kind: 'context', id: 'c1' },
      { kind: 'projects' },
    ]);
  });

  it('searches the trimmed text on Enter and empties on Escape', () => {
    const { p, container } = renderSide();
    const field = container.querySelector('#search');
    expect(field.getAttribute('placeholder')).toBe('Search  (Ctrl+F)');
    fireEvent.change(field, { target: { value: '   ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    fireEvent.change(field, { target: { value: ' milk ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(p.go.mock.calls).toEqual([[{ kind: 'search', id: 'milk' }]]);
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(field.value).toBe('');
  });
});

describe('folding', () => {
  it('stores the fold state; a group never folded has no stored value', () => {
    const { container } = renderSide();
    expect(localStorage.getItem('orvane.fold.context')).toBeNull();
    const fold = screen.getByTitle('Fold contexts');
    fireEvent.click(fold);
    expect(localStorage.getItem('orvane.fold.context')).toBe('1');
    const group = container.querySelector('[data-group="context"]');
    expect(group.className).toBe('side-group folded');
    expect(screen.queryByText('@calls')).toBeNull();
    expect(screen.getByTitle('Show contexts').textContent).toBe('▸ Contexts 4');
    fireEvent.click(screen.getByTitle('Show contexts'));
    expect(localStorage.getItem('orvane.fold.context')).toBe('0');
  });

  it('reads the stored fold state at start', () => {
    localStorage.setItem('orvane.fold.area', '1');
    localStorage.setItem('orvane.fold.project', '0');
    renderSide();
    expect(screen.getByTitle('Show areas')).toBeTruthy();
    expect(screen.getByTitle('Fold projects').textContent).toBe('▾');
  });
});

describe('adding', () => {
  it('"+" unfolds a folded group and opens a focused input', () => {
    localStorage.setItem('orvane.fold.context', '1');
    renderSide();
    fireEvent.click(screen.getByTitle('New @context'));
    const input = screen.getByPlaceholderText('New @context');
    expect(document.activeElement).toBe(input);
    expect(input.className).toBe('side-add');
    expect(screen.getByText('@calls')).toBeTruthy();
  });

  it.each([
    ['New project', 'Paint fence', 'create_project', { title: 'Paint fence' }],
    ['New @context', ' @garage ', 'create_context', { name: '@garage' }],
    ['New area', 'Health', 'create_area', { title: 'Health' }],
  ])('Enter in "%s" creates through act', async (label, text, cmd, args) => {
    const { p } = renderSide();
    fireEvent.click(screen.getByTitle(label));
    const input = screen.getByPlaceholderText(label);
    fireEvent.change(input, { target: { value: text } });
    await flush(async () => {
      fireEvent.keyDown(input, { key: 'Enter' });
    });
    expect(p.act).toHaveBeenCalledTimes(1);
    expect(calls).toEqual([[cmd, args]]);
    expect(screen.queryByPlaceholderText(label)).toBeNull();
  });

  it.each([
    ['Escape', 'Something'],
    ['blur', '   '],
  ])('%s with %j creates nothing', (how, text) => {
    const { p } = renderSide();
    fireEvent.click(screen.getByTitle('New area'));
    const input = screen.getByPlaceholderText('New area');
    fireEvent.change(input, { target: { value: text } });
    if (how === 'Escape') fireEvent.keyDown(input, { key: 'Escape' });
    else fireEvent.blur(input);
    expect(p.act).not.toHaveBeenCalled();
    expect(screen.queryByPlaceholderText('New area')).toBeNull();
  });
});

describe('drops on the sidebar', () => {
  const transfer = () => ({ setData: () => {}, dropEffect: 'none', effectAllowed: 'all' });
  const dragTask = (id) => {
    // a task row of the list starts the drag through the shared drag state
    const row = document.createElement('div');
    row.draggable = true;
    row.addEventListener('dragstart', (e) => beginTaskDrag(e, { id, title: 'T' }, ''));
    document.body.appendChild(row);
    fireEvent.dragStart(row, { dataTransfer: transfer() });
    row.remove();
  };
  // jsdom has no DragEvent, so the pointer position is put on by hand
  const dragAt = (type, el, clientY) => {
    const ev = createEvent[type](el, { dataTransfer: transfer() });
    Object.defineProperty(ev, 'clientY', { value: clientY });
    return fireEvent(el, ev);
  };
  const dropOn = (el, clientY = 0) => {
    const over = dragAt('dragOver', el, clientY);
    dragAt('drop', el, clientY);
    return over; // false when the target allowed the drop
  };
  afterEach(() => {
    endDrag();
    vi.useRealTimers();
  });

  it.each([
    ['Inbox', { kind: 'inbox' }],
    ['Today', { kind: 'today' }],
    ['Someday/Maybe', { kind: 'someday' }],
    ['@calls', { kind: 'context', id: 'c1' }],
    ['Taxes 2024', { kind: 'area', id: 'a1' }],
    ['Beach house', { kind: 'project', id: 'p2' }],
  ])('a task dropped on %s moves there after the drag', (label, target) => {
    vi.useFakeTimers();
    const { p } = renderSide();
    dragTask('t1');
    expect(dropOn(itemOf(label))).toBe(false);
    expect(p.move).not.toHaveBeenCalled();
    document.dispatchEvent(new Event('dragend'));
    vi.advanceTimersByTime(0);
    expect(p.move).toHaveBeenCalledWith('t1', target);
  });

  it('a task dropped on Starred is marked important', async () => {
    vi.useFakeTimers();
    const { p } = renderSide();
    dragTask('t9');
    dropOn(itemOf('Starred'));
    await vi.advanceTimersByTimeAsync(400);
    expect(p.act).toHaveBeenCalledTimes(1);
    expect(calls).toEqual([['update_task', { id: 't9', changes: { important: true } }]]);
  });

  it.each(['Scheduled', 'Weekly Review', 'Logbook'])('%s accepts nothing', (label) => {
    vi.useFakeTimers();
    const { p } = renderSide();
    dragTask('t1');
    expect(dropOn(itemOf(label))).toBe(true);
    vi.advanceTimersByTime(500);
    expect(p.move).not.toHaveBeenCalled();
    expect(p.act).not.toHaveBeenCalled();
  });

  it('shows drop-over while a task is over an item', () => {
    renderSide();
    dragTask('t1');
    const el = itemOf('Inbox');
    fireEvent.dragOver(el, { dataTransfer: transfer() });
    expect(el.classList.contains('drop-over')).toBe(true);
    fireEvent.dragLeave(el);
    expect(el.classList.contains('drop-over')).toBe(false);
  });

  const dragProject = (label) => {
    fireEvent.dragStart(itemOf(label), { dataTransfer: transfer() });
  };
  const at = (el, top, height) => {
    el.getBoundingClientRect = () => ({ top, height, left: 0, right: 200, bottom: top + height, width: 200 });
    return el;
  };

  it('a project on the middle of another folds into it', () => {
    vi.useFakeTimers();
    const { p } = renderSide();
    dragProject('Carpool');
    dropOn(at(itemOf('Beach house'), 100, 20), 110);
    vi.advanceTimersByTime(400);
    expect(p.foldProject).toHaveBeenCalledWith('p1', 'p2');
  });

  it('a project on the bottom of another reorders, after returning to My order', async () => {
    vi.useFakeTimers();
    localStorage.setItem('orvane.sort.projects', '{"by":"title","rev":false}');
    const changes = [];
    const record = (e) => changes.push(e.detail);
    window.addEventListener('orvane-sort-changed', record);
    const { p } = renderSide();
    dragProject('Beach house');
    const el = at(itemOf('Carpool'), 100, 20);
    dragAt('dragOver', el, 117);
    expect(el.classList.contains('drop-after')).toBe(true);
    dragAt('drop', el, 117);
    await vi.advanceTimersByTimeAsync(400);
    window.removeEventListener('orvane-sort-changed', record);
    expect(changes).toEqual([{ list: 'projects', prev: { by: 'title', rev: false }, next: { by: 'mine', rev: false } }]);
    expect(localStorage.getItem('orvane.sort.projects')).toBeNull();
    expect(p.foldProject).not.toHaveBeenCalled();
    expect(calls).toEqual([['reorder_projects', { ids: ['p1', 'p2'] }]]);
  });

  it('a project dropped on itself does nothing', () => {
    vi.useFakeTimers();
    const { p } = renderSide();
    dragProject('Carpool');
    expect(dropOn(itemOf('Carpool'))).toBe(true);
    vi.advanceTimersByTime(500);
    expect(p.foldProject).not.toHaveBeenCalled();
    expect(p.act).not.toHaveBeenCalled();
  });

  it('a project item offers its name and the drag hint', () => {
    renderSide();
    const el = itemOf('Carpool');
    expect(el.getAttribute('draggable')).toBe('true');
    expect(el.title).toBe('Drag onto another project to make it a task there');
  });
});
