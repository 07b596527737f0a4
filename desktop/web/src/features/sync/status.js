// What the sync button shows for a sync info (none until loaded).
import { timeOrDate } from '../../lib/dates.js';

// {icon, label, danger, title}; the rows are tried top to bottom.
export function syncButton(info, now = new Date()) {
  const danger = Boolean(info?.error);
  const title = info?.error ?? '';
  if (!info || !info.enabled) return { icon: '☁️', label: 'Sync is off', danger, title };
  if (info.running) return { icon: danger ? '⚠️' : '✅', label: 'Syncing...', danger, title };
  if (danger) return { icon: '⚠️', label: 'Sync problem', danger, title };
  if (info.last) return { icon: '✅', label: `Synced ${timeOrDate(info.last, now)}`, danger, title };
  return { icon: '✅', label: 'Sync on', danger, title };
}

// The invitation's QR code as a picture address: the SVG text is never put
// into the page as markup.
export function qrSource(svg) {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}
