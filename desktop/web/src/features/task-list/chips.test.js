import { describe, expect, it } from 'vitest';
import { addDays } from '../../lib/dates.js';
import { records } from '../../test/fakeNative.js';
import { chipsOf, countText, groupRows, showsSun } from './chips.js';

const today = records.today;
const all = Object.values(records.views).flat();
const byTitle = (t) => all.find((r) => r.title === t);
const chips = (row, hide) => chipsOf(row, { today, hide }).map((c) => [c.cls, c.text, c.title]);
const base = byTitle('Tidy the desk');
const open = (extra) => ({ ...base, ...extra });

describe('task row chips', () => {
  it.each([
    ['due yesterday, open: red', open({ due: addDays(today, -1) }), [['chip date overdue', 'Yesterday', undefined]]],
    ['due today, open: accent', open({ due: today }), [['chip date due-today', 'Today', undefined]]],
    ['due yesterday, done: plain', open({ due: addDays(today, -1), status: 'done', completed_at: `${today}T08:00:00Z` }),
      [['chip date', 'Yesterday', undefined], ['chip', `done ${today}`, undefined]]],
    ['starts later', open({ defer_until: addDays(today, 1) }), [['chip', 'starts Tomorrow', undefined]]],
    ['started, no due date', open({ defer_until: today }), [['chip', '🚀 started Today', 'Its start date has come']]],
    ['started but due: only the date', open({ defer_until: today, due: addDays(today, 1) }),
      [['chip date', 'Tomorrow', undefined]]],
    ['repeating', open({ repeats: 'every week on mon' }), [['chip', '↻ week on mon', 'every week on mon']]],
    ['steps and notes', open({ steps_total: 3, steps_done: 1, has_notes: true }),
      [['chip', '1/3 steps', undefined], ['chip', '📝', 'Has notes']]],
    ['waiting on someone', byTitle('Contract from Alex'), [['chip', 'waiting on Alex', undefined]]],
  ])('%s', (_n, row, want) => {
    expect(chips(row)).toEqual(want);
  });

  it('shows project, area and contexts unless hidden; a context view hides its own', () => {
    const paint = byTitle('Choose the paint');
    expect(chips(paint).slice(0, 2)).toEqual([['chip project', 'Renovate the kitchen', undefined], ['chip', 'Work', undefined]]);
    expect(chips(paint, { area: true, project: true }).map((c) => c[1])).not.toContain('Work');
    const plumber = byTitle('Call the plumber');
    expect(chips(plumber).map((c) => c[1])).toContain('@phone');
    expect(chips(plumber, { context: '@phone' }).map((c) => c[1])).not.toContain('@phone');
  });

  it.each([
    ['open, not on Today by date', open({}), true],
    ['picked for today', open({ my_day: today, due: today }), true],
    ['on Today by its due date', open({ due: today }), false],
    ['on Today by its start date', open({ defer_until: addDays(today, -2) }), false],
    ['done', open({ status: 'done' }), false],
  ])('the sun button: %s', (_n, row, shown) => {
    expect(showsSun(row, today)).toBe(shown);
  });

  it('groups by list in the order of first rows', () => {
    const rows = [open({ list: 'waiting', id: 'a' }), open({ list: 'next', id: 'b' }), open({ list: 'waiting', id: 'c' })];
    expect(groupRows(rows, 'list').map((g) => [g.name, g.rows.map((r) => r.id)])).toEqual([
      ['Waiting For', ['a', 'c']], ['Next Actions', ['b']]]);
    expect(groupRows(rows).map((g) => g.name)).toEqual([null]);
  });

  it('counts a hundred done rows as "100+"', () => {
    expect([countText(99), countText(100), countText(250)]).toEqual(['99', '100+', '100+']);
  });
});
