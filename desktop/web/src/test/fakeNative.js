// A fake native side for component tests: the real command client over a
// send that records every call and answers from a handler table. Default
// answers are the real records in records.json (made by
// tests/tools/page_records.py from the desktop command layer).
import { makeApi } from '../lib/native/api.js';
import records from './records.json';

export { records };

const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

// handlers: {command: (args, fake) => answer | Promise | throws text}
export function fakeNative(handlers = {}) {
  const calls = [];
  const fake = { calls, records };
  const defaults = {
    sidebar: () => records.sidebar,
    view: ({ view }) => {
      if (view.kind === 'project') return records.projectView;
      return records.views[view.kind] ?? [];
    },
    completed: ({ view }) => records.completed[view.kind] ?? [],
    project: () => records.project,
    task: ({ id }) => {
      for (const t of [records.task, records.inboxTask]) if (t.row.id === id) return t;
      const row = Object.values(records.views).flat().find((r) => r.id === id);
      if (!row) throw `task ${id} not found`;
      return { ...records.task, row };
    },
    txn_task: () => records.txnTask,
    sync_soon: () => null,
    set_badge: () => null,
  };
  const send = async (cmd, args) => {
    calls.push({ cmd, args: clone(args) });
    const h = handlers[cmd] ?? defaults[cmd];
    if (!h) return null;
    return clone(await h(args, fake));
  };
  fake.send = send;
  fake.api = makeApi(send);
  fake.names = () => calls.map((c) => c.cmd);
  fake.of = (cmd) => calls.filter((c) => c.cmd === cmd);
  return fake;
}
