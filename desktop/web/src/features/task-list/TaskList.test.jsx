import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPendingChanges } from '../../lib/pendingChanges.js';
import { records } from '../../test/fakeNative.js';
import { DEFAULT_ROW_PX, FIRST_ROWS, OVERSCAN_PX, WINDOW_FROM } from './rowWindow.js';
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
const many = (n) => Array.from({ length: n }, (_, i) => ({ ...row, id: `t${i}`, title: `Task ${i}` }));

// A layout for the DOM environment, which has none: rows 40 px high (or as
// rowPx(id) says), gaps as
// high as their style says, stacked from the top of a scroller
// (overflow-y: auto) that shows `height` px. Returns the undo.
function fakeLayout(height, rowPx = () => 40) {
  const proto = HTMLElement.prototype;
  const saved = ['offsetHeight', 'clientHeight', 'scrollTop', 'getBoundingClientRect']
    .map((k) => [k, Object.getOwnPropertyDescriptor(proto, k) ?? Object.getOwnPropertyDescriptor(Element.prototype, k)]);
  const tall = (el) => {
    if (el.classList.contains('rows-gap')) return parseFloat(el.style.height) || 0;
    if (el.matches('[data-task]')) return rowPx(el.dataset.task);
    return [...el.children].reduce((n, c) => n + tall(c), 0);
  };
  const isScroller = (el) => el.style.overflowY === 'auto';
  const scrolled = new WeakMap();
  const topOf = (el) => {
    if (isScroller(el)) return 0;
    const parent = el.parentElement;
    if (!parent) return 0;
    let y = isScroller(parent) ? -(scrolled.get(parent) ?? 0) : topOf(parent);
    for (let s = parent.firstElementChild; s && s !== el; s = s.nextElementSibling) y += tall(s);
    return y;
  };
  Object.defineProperty(proto, 'offsetHeight', { configurable: true, get() { return tall(this); } });
  Object.defineProperty(proto, 'clientHeight', { configurable: true, get() { return isScroller(this) ? height : tall(this); } });
  Object.defineProperty(proto, 'scrollTop', { configurable: true,
    get() { return scrolled.get(this) ?? 0; }, set(v) { scrolled.set(this, v); } });
  proto.getBoundingClientRect = function rect() {
    const top = topOf(this);
    const h = isScroller(this) ? height : tall(this);
    return { top, bottom: top + h, left: 0, right: 800, width: 800, height: h, x: 0, y: top };
  };
  return () => {
    for (const [k, d] of saved) {
      if (d) Object.defineProperty(proto, k, d);
      else delete proto[k];
    }
  };
}

describe('task list', () => {
  it('mounts every row of a list up to the window size', () => {
    const rows = many(WINDOW_FROM);
    render(list({ rows }));
    expect(shown()).toBe(WINDOW_FROM);
    expect(document.querySelector('.rows-gap')).toBeNull();
  });

  it('a long list never laid out mounts its first rows and keeps the rest as a gap of their height', () => {
    const rows = many(300);
    const selectedRow = rows[250];
    render(list({ rows, selected: selectedRow.id, editor: (id) => <div className="detail">editor {id}</div>,
      reveal: { id: rows[200].id, flash: false, n: 1 } }));
    // the first rows, the revealed row and the open editor
    expect(shown()).toBe(FIRST_ROWS + 2);
    expect(document.querySelector(`[data-task="${rows[200].id}"] .task-title`).textContent).toBe('Task 200');
    expect(document.querySelector('.inline-edit-wrap').textContent).toBe(`editor ${selectedRow.id}`);
    const gaps = [...document.querySelectorAll('.rows-gap')].map((g) => g.style.height);
    const px = (n) => `${n * DEFAULT_ROW_PX}px`;
    expect(gaps).toEqual(['0px', px(200 - FIRST_ROWS), px(49), px(49)]);
  });

  it('a long list mounts the rows around the visible part and follows the scroll', async () => {
    const undo = fakeLayout(400);
    try {
      const rows = many(300);
      const onComplete = vi.fn();
      render(<div data-testid="scroller" style={{ overflowY: 'auto' }}>{list({ rows, onComplete })}</div>);
      const titles = () => [...document.querySelectorAll('.task-title')].map((t) => Number(t.textContent.slice(5)));
      const band = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);
      // rows overlapping [-overscan, 400 + overscan]
      expect(titles()).toEqual(band(0, Math.ceil((400 + OVERSCAN_PX) / 40)));
      const scroller = screen.getByTestId('scroller');
      scroller.scrollTop = 4000;
      act(() => scroller.dispatchEvent(new Event('scroll')));
      const first = Math.floor((4000 - OVERSCAN_PX) / 40);
      expect(titles()).toEqual(band(first, Math.ceil((4400 + OVERSCAN_PX) / 40)));
      expect(document.querySelector('.rows-gap').style.height).toBe(`${first * 40}px`);
      // a row mounted by the scroll works like any other: its check ticks it
      // and, after the tick's wait, completes it
      fireEvent.click(document.querySelector('[data-task="t100"] .check'));
      expect(document.querySelector('[data-task="t100"] .task').classList.contains('done')).toBe(true);
      expect(onComplete).not.toHaveBeenCalled();
      await waitFor(() => expect(onComplete).toHaveBeenCalledWith(rows[100]));
      cleanup();
    } finally {
      undo();
    }
  });

  it('a row first laid out above the visible part moves the scroll by its height\'s error, so the view stays put', () => {
    // rows 45 to 60 are 60 px high; the list estimates 40 from the first rows
    const tall = (id) => (Number(id.slice(1)) >= 45 && Number(id.slice(1)) <= 60 ? 60 : 40);
    const undo = fakeLayout(400, tall);
    try {
      render(<div data-testid="scroller" style={{ overflowY: 'auto' }}>{list({ rows: many(300) })}</div>);
      const scroller = screen.getByTestId('scroller');
      const scrollTo = (y) => {
        scroller.scrollTop = y;
        act(() => scroller.dispatchEvent(new Event('scroll')));
      };
      scrollTo(4000);
      // at 2000 the estimate puts row 50 at the top; rows 45 to 49 above it
      // turn out 20 px taller each once laid out
      scrollTo(2000);
      expect(scroller.scrollTop).toBe(2000 + 5 * 20);
      expect(document.querySelector('[data-task="t50"]').getBoundingClientRect().top).toBe(0);
      cleanup();
    } finally {
      undo();
    }
  });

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

  it('a task dragged over the open editor rings and tints it as "into", never the file-drop outline', () => {
    const rows = many(3);
    const onInto = vi.fn();
    render(list({ rows, selected: 't1', onInto, editor: () => <div className="detail inline compact" /> }));
    const transfer = { setData: () => {}, dropEffect: 'none', effectAllowed: 'all', types: ['application/x-kiv-task', 'text/plain'] };
    fireEvent.dragStart(document.querySelector('[data-task="t0"]'), { dataTransfer: transfer });
    const wrap = document.querySelector('.inline-edit-wrap');
    fireEvent.dragOver(wrap, { dataTransfer: transfer });
    expect(wrap.className).toBe('inline-edit-wrap drop-into');
    expect(document.querySelector('.dropping')).toBeNull();
    fireEvent.dragEnd(document.querySelector('[data-task="t0"]'), { dataTransfer: transfer });
  });

  it('a selected task done meanwhile shows once: in its place while done rows are hidden, else in Completed', () => {
    const [a, b] = many(2);
    const doneB = { ...b, status: 'done' };
    const editor = (id) => <div className="detail">editor {id}</div>;
    // the refresh kept it among the rows; the completed rows hold it too
    const props = { rows: [a, doneB], completed: [doneB], selected: b.id, editor };
    const { rerender } = render(list(props));
    expect([...document.querySelectorAll('[data-task]')].map((e) => e.dataset.task)).toEqual([a.id, b.id]);
    expect(document.querySelector('.done-group')).toBeNull();
    expect(screen.getByText('Show completed (1)')).toBeTruthy();
    rerender(list({ ...props, showCompleted: true }));
    expect(document.querySelectorAll('.detail')).toHaveLength(1);
    expect(document.querySelector('.done-group [data-task="t1"] .detail')).not.toBeNull();
    expect(document.querySelector('.done-group .group-head .muted').textContent).toBe('1');
  });

  it('a tick still waiting is sent at once when Undo or Redo asks for the held changes', () => {
    const onComplete = vi.fn();
    const rows = many(2);
    render(list({ rows, onComplete }));
    fireEvent.click(document.querySelector('[data-task="t1"] .check'));
    expect(onComplete).not.toHaveBeenCalled();
    flushPendingChanges();
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(onComplete).toHaveBeenCalledWith(rows[1]);
    flushPendingChanges();
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it('a row ticked just before its list goes away is still completed, at once', async () => {
    let sent;
    const onComplete = vi.fn(() => new Promise((resolve) => { sent = resolve; }));
    const rows = many(2);
    const { unmount } = render(list({ rows, onComplete }));
    fireEvent.click(document.querySelector('[data-task="t1"] .check'));
    expect(onComplete).not.toHaveBeenCalled();
    unmount();
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(onComplete).toHaveBeenCalledWith(rows[1]);
    // its answer comes to a list that is gone
    await act(async () => sent());
  });

  it('reports a reveal done once its row was found', () => {
    const onRevealed = vi.fn();
    render(list({ rows: many(3), reveal: { id: 't2', flash: true, n: 4 }, onRevealed }));
    expect(onRevealed).toHaveBeenCalledWith(4);
    expect(document.querySelector('[data-task="t2"]').classList.contains('flash')).toBe(true);
  });
});
