import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act as flush, cleanup, createEvent, fireEvent, render, screen, within } from '@testing-library/react';
import { beginTaskDrag, endDrag } from '../../lib/dnd.js';
import { rememberIcons } from '../../lib/icons.js';
import { setShell } from '../../lib/native/shell.js';
import userEvent from '@testing-library/user-event';
import { DEFAULT_PITCH } from './sideWindow.js';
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

// drags and drops, as the page's drag code sees them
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
const dragProject = (label) => {
  fireEvent.dragStart(itemOf(label), { dataTransfer: transfer() });
};
const at = (el, top, height) => {
  el.getBoundingClientRect = () => ({ top, height, left: 0, right: 200, bottom: top + height, width: 200 });
  return el;
};


describe('drops on the sidebar', () => {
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

describe('a long sidebar', () => {
  // 300 projects, 50 contexts, 50 areas; jsdom lays nothing out, so the
  // scroller's place and size and where each group's items begin are put on
  // by hand (items at the default pitch, nothing between them)
  const many = (n, kind, extra = {}) =>
    Array.from({ length: n }, (_, i) => named(`${kind}${i}`, `${kind} ${i}`, extra));
  const LONG = {
    ...SIDE,
    projects: many(300, 'P', { status: 'active' }),
    contexts: many(50, 'C'),
    areas: many(50, 'A'),
  };
  const PITCH = DEFAULT_PITCH;
  const TOPS = { project: 400, context: 400 + 300 * PITCH + 40, area: 400 + 350 * PITCH + 80 };
  const layOut = (container, scrollTop, height = 600) => {
    const side = container.querySelector('.side');
    Object.defineProperty(side, 'scrollTop', { value: scrollTop, configurable: true });
    Object.defineProperty(side, 'clientHeight', { value: height, configurable: true });
    for (const [kind, top] of Object.entries(TOPS)) {
      const items = side.querySelector(`[data-group="${kind}"] > .side-group-items`);
      if (items) items.getBoundingClientRect = () => ({ top: top - scrollTop, bottom: 0, left: 0, right: 0 });
    }
    fireEvent.scroll(side);
  };
  const shown = (kind) => [...document.querySelectorAll(`[data-group="${kind}"] .side-name`)].map((n) => n.textContent);
  const numbers = (kind) => shown(kind).map((t) => Number(t.split(' ')[1]));
  const gaps = (kind) => [...document.querySelectorAll(`[data-group="${kind}"] .side-gap`)].map((g) => parseFloat(g.style.height));
  // the number of items a group's mounted items and gaps stand for
  const extent = (kind) => shown(kind).length + gaps(kind).reduce((n, px) => n + px / PITCH, 0);

  it('mounts only the items near the visible part and keeps the others as gaps of their height', () => {
    const { container } = renderSide({ side: LONG });
    layOut(container, 0);
    // projects from 400 px: the band [-300, 900) holds items 0 to 16
    expect(numbers('project')).toEqual([...Array.from({ length: Math.ceil((900 - 400) / PITCH) }, (_, i) => i), 299]);
    expect(gaps('project')).toEqual([(299 - 17) * PITCH]);
    expect(numbers('context')).toEqual([0, 49]);
    expect(numbers('area')).toEqual([0, 49]);
    for (const [kind, n] of [['project', 300], ['context', 50], ['area', 50]]) expect(extent(kind)).toBe(n);

    layOut(container, 5000);
    const first = Math.floor((5000 - 300 - 400) / PITCH);
    const end = Math.ceil((5000 + 600 + 300 - 400) / PITCH);
    expect(numbers('project')).toEqual([0, ...Array.from({ length: end - first }, (_, i) => first + i), 299]);
    expect(extent('project')).toBe(300);

    // where contexts end and areas begin
    layOut(container, TOPS.area - 300);
    const from = Math.floor((TOPS.area - 600 - TOPS.context) / PITCH);
    expect(numbers('context')).toEqual([0, ...Array.from({ length: 50 - from }, (_, i) => from + i)]);
    expect(numbers('area')).toEqual([...Array.from({ length: Math.ceil(600 / PITCH) }, (_, i) => i), 49]);
    expect(extent('context')).toBe(50);
    expect(extent('area')).toBe(50);
  });

  it('a sidebar of up to 100 items mounts every one', () => {
    const { container } = renderSide({ side: { ...LONG, projects: LONG.projects.slice(0, 40), areas: LONG.areas.slice(0, 10) } });
    layOut(container, 0);
    expect(shown('project')).toHaveLength(40);
    expect(shown('context')).toHaveLength(50);
    expect(shown('area')).toHaveLength(10);
    expect(container.querySelector('.side-gap')).toBeNull();
  });

  it('keeps the current view\'s item mounted wherever the sidebar is scrolled', () => {
    const { container } = renderSide({ side: LONG, nav: { kind: 'project', id: 'P200' } });
    layOut(container, 0);
    expect(itemOf('P 200').className).toContain('active');
    expect(numbers('project')).toContain(200);
    expect(extent('project')).toBe(300);
  });

  it('Tab from the last mounted item reaches the next item, Shift+Tab the previous one', async () => {
    const user = userEvent.setup();
    const { container } = renderSide({ side: LONG });
    layOut(container, 0);
    const last = Math.max(...numbers('project').filter((n) => n < 299));
    expect(shown('project')).not.toContain(`P ${last + 1}`);
    await flush(async () => {
      itemOf(`P ${last}`).focus();
    });
    expect(numbers('project')).toContain(last + 1);
    await user.tab();
    expect(document.activeElement).toBe(itemOf(`P ${last + 1}`));
    await user.tab();
    expect(document.activeElement).toBe(itemOf(`P ${last + 2}`));
    // the focused item stays when the sidebar scrolls away from it
    layOut(container, 8000);
    expect(document.activeElement).toBe(itemOf(`P ${last + 2}`));
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(itemOf(`P ${last + 1}`));
    // from the head's "+" Tab reaches the first project, even scrolled away
    await flush(async () => {
      screen.getByTitle('New project').focus();
    });
    await user.tab();
    expect(document.activeElement).toBe(itemOf('P 0'));
  });

  it('"+" opens the input after the last project, the group keeping its height', () => {
    localStorage.setItem('orvane.fold.project', '1');
    const { container } = renderSide({ side: LONG });
    layOut(container, 0);
    // the field is brought into view by the click's own commit, not later
    const scrolled = [];
    Element.prototype.scrollIntoView = function into(how) {
      scrolled.push({ el: this, how });
    };
    try {
      fireEvent.click(screen.getByTitle('New project'));
      const field = screen.getByPlaceholderText('New project');
      expect(scrolled).toEqual([{ el: field, how: { block: 'nearest' } }]);
    } finally {
      delete Element.prototype.scrollIntoView;
    }
    layOut(container, 0);
    const input = screen.getByPlaceholderText('New project');
    expect(document.activeElement).toBe(input);
    expect(input.previousElementSibling).toBe(itemOf('P 299'));
    expect(extent('project')).toBe(300);
  });

  it('takes drops on its mounted items and keeps the dragged project mounted', () => {
    vi.useFakeTimers();
    const { p, container } = renderSide({ side: LONG });
    layOut(container, 5000);
    dragProject('P 150');
    layOut(container, 9000);
    expect(numbers('project')).toContain(150);
    dropOn(at(itemOf('P 280'), 100, 20), 110);
    vi.advanceTimersByTime(400);
    expect(p.foldProject).toHaveBeenCalledWith('P150', 'P280');
    endDrag();
    vi.useRealTimers();
  });
});
