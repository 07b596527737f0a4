import { describe, expect, it } from 'vitest';
import { keptInPart, loadScreen } from './refresh.js';

// A command client whose view lost the selected task, which is done now and
// among the view's completed rows.
function client() {
  const open = { id: 'a', title: 'Stays', status: 'open' };
  const done = { id: 'b', title: 'Done elsewhere', status: 'done' };
  return {
    prevRows: [done, open],
    api: {
      sidebar: async () => ({ today: '2024-05-01' }),
      view: async () => [open],
      completed: async () => [done],
      task: async () => ({ row: done }),
    },
  };
}

describe('refresh', () => {
  it('keeps the selected task in its place unless it shows among the completed rows', async () => {
    const { api, prevRows } = client();
    const nav = { kind: 'inbox' };
    const hidden = await loadScreen(api, { nav, selected: 'b', prevRows, showDone: false });
    expect(hidden.rows.map((r) => r.id)).toEqual(['b', 'a']);
    const shown = await loadScreen(api, { nav, selected: 'b', prevRows, showDone: true });
    expect(shown.rows.map((r) => r.id)).toEqual(['a']);
    expect(shown.completed.map((r) => r.id)).toEqual(['b']);
  });
});

describe('the selected task kept in a part of the view', () => {
  const r = (id, due) => ({ id, due, status: 'open' });
  const all = [r('a', '2024-05-03'), r('b', '2024-05-03'), r('c', '2024-05-02'), r('d', '2024-05-04')];
  const before = [r('a', '2024-05-03'), r('c', '2024-05-03'), r('b', '2024-05-03')];
  const part = [all[0], all[1]]; // c moved to another day
  it.each([
    ['moved out: kept where it stood, with its fresh row', 'c', before, ['a', 'c', 'b'], '2024-05-02'],
    ['still in the part: nothing added', 'a', before, ['a', 'b'], undefined],
    ['not in the previous part (another day was chosen): not kept', 'c', [], ['a', 'b'], undefined],
    ['not among the loaded rows: not kept', 'x', [...before, r('x', '2024-05-03')], ['a', 'b'], undefined],
    ['nothing selected', null, before, ['a', 'b'], undefined],
  ])('%s', (_name, selected, prev, ids, due) => {
    const out = keptInPart(part, prev, selected, all);
    expect(out.map((x) => x.id)).toEqual(ids);
    if (due) expect(out.find((x) => x.id === selected).due).toBe(due);
  });
});
