// One refresh of the main screen's data, in order: sidebar, view rows,
// completed rows, project info. Fails with the first failing command's text.
import { loadsRows } from './views.js';

// Keeps the selected task's row where it stood when an edit moved it out of
// the view, so its open editor does not jump away.
export async function keepSelected(api, rows, prevRows, selected) {
  if (!selected || rows.some((r) => r.id === selected)) return rows;
  const at = prevRows.findIndex((r) => r.id === selected);
  if (at < 0) return rows;
  let row;
  try {
    row = (await api.task(selected)).row;
  } catch {
    return rows;
  }
  const out = rows.slice();
  out.splice(Math.min(at, out.length), 0, row);
  return out;
}

// A failed refresh of these views means the item is gone: back to the Inbox.
export const fallsBackToInbox = (nav) => ['project', 'area', 'context'].includes(nav.kind);

// → {side, rows, completed, projectInfo}; rows, completed and projectInfo
// are undefined where the view does not load them. In a project, area or
// context view whose reads fail after the sidebar's (the native side says
// "This project no longer exists" for a deleted one) → {side, gone: true}:
// the item is gone, which is no failure of the refresh.
export async function loadScreen(api, { nav, selected, prevRows }) {
  const side = await api.sidebar();
  const out = { side };
  try {
    if (loadsRows(nav)) {
      out.rows = await keepSelected(api, await api.view(nav), prevRows ?? [], selected);
      out.completed = await api.completed(nav);
    }
    if (nav.kind === 'project') out.projectInfo = await api.project(nav.id);
  } catch (e) {
    if (fallsBackToInbox(nav)) return { side, gone: true };
    throw e;
  }
  return out;
}
