// The key table, the outside-click rule, the task menu's placement, toast
// times and the guard against stray file drops.
import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { placeInside } from '../components/Menu.jsx';
import { toastMs } from '../components/Toast.jsx';
import { guardStrayDrops } from './dropGuard.js';
import { useOutsideDeselect } from './useOutsideDeselect.js';
import { shortcutOf } from './useShortcuts.js';

afterEach(cleanup);

const input = document.createElement('input');
const div = document.createElement('div');

describe('keyboard shortcuts', () => {
  it.each([
    [{ key: 'n', ctrlKey: true, target: input }, 'capture'],
    [{ key: 'N', metaKey: true, target: div }, 'capture'],
    [{ key: 'f', ctrlKey: true, target: input }, 'search'],
    [{ key: 'z', ctrlKey: true, target: div }, 'undo'],
    [{ key: 'z', ctrlKey: true, target: input }, null],
    [{ key: 'Z', ctrlKey: true, shiftKey: true, target: div }, 'redo'],
    [{ key: 'y', ctrlKey: true, target: div }, 'redo'],
    [{ key: 't', target: div }, 'today'],
    [{ key: 'T', target: div }, 'today'],
    [{ key: 't', target: input }, null],
    [{ key: 't', altKey: true, target: div }, null],
    [{ key: 't', ctrlKey: true, target: div }, null],
    [{ key: 'Escape', target: div }, 'escape'],
    [{ key: 'Escape', target: input }, null],
  ])('%j → %s', (e, want) => {
    expect(shortcutOf(e)).toBe(want);
  });
});

function Deselect({ select }) {
  useOutsideDeselect(true, select);
  return (
    <div>
      <div className="detail" data-testid="editor">editor</div>
      <div data-testid="list">list</div>
    </div>
  );
}

describe('outside-click deselect', () => {
  const press = (el, x, y) => fireEvent.pointerDown(el, { clientX: x, clientY: y });
  const release = (el, x, y) => fireEvent.pointerUp(el, { clientX: x, clientY: y });

  it.each([
    ['a click outside', 'list', 'list', 5, true],
    ['a press in the editor, released outside', 'editor', 'list', 0, false],
    ['a press outside, released in the editor', 'list', 'editor', 0, false],
    ['a drag of more than 10 px', 'list', 'list', 11, false],
  ])('%s', (_n, from, to, moved, deselects) => {
    const select = vi.fn();
    const { getByTestId } = render(<Deselect select={select} />);
    press(getByTestId(from), 100, 100);
    release(getByTestId(to), 100 + moved, 100);
    expect(select.mock.calls).toEqual(deselects ? [[null]] : []);
  });

  // The editor's field has the focus; a click lands on `pressed`. The press
  // moves the focus as the web view does (to a field pressed, to nothing for
  // plain text), unless the page prevented that; then the release.
  function Fields({ select, onLeave }) {
    useOutsideDeselect(true, select);
    return (
      <div>
        <div className="detail">
          <input data-testid="title" onBlur={onLeave} />
        </div>
        <input data-testid="search" />
        <p data-testid="text">text</p>
      </div>
    );
  }

  it.each([
    ['a field outside: it takes and keeps the focus', 'search', 'moves', 'search'],
    ['plain text outside: the focus goes to nothing', 'text', 'moves', null],
    ['a press that kept the focus where it was: the editor field is left', 'text', 'stays', null],
    ['the focused field outside, pressed again: it keeps the focus', 'search', 'from-search', 'search'],
  ])('%s', (_n, pressed, focus, focusedAfter) => {
    const select = vi.fn();
    const onLeave = vi.fn();
    const { getByTestId } = render(<Fields select={select} onLeave={onLeave} />);
    const start = focus === 'from-search' ? getByTestId('search') : getByTestId('title');
    start.focus();
    const target = getByTestId(pressed);
    press(target, 50, 50);
    if (focus === 'moves') {
      if (target.tagName === 'INPUT') target.focus();
      else document.activeElement.blur();
    }
    release(target, 51, 50);
    expect(select.mock.calls).toEqual([[null]]);
    const active = document.activeElement === document.body ? null : document.activeElement.dataset.testid;
    expect(active).toBe(focusedAfter);
    expect(onLeave).toHaveBeenCalledTimes(focus === 'from-search' ? 0 : 1);
  });
});

describe('floating parts', () => {
  it('keeps the task menu inside the window', () => {
    expect(placeInside(1180, 790, 220, 300, 1200, 800)).toEqual({ left: 972, top: 492 });
    expect(placeInside(10, 2, 220, 300, 1200, 800)).toEqual({ left: 10, top: 8 });
  });

  it.each([
    [{ text: 'Undid: x', action: 'undo', redo: true, say: true }, 7000],
    [{ text: 'x', action: 'undo' }, 4000],
    [{ text: 'Nothing to undo' }, 3000],
  ])('toast %j lasts %i ms', (toast, ms) => {
    expect(toastMs(toast)).toBe(ms);
  });

  it('refuses a file dropped outside a drop zone, and leaves a zone its own drop', () => {
    const stop = guardStrayDrops(document);
    const zone = document.createElement('div');
    document.body.append(zone);
    zone.addEventListener('dragover', (e) => e.preventDefault());
    const over = new Event('dragover', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(over);
    expect(over.defaultPrevented).toBe(true);
    const drop = new Event('drop', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(drop);
    expect(drop.defaultPrevented).toBe(true);
    const inZone = new Event('dragover', { bubbles: true, cancelable: true });
    zone.dispatchEvent(inZone);
    expect(inZone.defaultPrevented).toBe(true);
    stop();
    zone.remove();
  });
});
