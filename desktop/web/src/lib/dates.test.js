import { describe, expect, it } from 'vitest';
import { addDays, ageText, dayLabel, parseDay, todayText } from './dates.js';
import { badgeText, fontFactor } from './badge.js';

describe('dates', () => {
  it('today text is the local date, zero-padded', () => {
    expect(todayText(new Date(2026, 0, 5, 23, 59))).toBe('2026-01-05');
  });

  it('day parse reads local midnight of the first ten characters', () => {
    const d = parseDay('2026-03-09T15:00:00Z');
    expect([d.getFullYear(), d.getMonth(), d.getDate(), d.getHours()]).toEqual([2026, 2, 9, 0]);
  });

  it('adds calendar days across months and years', () => {
    expect(addDays('2026-12-31', 1)).toBe('2027-01-01');
    expect(addDays('2026-03-01', -1)).toBe('2026-02-28');
  });

  it.each([
    ['2026-05-10', 'Today'],
    ['2026-05-11', 'Tomorrow'],
    ['2026-05-09', 'Yesterday'],
  ])('day label of %s is %s', (date, label) => {
    expect(dayLabel(date, '2026-05-10')).toBe(label);
  });

  it('three days ago is a short date, another year carries its year', () => {
    expect(dayLabel('2026-05-07', '2026-05-10')).not.toMatch(/^(Mon|Tue|Wed|Thu|Fri|Sat|Sun)/);
    expect(dayLabel('2025-05-07', '2026-05-10')).toMatch(/2025/);
  });

  it('age text', () => {
    const now = new Date(2026, 4, 10, 12);
    expect(ageText('nonsense', now)).toBe('');
    expect(ageText(new Date(2026, 4, 10, 1).toISOString(), now)).toBe('today');
    expect(ageText(new Date(2026, 4, 9, 1).toISOString(), now)).toBe('yesterday');
    expect(ageText(new Date(2026, 4, 1, 12).toISOString(), now)).toBe('9 days ago');
    expect(ageText(new Date(2025, 4, 10, 12).toISOString(), now)).toBe('12 months ago');
    expect(ageText(new Date(2023, 4, 10, 12).toISOString(), now)).toBe('3 years ago');
  });
});

describe('badge text', () => {
  it.each([
    [1, '1', 1.6],
    [42, '42', 1.32],
    [99, '99', 1.32],
    [120, '99+', 0.95],
  ])('%i draws %s', (count, text, factor) => {
    expect(badgeText(count)).toBe(text);
    expect(fontFactor(text)).toBe(factor);
  });
});
