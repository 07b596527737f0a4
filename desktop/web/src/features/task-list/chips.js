// The chips of a task row, in their order, each only when it applies:
// [{key, text, cls, title, icon}]. A project, area or context chip carries
// icon {kind, id, name} for its item icon (components/ItemIcon).
import { dayLabel } from '../../lib/dates.js';

export function chipsOf(row, { today, hide = {} }) {
  const chips = [];
  const open = row.status === 'open';
  if (row.list === 'waiting' && row.waiting_for) {
    chips.push({ key: 'waiting', text: `waiting on ${row.waiting_for}`, cls: 'chip' });
  }
  if (row.project && !hide.project) {
    chips.push({ key: 'project', text: row.project, cls: 'chip project',
      icon: { kind: 'project', id: row.project_id, name: row.project } });
  }
  if (row.area && !hide.area) {
    chips.push({ key: 'area', text: row.area, cls: 'chip', icon: { kind: 'area', id: row.area_id, name: row.area } });
  }
  for (const name of row.contexts ?? []) {
    if (name === hide.context) continue;
    chips.push({ key: `ctx:${name}`, text: name, cls: 'chip ctx', icon: { kind: 'context', name } });
  }
  if (row.due) {
    const d = row.due.slice(0, 10);
    let cls = 'chip date';
    if (open && d < today) cls += ' overdue';
    else if (open && d === today) cls += ' due-today';
    chips.push({ key: 'due', text: dayLabel(d, today), cls });
  }
  if (row.defer_until) {
    const s = row.defer_until.slice(0, 10);
    if (s > today) {
      chips.push({ key: 'start', text: `starts ${dayLabel(s, today)}`, cls: 'chip' });
    } else if (open && !row.due) {
      chips.push({ key: 'started', text: `🚀 started ${dayLabel(s, today)}`, cls: 'chip', title: 'Its start date has come' });
    }
  }
  if (row.repeats) {
    chips.push({ key: 'repeat', text: `↻ ${row.repeats.replace(/^every /i, '')}`, cls: 'chip', title: row.repeats });
  }
  if (row.steps_total > 0) {
    chips.push({ key: 'steps', text: `${row.steps_done}/${row.steps_total} steps`, cls: 'chip' });
  }
  if (row.has_notes) chips.push({ key: 'notes', text: '📝', cls: 'chip', title: 'Has notes' });
  if (row.status === 'done' && row.completed_at) {
    chips.push({ key: 'done', text: `done ${row.completed_at.slice(0, 10)}`, cls: 'chip' });
  }
  return chips;
}

// The sun button shows for an open task picked for today, or one that is
// not on Today by its date.
export function showsSun(row, today) {
  if (row.status !== 'open') return false;
  if (row.my_day === today) return true;
  const onByDate = (row.due && row.due.slice(0, 10) <= today) ||
    (row.defer_until && row.defer_until.slice(0, 10) <= today);
  return !onByDate;
}

const LIST_NAMES = { next: 'Next Actions', waiting: 'Waiting For', inbox: 'Inbox', someday: 'Someday/Maybe' };

// Groups of the open rows: [{name, rows}]; name null for the one unnamed group.
export function groupRows(rows, groupBy) {
  if (groupBy === 'area') {
    const map = new Map();
    for (const r of rows) {
      const name = r.area ?? (r.project_id ? 'Projects' : 'No area');
      if (!map.has(name)) map.set(name, []);
      map.get(name).push(r);
    }
    const names = [...map.keys()].sort((a, b) => {
      if (a === 'No area') return 1;
      if (b === 'No area') return -1;
      return a.localeCompare(b);
    });
    return names.map((name) => ({ name, rows: map.get(name) }));
  }
  if (groupBy === 'list') {
    const map = new Map();
    for (const r of rows) {
      const name = LIST_NAMES[r.list] ?? r.list;
      if (!map.has(name)) map.set(name, []);
      map.get(name).push(r);
    }
    return [...map.entries()].map(([name, g]) => ({ name, rows: g }));
  }
  return [{ name: null, rows }];
}

export const countText = (n) => (n >= 100 ? '100+' : String(n));
