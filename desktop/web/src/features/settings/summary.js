// The settings menu's one-line sync summary and the update notes as shown.

// From the sync info (none until loaded): "", "off", "problem: see the sync
// button", "on", "on, just now", "on, {m} min ago" or "on, " and the last
// sync time.
export function syncSummary(info, now = new Date()) {
  if (!info) return '';
  if (!info.enabled) return 'off';
  if (info.error) return 'problem: see the sync button';
  if (!info.last) return 'on';
  const last = new Date(info.last);
  if (Number.isNaN(last.getTime())) return 'on';
  const m = Math.round((now.getTime() - last.getTime()) / 60000);
  if (m < 1) return 'on, just now';
  if (m < 60) return `on, ${m} min ago`;
  return `on, ${last.toLocaleString(undefined, {
    month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit',
  })}`;
}

// Release notes wrap their long lines with an indented continuation: a line
// break followed by spaces or tabs and then a visible character becomes one
// space. Other line breaks stay.
export function notesText(notes) {
  return String(notes ?? '').replace(/\r?\n[ \t]+(?=\S)/g, ' ');
}

// The last part of a path after its final slash or backslash.
export function fileName(path) {
  const text = String(path ?? '');
  const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  return text.slice(cut + 1);
}
