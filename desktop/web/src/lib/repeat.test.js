import { describe, expect, it } from 'vitest';
import {
  buildRule, readInterval, relativeLine, repeatLabel, repeatMode, toggleDay,
} from './repeat.js';

const SECOND_TUESDAY = { kind: 'relativeMonthly', interval: 1, daysOfWeek: ['tuesday'],
  index: 'second' };

describe('repeat rules', () => {
  it.each([
    ['daily', 1, null, { kind: 'daily', interval: 1 }],
    ['weekly', 1, null, { kind: 'weekly', interval: 1, daysOfWeek: ['wednesday'] }],
    ['weekly', 2, [], { kind: 'weekly', interval: 2, daysOfWeek: ['wednesday'] }],
    ['weekly', 1, ['monday', 'friday'], { kind: 'weekly', interval: 1, daysOfWeek: ['monday', 'friday'] }],
    ['monthly', 3, null, { kind: 'absoluteMonthly', interval: 3, dayOfMonth: 15 }],
    ['yearly', 1, null, { kind: 'absoluteYearly', interval: 1, month: 5, dayOfMonth: 15 }],
    ['none', 1, null, null],
  ])('%s every %i from Wednesday 2024-05-15', (mode, interval, days, rule) => {
    expect(buildRule(mode, interval, days, '2024-05-15')).toEqual(rule);
  });

  it('a month end and the year boundary come from the due date', () => {
    expect(buildRule('monthly', 1, null, '2026-01-31')).toEqual(
      { kind: 'absoluteMonthly', interval: 1, dayOfMonth: 31 });
    expect(buildRule('yearly', 1, null, '2026-12-31')).toEqual(
      { kind: 'absoluteYearly', interval: 1, month: 12, dayOfMonth: 31 });
    expect(buildRule('weekly', 1, null, '2027-01-03')).toEqual(
      { kind: 'weekly', interval: 1, daysOfWeek: ['sunday'] });
  });

  it('an imported relative rule keeps its pattern with a new interval, not a new kind', () => {
    expect(buildRule('monthly', 2, null, '2024-05-15', SECOND_TUESDAY)).toEqual(
      { ...SECOND_TUESDAY, interval: 2 });
    expect(buildRule('yearly', 1, null, '2024-05-15', SECOND_TUESDAY)).toEqual(
      { kind: 'absoluteYearly', interval: 1, month: 5, dayOfMonth: 15 });
    const yearly = { kind: 'relativeYearly', interval: 1, daysOfWeek: ['monday'], index: 'first', month: 9 };
    expect(buildRule('yearly', 4, null, '2024-05-15', yearly)).toEqual({ ...yearly, interval: 4 });
  });

  it.each([
    [null, 'none'],
    [{ kind: 'daily', interval: 1 }, 'daily'],
    [{ kind: 'weekly', interval: 1 }, 'weekly'],
    [{ kind: 'absoluteMonthly', interval: 1 }, 'monthly'],
    [SECOND_TUESDAY, 'monthly'],
    [{ kind: 'absoluteYearly', interval: 1 }, 'yearly'],
    [{ kind: 'relativeYearly', interval: 1 }, 'yearly'],
  ])('mode of %j is %s', (rec, mode) => {
    expect(repeatMode(rec)).toBe(mode);
  });

  it.each([
    ['3', 3], ['0', 1], ['', 1], ['-2', 1], ['abc', 1], ['2.7', 2], ['5000', 999],
  ])('interval typed as %j is %i', (text, n) => {
    expect(readInterval(text)).toBe(n);
  });

  it('weekday buttons add and remove days in week order; the last day stays', () => {
    const rec = { kind: 'weekly', interval: 2, daysOfWeek: ['wednesday'] };
    const more = toggleDay(rec, 'monday');
    expect(more).toEqual({ kind: 'weekly', interval: 2, daysOfWeek: ['monday', 'wednesday'] });
    expect(toggleDay(more, 'wednesday')).toEqual({ kind: 'weekly', interval: 2, daysOfWeek: ['monday'] });
    expect(toggleDay(rec, 'wednesday')).toBe(null);
  });

  it('describing', () => {
    expect(repeatLabel('every week on wed')).toBe('Every week on wed');
    expect(repeatLabel('')).toBe('Repeats');
    expect(repeatLabel(null)).toBe('Repeats');
    expect(relativeLine(SECOND_TUESDAY)).toBe('On the second tuesday (imported from To Do)');
  });
});
