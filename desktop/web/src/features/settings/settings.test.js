import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { changeTextSize, scaleLabel, stepScale, textSizeStep } from './textScale.js';
import { fileName, notesText, syncSummary } from './summary.js';
import { textScale } from '../../lib/prefs.js';

describe('text size steps', () => {
  it.each([
    [1, 1, 1.1], [1.1, 1, 1.25], [1.4, 1, 1.6], [1.6, 1, 1.6],
    [1, -1, 0.9], [0.9, -1, 0.8], [0.8, -1, 0.8],
    [1.6, 0, 1], [0.8, 0, 1], [1.3, 1, 1.1], [1, 3, 1.4], [1, -9, 0.8],
  ])('from %s by %s is %s', (from, d, to) => {
    expect(stepScale(from, d)).toBe(to);
  });

  it.each([[1, '100%'], [1.25, '125%'], [0.8, '80%'], [1.6, '160%'], [1.1, '110%']])(
    '%s reads %s', (f, label) => expect(scaleLabel(f)).toBe(label));
});

describe('stored text size', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => document.documentElement.style.removeProperty('--fs-user'));

  it.each([['1.3', 1], ['1.25', 1.25], ['x', 1], ['0.8', 0.8], ['', 1], ['1.60', 1.6]])(
    'stored %j reads %s', (stored, f) => {
      localStorage.setItem('orvane.textScale', stored);
      expect(textScale()).toBe(f);
    });

  it('seven steps up stop at 1.6, stored and applied; reset is 1', () => {
    for (let i = 0; i < 7; i++) changeTextSize(1);
    expect(localStorage.getItem('orvane.textScale')).toBe('1.6');
    expect(document.documentElement.style.getPropertyValue('--fs-user')).toBe('1.6');
    changeTextSize(0);
    expect(localStorage.getItem('orvane.textScale')).toBe('1');
  });
});

describe('text size keys', () => {
  it.each([
    [{ ctrlKey: true, key: '=' }, 1], [{ ctrlKey: true, key: '+' }, 1],
    [{ metaKey: true, key: '-' }, -1], [{ ctrlKey: true, key: '0' }, 0],
    [{ ctrlKey: true, altKey: true, key: '=' }, null], [{ key: '+' }, null],
    [{ ctrlKey: true, key: 'z' }, null],
  ])('%j is %s', (e, step) => expect(textSizeStep(e)).toBe(step));
});

describe('sync summary', () => {
  const now = new Date('2026-12-16T15:00:00Z');
  it.each([
    [null, ''],
    [{ enabled: false }, 'off'],
    [{ enabled: true, error: 'relay down', last: '2026-12-16T14:59:50Z' }, 'problem: see the sync button'],
    [{ enabled: true, last: null }, 'on'],
    [{ enabled: true, last: '2026-12-16T14:59:50Z' }, 'on, just now'],
    [{ enabled: true, last: '2026-12-16T14:58:00Z' }, 'on, 2 min ago'],
    [{ enabled: true, last: '2026-12-16T14:00:31Z' }, 'on, 59 min ago'],
  ])('%j gives %j', (info, text) => expect(syncSummary(info, now)).toBe(text));

  it('an hour and more shows the time', () => {
    const text = syncSummary({ enabled: true, last: '2026-12-16T13:00:00Z' }, now);
    expect(text.startsWith('on, ')).toBe(true);
    expect(text).not.toMatch(/ago/);
  });
});

describe('update notes', () => {
  it.each([
    ['Fixes', 'Fixes'],
    ['Line one\n  continued', 'Line one continued'],
    ['A\n\tB', 'A B'],
    ['A\nB', 'A\nB'],
    ['A\n   \nB', 'A\n   \nB'],
    ['A\r\n  B', 'A B'],
    ['- one\n- two\n  more', '- one\n- two more'],
  ])('%j shows as %j', (notes, shown) => expect(notesText(notes)).toBe(shown));
});

describe('data file name', () => {
  it.each([
    ['/home/u/.local/share/com.vexum.kiv/kiv.db', 'kiv.db'],
    ['C:\\Users\\u\\kiv.db', 'kiv.db'],
    ['kiv.db', 'kiv.db'],
  ])('%s is %s', (path, name) => expect(fileName(path)).toBe(name));
});
