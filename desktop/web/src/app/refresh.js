// One refresh of the main screen's data, in order: sidebar, view rows,
// completed rows, project info. Fails with the first failing command's text.
import { loadsRows } from './views.js';

// Loads the selected task's row when an edit moved it out of the view, with
// the place it stood at, so that its open editor does not jump away.
// → {row, at}, or null when nothing is to be kept.
export async function keptRow(api, rows, prevRows, selected) {
  if (!selected || rows.some((r) => r.id === selected)) return null;
  const at = prevRows.findIndex((r) => r.id === selected);
  if (at < 0) return null;
  try {
    return { row: (await api.task(selected)).row, at };
  } catch {
    return null;
  }
}

// The rows with the kept row put back where it stood (at the end when the
// rows are now shorter). A task shows once: a done task among the shown
// completed rows already has its place there.
export function withKept(rows, kept, shownDone) {
  if (!kept || shownDone.some((r) => r.id === kept.row.id)) return rows;
  const out = rows.slice();
  out.splice(Math.min(kept.at, out.length), 0, kept.row);
  return out;
}

// The rows of a part of the view (the calendar's chosen day) with the
// selected task kept where it stood in that part's previous rows while an
// edit moves it out (to another day, or out of the view): the same rule as
// a refresh's, on rows already loaded (`all`, where its fresh row is).
export function keptInPart(partRows, prevPartRows, selected, all) {
  if (!selected || partRows.some((r) => r.id === selected)) return partRows;
  const at = prevPartRows.findIndex((r) => r.id === selected);
  const row = all.find((r) => r.id === selected);
  return at < 0 || !row ? partRows : withKept(partRows, { row, at }, []);
}

// A failed refresh of these views means the item is gone: back to the Inbox.
export const fallsBackToInbox = (nav) => ['project', 'area', 'context'].includes(nav.kind);

// → {side, rows, completed, projectInfo}; rows, completed and projectInfo
// are undefined where the view does not load them. showDone: the view shows
// its completed rows. In a project, area or context view whose reads fail
// after the sidebar's (the native side says "This project no longer exists"
// for a deleted one) → {side, gone: true}: the item is gone, which is no
// failure of the refresh.
export async function loadScreen(api, { nav, selected, prevRows, showDone = false }) {
  const side = await api.sidebar();
  const out = { side };
  try {
    if (loadsRows(nav)) {
      const rows = await api.view(nav);
      const kept = await keptRow(api, rows, prevRows ?? [], selected);
      out.completed = await api.completed(nav);
      out.rows = withKept(rows, kept, showDone ? out.completed : []);
    }
    if (nav.kind === 'project') out.projectInfo = await api.project(nav.id);
  } catch (e) {
    if (fallsBackToInbox(nav)) return { side, gone: true };
    throw e;
  }
  return out;
}
