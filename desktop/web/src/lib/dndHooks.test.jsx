import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, createEvent, fireEvent, render } from '@testing-library/react';
import { endDrag } from './dnd.js';
import { useEditorDrop, useProjectRowsDnd, useTaskRowsDnd } from './dndHooks.js';

afterEach(() => {
  cleanup();
  endDrag();
  vi.useRealTimers();
  localStorage.clear();
});

const transfer = () => ({ setData: () => {}, dropEffect: 'none', effectAllowed: 'all' });
// jsdom has no DragEvent, so the pointer position is put on by hand
function drag(type, el, clientY = 0) {
  const ev = createEvent[type](el, { dataTransfer: transfer() });
  Object.defineProperty(ev, 'clientY', { value: clientY });
  return fireEvent(el, ev);
}
// every row is 20 px high, the first at the top
function layOut(container) {
  container.querySelectorAll('[data-task], [data-project]').forEach((el, i) => {
    el.getBoundingClientRect = () => ({ top: i * 20, height: 20 });
  });
}
const y = (i, r) => i * 20 + r * 20;

function TaskList({ groups, canReorder, onReorder, onInto }) {
  const { rowProps, dropClassOf } = useTaskRowsDnd({ canReorder, onReorder, onInto });
  return groups.map(([name, rows]) => {
    const ids = rows.filter((r) => r.status === 'open').map((r) => r.id);
    return rows.map((r) => (
      <div key={r.id} data-task={r.id} className={dropClassOf(r.id)} {...rowProps(r, name, ids)} />
    ));
  });
}

const t = (id, status = 'open') => ({ id, title: id.toUpperCase(), status });

function list(props) {
  const onReorder = vi.fn();
  const onInto = vi.fn();
  const view = render(<TaskList canReorder onReorder={onReorder} onInto={onInto} {...props} />);
  layOut(view.container);
  const row = (id) => view.container.querySelector(`[data-task="${id}"]`);
  return { onReorder, onInto, row };
}

describe('task rows', () => {
  const inbox = [['', [t('a'), t('b'), t('c'), t('d', 'done')]]];

  it.each([
    [0.1, 'drop-before', ['c', 'a', 'b']],
    [0.9, 'drop-after', ['a', 'c', 'b']],
  ])('a drop at %f of a row shows %s and reorders at once', (r, cls, ids) => {
    const { row, onReorder, onInto } = list({ groups: inbox });
    drag('dragStart', row('c'));
    drag('dragOver', row('a'), y(0, r));
    expect(row('a').className).toBe(cls);
    drag('drop', row('a'), y(0, r));
    expect(onReorder).toHaveBeenCalledWith(ids);
    expect(onInto).not.toHaveBeenCalled();
    expect(row('a').className).toBe('');
  });

  it('the middle makes it a step, after the drag', () => {
    vi.useFakeTimers();
    const { row, onReorder, onInto } = list({ groups: inbox });
    drag('dragStart', row('a'));
    drag('dragOver', row('b'), y(1, 0.5));
    expect(row('b').className).toBe('drop-into');
    drag('drop', row('b'), y(1, 0.5));
    expect(onInto).not.toHaveBeenCalled();
    drag('dragEnd', row('a'));
    vi.advanceTimersByTime(0);
    expect(onInto).toHaveBeenCalledWith('a', 'b');
    expect(onReorder).not.toHaveBeenCalled();
  });

  it('another group, or a view without reordering, only takes it in', () => {
    vi.useFakeTimers();
    const groups = [['Home', [t('a')]], ['Work', [t('b')]]];
    const { row, onReorder, onInto } = list({ groups });
    drag('dragStart', row('a'));
    drag('dragOver', row('b'), y(1, 0.05));
    expect(row('b').className).toBe('drop-into');
    drag('drop', row('b'), y(1, 0.05));
    vi.advanceTimersByTime(400);
    expect(onInto).toHaveBeenCalledWith('a', 'b');
    expect(onReorder).not.toHaveBeenCalled();
  });

  it('in its own group the middle 40 % takes it in', () => {
    const { row } = list({ groups: inbox, canReorder: true });
    drag('dragStart', row('a'));
    // both possible in one group: 30/40/30
    drag('dragOver', row('b'), y(1, 0.6));
    expect(row('b').className).toBe('drop-into');
  });

  it('a done task cannot be dragged and takes no drop', () => {
    const { row } = list({ groups: inbox });
    expect(row('d').getAttribute('draggable')).toBe('false');
    drag('dragStart', row('a'));
    expect(drag('dragOver', row('d'), y(3, 0.5))).toBe(true);
    expect(row('d').className).toBe('');
  });

  it('a row takes no drop of itself', () => {
    const { row } = list({ groups: inbox });
    drag('dragStart', row('a'));
    expect(drag('dragOver', row('a'), y(0, 0.5))).toBe(true);
  });
});

function Editor({ task, onInto }) {
  const { props, dropClass } = useEditorDrop(task, onInto);
  return <div data-editor className={dropClass} {...props} />;
}

describe('the open editor', () => {
  it('takes another task in, after the drag', () => {
    vi.useFakeTimers();
    const onInto = vi.fn();
    const rows = render(<TaskList groups={[['', [t('a')]]]} onReorder={() => {}} onInto={() => {}} />);
    const { container } = render(<Editor task={t('e')} onInto={onInto} />);
    const editor = container.querySelector('[data-editor]');
    drag('dragStart', rows.container.querySelector('[data-task="a"]'));
    expect(drag('dragOver', editor)).toBe(false);
    expect(editor.className).toBe('drop-into');
    drag('drop', editor);
    vi.advanceTimersByTime(400);
    expect(onInto).toHaveBeenCalledWith('a', 'e');
    expect(editor.className).toBe('');
  });

  it('refuses its own task and a done task', () => {
    const rows = render(<TaskList groups={[['', [t('a')]]]} onReorder={() => {}} onInto={() => {}} />);
    const own = render(<Editor task={t('a')} onInto={() => {}} />);
    const done = render(<Editor task={t('z', 'done')} onInto={() => {}} />);
    drag('dragStart', rows.container.querySelector('[data-task="a"]'));
    expect(drag('dragOver', own.container.querySelector('[data-editor]'))).toBe(true);
    expect(drag('dragOver', done.container.querySelector('[data-editor]'))).toBe(true);
  });
});

function Projects({ groups, onReorder }) {
  const { rowProps, dropClassOf } = useProjectRowsDnd(onReorder);
  return groups.map(([name, rows]) =>
    rows.map((p) => (
      <div key={p.id} data-project={p.id} className={dropClassOf(p.id)} {...rowProps(p, name, rows.map((x) => x.id))} />
    )),
  );
}

describe('projects screen rows', () => {
  const groups = [
    ['Active', [{ id: 'p1', name: 'One' }, { id: 'p2', name: 'Two' }, { id: 'p3', name: 'Three' }]],
    ['Someday', [{ id: 's1', name: 'Later' }]],
  ];

  it('reorder their group after returning the projects sort to My order', () => {
    vi.useFakeTimers();
    localStorage.setItem('orvane.sort.projects', '{"by":"title","rev":true}');
    const onReorder = vi.fn();
    const { container } = render(<Projects groups={groups} onReorder={onReorder} />);
    layOut(container);
    const row = (id) => container.querySelector(`[data-project="${id}"]`);
    expect(row('p1').title).toBe('Drag to reorder, or onto a project in the sidebar to make it a task there');
    drag('dragStart', row('p3'));
    drag('dragOver', row('p1'), y(0, 0.7));
    expect(row('p1').className).toBe('drop-after');
    drag('drop', row('p1'), y(0, 0.7));
    vi.advanceTimersByTime(400);
    expect(onReorder).toHaveBeenCalledWith(['p1', 'p3', 'p2']);
    expect(localStorage.getItem('orvane.sort.projects')).toBeNull();
  });

  it('refuse a project from the other group', () => {
    const { container } = render(<Projects groups={groups} onReorder={() => {}} />);
    drag('dragStart', container.querySelector('[data-project="s1"]'));
    expect(drag('dragOver', container.querySelector('[data-project="p1"]'))).toBe(true);
  });
});
