import { describe, expect, it } from 'vitest';
import { createRenameFocus } from './renameFocus.js';

const body = document.body;
const field = document.createElement('input');

// A key as the page's key handler sees it; prevented tells whether it was
// kept.
function key(k, extra = {}) {
  const e = { key: k, target: body, prevented: false, ...extra };
  e.preventDefault = () => {
    e.prevented = true;
  };
  return e;
}

describe('keys typed between a press on a title and its editor', () => {
  it('are kept from the press, through the click, until the editor takes them once', () => {
    const r = createRenameFocus();
    r.press('a');
    const space = key(' ');
    expect([r.hold(space, null), space.prevented]).toEqual([true, true]);
    r.click('a');
    expect(r.hold(key('t'), 'a')).toBe(true);
    expect(r.take('b')).toBeNull();
    expect(r.take('a')).toBe(' t');
    expect(r.take('a')).toBeNull();
    expect(r.hold(key('t'), 'a')).toBe(false);
  });

  it.each([
    ['Ctrl+Z', key('z', { ctrlKey: true })],
    ['Alt+T', key('t', { altKey: true })],
    ['a key with a name', key('Escape')],
    ['a key in a field', key('t', { target: field })],
  ])('leave alone %s', (_name, e) => {
    const r = createRenameFocus();
    r.press('a');
    expect([r.hold(e, null), e.prevented]).toEqual([false, false]);
  });

  it('end with a release that brought no click (a drag), dropping what was kept', () => {
    const r = createRenameFocus();
    r.press('a');
    r.hold(key('x'), null);
    r.release();
    expect(r.hold(key('t'), 'a')).toBe(false);
    r.click('a');
    expect(r.take('a')).toBe('');
  });

  it('end when the clicked task is no longer selected (its editor never took them)', () => {
    const r = createRenameFocus();
    r.press('a');
    r.click('a');
    expect(r.hold(key('t'), 'b')).toBe(false);
    expect(r.take('a')).toBeNull();
  });

  it('a release after the click keeps them for the editor', () => {
    const r = createRenameFocus();
    r.press('a');
    r.click('a');
    r.release();
    expect(r.take('a')).toBe('');
  });
});
