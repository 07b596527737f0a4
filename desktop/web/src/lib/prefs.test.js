import { afterEach, describe, expect, it, vi } from 'vitest';
import { readNav, readOpenAt, readSchedView, readShowCompleted, readStartHome, textScale, writeNav, writeShowCompleted } from './prefs.js';

afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
});

describe('stored preferences', () => {
  it.each([
    [null, { kind: 'inbox' }],
    ['{"kind":"search","id":"milk"}', { kind: 'inbox' }],
    ['{"kind":"project","id":"p1"}', { kind: 'project', id: 'p1' }],
    ['{"kind":"next"}', { kind: 'next' }],
    ['not json', { kind: 'inbox' }],
    ['[1,2]', { kind: 'inbox' }],
    ['{"kind":3}', { kind: 'inbox' }],
  ])('orvane.nav %s reads as %j', (stored, want) => {
    if (stored !== null) localStorage.setItem('orvane.nav', stored);
    expect(readNav()).toEqual(want);
  });

  it.each([
    [{}, true],
    [{ 'orvane.openAt': 'home', 'orvane.home': '0' }, true],
    [{ 'orvane.openAt': 'last', 'orvane.home': '0' }, false],
    [{ 'orvane.openAt': 'last', 'orvane.home': '1' }, true],
    [{ 'orvane.openAt': 'sometimes', 'orvane.home': '0' }, true],
  ])('starts on Home with %j: %s', (stored, home) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    expect(readStartHome()).toBe(home);
  });

  it('text scale 1.3 reads as 1, 1.25 as 1.25', () => {
    localStorage.setItem('orvane.textScale', '1.3');
    expect(textScale()).toBe(1);
    localStorage.setItem('orvane.textScale', '1.25');
    expect(textScale()).toBe(1.25);
  });

  it('storage that throws gives the defaults and drops writes', () => {
    const broken = {
      getItem: () => { throw new Error('SecurityError'); },
      setItem: () => { throw new Error('QuotaExceededError'); },
      removeItem: () => { throw new Error('SecurityError'); },
    };
    vi.stubGlobal('localStorage', broken);
    expect(readNav()).toEqual({ kind: 'inbox' });
    expect(readStartHome()).toBe(true);
    expect(readOpenAt()).toBe('home');
    expect(readShowCompleted()).toBe(false);
    expect(readSchedView()).toBe('list');
    expect(() => writeNav({ kind: 'next' })).not.toThrow();
    expect(() => writeShowCompleted(true)).not.toThrow();
  });

  it('missing storage opens on Home', () => {
    vi.stubGlobal('localStorage', undefined);
    expect(readStartHome()).toBe(true);
  });
});
