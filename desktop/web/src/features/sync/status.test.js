import { describe, expect, it } from 'vitest';
import { qrSource, syncButton } from './status.js';
import { timeOrDate } from '../../lib/dates.js';

describe('sync button per sync info', () => {
  const now = new Date('2026-12-16T15:00:00');
  const last = '2026-12-16T14:58:00';
  const base = { enabled: true, running: false, last: null, error: null, files_full: false };
  it.each([
    ['not loaded', null, '☁️', 'Sync is off', false],
    ['off', { ...base, enabled: false }, '☁️', 'Sync is off', false],
    ['off with an old error', { ...base, enabled: false, error: 'x' }, '☁️', 'Sync is off', true],
    ['running', { ...base, running: true }, '✅', 'Syncing...', false],
    ['running with an error', { ...base, running: true, error: 'relay down' }, '⚠️', 'Syncing...', true],
    ['error', { ...base, error: 'relay down', last }, '⚠️', 'Sync problem', true],
    ['synced', { ...base, last }, '✅', `Synced ${timeOrDate(last, now)}`, false],
    ['on, never synced', base, '✅', 'Sync on', false],
  ])('%s', (_name, info, icon, label, danger) => {
    const b = syncButton(info, now);
    expect(b.icon).toBe(icon);
    expect(b.label).toBe(label);
    expect(b.danger).toBe(danger);
    expect(b.title).toBe(info?.error ?? '');
  });

  it('a last time today shows the time of day', () => {
    expect(syncButton({ ...base, last }, now).label).toMatch(/^Synced \d{1,2}[:.]58/);
  });
});

describe('QR picture', () => {
  it('is a data address holding the whole SVG, escaped', () => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><path d="M0 0h1v1z"/></svg>';
    const src = qrSource(svg);
    expect(src.startsWith('data:image/svg+xml;charset=utf-8,')).toBe(true);
    expect(decodeURIComponent(src.slice(src.indexOf(',') + 1))).toBe(svg);
    expect(src).not.toMatch(/[<>"# ]/);
  });
});
