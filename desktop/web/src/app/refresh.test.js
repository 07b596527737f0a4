import { describe, expect, it } from 'vitest';
import { loadScreen } from './refresh.js';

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
