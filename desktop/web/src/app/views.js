// What each view of the list screen shows: title, icon, capture bar, drag
// reorder, grouping, completed section, chips hidden in rows, and its hint.

const INBOX_HINT =
  'Everything you capture lands here (Ctrl+Alt+Space from any app). Empty it by deciding what each item is.';

// kind → {title, icon, capture ("inbox" | "here" | null), reorder
// ("reorder" | "reorder_today" | null), groupBy, doneMode, hide, hint}
export const VIEWS = {
  inbox: { title: 'Inbox', icon: '📥', capture: 'inbox', reorder: 'reorder', hint: INBOX_HINT },
  today: { title: 'Today', icon: '🌞', capture: 'here', reorder: 'reorder_today',
    hint: 'Due today, overdue, started, and what you picked for today.' },
  starred: { title: 'Starred', icon: '⭐', capture: 'here', reorder: 'reorder',
    hint: 'Everything you marked important, from every list.' },
  next: { title: 'Next Actions', icon: '➡️', capture: 'here', reorder: 'reorder', groupBy: 'area',
    hide: { area: true },
    hint: 'Decided, no date: do these when you can. Tasks with a date are in Scheduled; what is on Today is not repeated here.' },
  waiting: { title: 'Waiting For', icon: '⏳', capture: 'here', reorder: 'reorder',
    hint: 'Things others owe you. A date on one is when to follow up.' },
  scheduled: { title: 'Scheduled', icon: '📅',
    hint: 'Every task with a date, earliest first. On its day it is on Today.' },
  someday: { title: 'Someday/Maybe', icon: '💭', capture: 'here', reorder: 'reorder',
    hint: 'Not now, maybe later. Look through it in the weekly review.' },
  logbook: { title: 'Logbook', icon: '✅', doneMode: 'always',
    hint: 'Recently completed. Reopen anything ticked off by mistake.' },
  search: { title: 'Search', icon: '🔍' },
  context: { title: 'Context', capture: 'here', reorder: 'reorder' },
  area: { title: 'Area', capture: 'here', reorder: 'reorder', groupBy: 'list', hide: { area: true } },
  project: { title: 'Project', capture: 'here', reorder: 'reorder', hide: { area: true, project: true } },
  projects: { title: 'Projects' },
  review: { title: 'Weekly Review', icon: '🔁' },
};

export const viewOf = (nav) => VIEWS[nav?.kind] ?? VIEWS.inbox;

// The view key: the kind followed directly by the id.
export const viewKey = (nav) => `${nav.kind}${nav.id ?? ''}`;

// The list key of a view's sort: every search shares "search"; the projects
// screen shows the "projects" list.
export function sortKey(nav) {
  if (nav.kind === 'search' || nav.kind === 'projects') return nav.kind;
  return viewKey(nav);
}

// Same kind and same id, a missing id counting as empty.
export const sameNav = (a, b) => !!a && !!b && a.kind === b.kind && (a.id ?? '') === (b.id ?? '');

// The named item of a project, area or context view in the sidebar record.
export function itemOf(nav, side) {
  if (!side) return null;
  const list = { project: side.projects, area: side.areas, context: side.contexts }[nav.kind];
  return list?.find((n) => n.id === nav.id) ?? null;
}

// The title of the list screen; empty until the first sidebar record.
export function viewTitle(nav, side, projectInfo) {
  if (!side) return '';
  if (nav.kind === 'search') return `Search: ${nav.id ?? ''}`;
  if (nav.kind === 'project') return projectInfo?.id === nav.id ? projectInfo.title : 'Project';
  if (nav.kind === 'area' || nav.kind === 'context') return itemOf(nav, side)?.name ?? viewOf(nav).title;
  return viewOf(nav).title;
}

// Where a task captured in this view lands. Starred and the views without
// a placement capture into the Inbox.
export function placementOf(nav, today) {
  switch (nav.kind) {
    case 'today': return { my_day: today };
    case 'next': case 'waiting': case 'someday': return { list: nav.kind };
    case 'project': return { project_id: nav.id };
    case 'area': return { area_id: nav.id };
    case 'context': return { context_id: nav.id };
    default: return {};
  }
}

// Appends a keyboard shortcut to a label: two spaces and "(Ctrl+N)".
export const withShortcut = (label, keys) => `${label}  (${keys})`;

export function capturePlaceholder(nav) {
  const c = viewOf(nav).capture;
  if (!c) return null;
  return withShortcut(c === 'inbox' ? 'Capture anything...' : 'Add a task here...', 'Ctrl+N');
}

// Which chips the rows leave out; a context view hides its own context.
export function hiddenChips(nav, side) {
  const hide = { ...(viewOf(nav).hide ?? {}) };
  if (nav.kind === 'context') hide.context = itemOf(nav, side)?.name;
  return hide;
}

// Views with a help card: every one but search.
export const hasHelp = (nav) => nav.kind !== 'search';

// Views whose rows come from the view command.
export const loadsRows = (nav) => nav.kind !== 'projects' && nav.kind !== 'review';
