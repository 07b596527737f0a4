// The Today badge: the count and two red badge pictures, sent to the native
// side whenever the count changes.
import { direct } from './native/api.js';

export const BADGE_RED = '#b71c1c';

export function badgeText(count) {
  return count > 99 ? '99+' : String(count);
}

export function fontFactor(text) {
  if (text.length >= 3) return 0.95;
  if (text.length === 2) return 1.32;
  return 1.6;
}

// RGBA bytes of an n × n picture with the badge at (x, y), radius r.
export function drawBadge(n, count, x, y, r) {
  const canvas = globalThis.document?.createElement('canvas');
  const ctx = canvas?.getContext?.('2d');
  if (!ctx) return [];
  canvas.width = n;
  canvas.height = n;
  ctx.clearRect(0, 0, n, n);
  const text = badgeText(count);
  ctx.fillStyle = BADGE_RED;
  ctx.beginPath();
  ctx.arc(x, y, r, 0, Math.PI * 2);
  ctx.fill();
  ctx.fillStyle = '#fff';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.font = `normal ${Math.round(r * fontFactor(text))}px "Segoe UI", system-ui, sans-serif`;
  ctx.fillText(text, x, y + r * 0.08);
  return Array.from(ctx.getImageData(0, 0, n, n).data);
}

let lastSent = null;

export function sendBadge(count, send = direct.setBadge) {
  if (count === lastSent) return;
  lastSent = count;
  const ratio = globalThis.window?.devicePixelRatio || 1;
  const size = Math.round(Math.max(16, 16 * ratio));
  const overlay = count > 0 ? drawBadge(size, count, size / 2, size / 2, size / 2 - 0.25) : [];
  const corner = count > 0 ? drawBadge(32, count, 21, 21, 11) : [];
  Promise.resolve(send(count, size, overlay, corner)).catch(() => {});
}
