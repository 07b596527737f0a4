import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  TASK_TYPE,
  afterDrag,
  beginProjectDrag,
  beginTaskDrag,
  dragState,
  dropClass,
  dropZone,
  endDrag,
  placeId,
  pointerRatio,
  takeDrag,
} from './dnd.js';
import { flushPendingChanges } from './pendingChanges.js';

describe('drop zones', () => {
  const both = { reorder: true, into: true };
  it.each([
    [0, both, 'before'],
    [0.29, both, 'before'],
    [0.3, both, 'into'],
    [0.5, both, 'into'],
    [0.7, both, 'into'],
    [0.71, both, 'after'],
    [1, both, 'after'],
    [0.2, { reorder: true, into: false }, 'before'],
    [0.5, { reorder: true, into: false }, 'before'],
    [0.51, { reorder: true, into: false }, 'after'],
    [0.05, { reorder: false, into: true }, 'into'],
    [0.95, { reorder: false, into: true }, 'into'],
    [0.5, { reorder: false, into: false }, null],
  ])('ratio %f with %j is %s', (r, can, zone) => {
    expect(dropZone(r, can)).toBe(zone);
  });

  it('measures the pointer against the element', () => {
    const el = { getBoundingClientRect: () => ({ top: 100, height: 40 }) };
    expect(pointerRatio({ clientY: 110 }, el)).toBe(0.25);
    expect(pointerRatio({ clientY: 5 }, { getBoundingClientRect: () => ({ top: 0, height: 0 }) })).toBe(0.5);
  });

  it.each([
    ['before', 'drop-before'],
    ['after', 'drop-after'],
    ['into', 'drop-into'],
    [null, ''],
  ])('indicator %s shows %s', (at, cls) => {
    expect(dropClass(at)).toBe(cls);
  });
});

describe('placing ids', () => {
  it.each([
    [['a', 'b', 'c', 'd'], 'd', 'b', 'before', ['a', 'd', 'b', 'c']],
    [['a', 'b', 'c', 'd'], 'a', 'c', 'after', ['b', 'c', 'a', 'd']],
    [['a', 'b', 'c'], 'a', 'c', 'after', ['b', 'c', 'a']],
    [['a', 'b', 'c'], 'c', 'a', 'before', ['c', 'a', 'b']],
    [['a', 'b'], 'x', 'a', 'before', ['x', 'a', 'b']], // from another list
    [['a', 'b'], 'a', 'zz', 'before', ['b', 'a']],
  ])('%j moving %s %s %s', (ids, dragged, target, at, want) => {
    expect(placeId(ids, dragged, target, at)).toEqual(want);
  });
});

describe('drag state and data', () => {
  afterEach(endDrag);
  const transfer = () => {
    const data = {};
    return { data, setData: (t, v) => { data[t] = v; }, effectAllowed: 'all' };
  };

  it('a task drag offers its id and title, and remembers its group', () => {
    const dt = transfer();
    beginTaskDrag({ dataTransfer: dt }, { id: 't1', title: 'Buy milk' }, 'Work');
    expect(dt.data).toEqual({ [TASK_TYPE]: 't1', 'text/plain': 'Buy milk' });
    expect(dt.effectAllowed).toBe('move');
    expect(dragState()).toEqual({ taskId: 't1', group: 'Work', projectId: null });
  });

  it('a project drag offers only its name and clears the task', () => {
    beginTaskDrag({ dataTransfer: transfer() }, { id: 't1', title: 'x' });
    const dt = transfer();
    beginProjectDrag({ dataTransfer: dt }, { id: 'p1', name: 'Garden' }, 'Active');
    expect(dt.data).toEqual({ 'text/plain': 'Garden' });
    expect(dragState()).toEqual({ taskId: null, group: 'Active', projectId: 'p1' });
  });

  it('a drop takes the drag once', () => {
    beginTaskDrag({}, { id: 't2', title: 'y' }, '');
    expect(takeDrag().taskId).toBe('t2');
    expect(takeDrag().taskId).toBeNull();
  });
});

describe('after-drag runner', () => {
  afterEach(() => vi.useRealTimers());

  it('runs once, just after dragend', () => {
    vi.useFakeTimers();
    const action = vi.fn();
    afterDrag(action, document);
    document.dispatchEvent(new Event('dragend'));
    expect(action).not.toHaveBeenCalled();
    vi.advanceTimersByTime(0);
    expect(action).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    document.dispatchEvent(new Event('dragend'));
    vi.advanceTimersByTime(10);
    expect(action).toHaveBeenCalledTimes(1);
  });

  it('runs at once, and once, when Undo or Redo asks for the held changes', () => {
    vi.useFakeTimers();
    const action = vi.fn();
    afterDrag(action, document);
    flushPendingChanges();
    expect(action).toHaveBeenCalledTimes(1);
    document.dispatchEvent(new Event('dragend'));
    vi.advanceTimersByTime(1000);
    flushPendingChanges();
    expect(action).toHaveBeenCalledTimes(1);
  });

  it('runs after 400 ms when no dragend comes', () => {
    vi.useFakeTimers();
    const action = vi.fn();
    afterDrag(action, document);
    vi.advanceTimersByTime(399);
    expect(action).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(action).toHaveBeenCalledTimes(1);
  });
});
