import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { addDays, dayLabel } from './dates.js';
import {
  calendarDay, isLate, isStarted, laterToday, monthCells, monthTitle, nextMonday, quickChoices,
  shiftMonth, timeOf,
} from './dateChoices.js';

// The same rules must hold in a European and an American zone, on the days
// their clocks change (2026: Europe 29 March and 25 October, the United
// States 8 March and 1 November).
const ZONES = {
  'Europe/Berlin': { spring: '2026-03-29', fall: '2026-10-25' },
  'America/New_York': { spring: '2026-03-08', fall: '2026-11-01' },
};

// A local clock time in the zone now in force.
const at = (day, hh, mm) => {
  const [y, m, d] = day.split('-').map(Number);
  return new Date(y, m - 1, d, hh, mm);
};

describe.each(Object.entries(ZONES))('in %s', (zone, dst) => {
  let saved;
  beforeAll(() => {
    saved = process.env.TZ;
    process.env.TZ = zone;
  });
  afterAll(() => {
    process.env.TZ = saved;
  });

  it.each([
    ['2026-12-16', '2026-12-21'], // Wednesday: five days on
    ['2026-12-14', '2026-12-21'], // Monday: a week on
    ['2026-12-19', '2026-12-21'], // Saturday
    ['2026-12-20', '2026-12-21'], // Sunday: the next day
    ['2026-12-30', '2027-01-04'], // across the year
    ['2026-02-26', '2026-03-02'], // across a month end
    ['2028-02-28', '2028-03-06'], // leap year (a Monday)
  ])('next Monday after %s is %s', (today, monday) => {
    expect(nextMonday(today)).toBe(monday);
  });

  it('next Monday across the clock changes', () => {
    expect(nextMonday(addDays(dst.spring, -1))).toBe(addDays(dst.spring, 1));
    expect(nextMonday(dst.fall)).toBe(addDays(dst.fall, 1));
  });

  it.each([
    [22, 30, null],
    [21, 0, null],
    [13, 10, '16:00'],
    [20, 59, '23:00'],
    [0, 0, '03:00'],
  ])('at %i:%i "Later today" offers %s', (hh, mm, hint) => {
    const got = laterToday(at('2026-05-14', hh, mm), '2026-05-14');
    expect(got && got.hint).toBe(hint);
    if (hint) expect(got.value).toBe(`2026-05-14T${hint}`);
  });

  it('"Later today" counts three hours of elapsed time on the clock-change days', () => {
    // 00:30 + 3 h is 04:30 on the wall clock when an hour is skipped, and
    // 02:30 when one is repeated.
    expect(laterToday(at(dst.spring, 0, 30), dst.spring).hint).toBe('04:00');
    expect(laterToday(at(dst.fall, 0, 30), dst.fall).hint).toBe('02:00');
  });

  it('time-mode choices at 13:10 and at 22:30', () => {
    const day = '2026-12-16';
    expect(quickChoices({ today: day, now: at(day, 13, 10), time: true })).toEqual([
      { label: 'Later today', hint: '16:00', value: '2026-12-16T16:00' },
      { label: 'Tomorrow', hint: '9:00', value: '2026-12-17T09:00' },
      { label: 'Next week', hint: 'Mon 9:00', value: '2026-12-21T09:00' },
    ]);
    expect(quickChoices({ today: day, now: at(day, 22, 30), time: true }).map((c) => c.label))
      .toEqual(['Tomorrow', 'Next week']);
  });

  it('date-mode choices on the last day of the year', () => {
    expect(quickChoices({ today: '2026-12-31' })).toEqual([
      { label: 'Today', hint: '', value: '2026-12-31' },
      { label: 'Tomorrow', hint: '', value: '2027-01-01' },
      { label: 'Next week', hint: 'Mon', value: '2027-01-04' },
    ]);
  });

  it('days move by calendar days over month ends and clock changes', () => {
    expect(addDays('2026-01-31', 1)).toBe('2026-02-01');
    expect(addDays('2028-02-28', 1)).toBe('2028-02-29');
    expect(addDays(dst.spring, 1)).toBe(addDays(addDays(dst.spring, 2), -1));
    expect(dayLabel(addDays(dst.spring, 1), dst.spring)).toBe('Tomorrow');
    expect(dayLabel(addDays(dst.fall, 1), dst.fall)).toBe('Tomorrow');
  });

  it.each([
    ['2026-08', 6, 31, 5], // the 1st on a Saturday: six empty cells before it
    ['2026-02', 0, 28, 0], // starts on a Sunday, four whole weeks
    ['2028-02', 2, 29, 4], // leap February
    ['2026-03', 0, 31, 4],
  ])('month grid of %s', (month, lead, count, trail) => {
    const cells = monthCells(month);
    expect([cells.lead, cells.days.length, cells.trail]).toEqual([lead, count, trail]);
    expect(cells.days[0]).toBe(`${month}-01`);
    expect((cells.lead + cells.days.length + cells.trail) % 7).toBe(0);
  });
});

describe('months', () => {
  it.each([
    ['2026-12', 1, '2027-01'],
    ['2026-01', -1, '2025-12'],
    ['2026-05', -12, '2025-05'],
    ['2026-05', 12, '2027-05'],
    ['2026-11', 14, '2028-01'],
  ])('%s moved by %i is %s', (month, n, out) => {
    expect(shiftMonth(month, n)).toBe(out);
  });

  it('titles in English', () => {
    expect(monthTitle('2024-05')).toBe('May 2024');
    expect(monthTitle('2027-01')).toBe('January 2027');
  });
});

describe('times and rows', () => {
  it.each([
    ['2026-05-14T18:30', '18:30'],
    ['2026-05-14', '09:00'],
    ['', '09:00'],
    [null, '09:00'],
    ['2026-05-14T07:05:00Z', '07:05'],
  ])('time of %s is %s', (value, time) => {
    expect(timeOf(value)).toBe(time);
  });

  it('calendar day, late and started rows', () => {
    const today = '2026-05-14';
    expect(calendarDay({ due: '2026-05-20', defer_until: '2026-05-01' })).toBe('2026-05-20');
    expect(calendarDay({ due: null, defer_until: '2026-05-01' })).toBe('2026-05-01');
    expect(calendarDay({ due: null, defer_until: null })).toBe(null);
    expect(isLate({ due: '2026-05-13' }, today)).toBe(true);
    expect(isLate({ due: '2026-05-14' }, today)).toBe(false);
    expect(isStarted({ due: null, defer_until: '2026-05-14' }, today)).toBe(true);
    expect(isStarted({ due: '2026-05-20', defer_until: '2026-05-01' }, today)).toBe(false);
    expect(isStarted({ due: null, defer_until: '2026-05-15' }, today)).toBe(false);
  });
});
