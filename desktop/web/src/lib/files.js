// Texts of attached files: their size as the editor shows it, and the name a
// pasted picture is given.
const MB = 1048576;
const KB = 1024;

export function sizeText(bytes) {
  if (bytes > MB) return `${(bytes / MB).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / KB))} KB`;
}

const pad = (n) => String(n).padStart(2, '0');

// A pasted screenshot arrives as "image.png" (or without a name): it is
// named after the current UTC time instead.
export function attachName(name, now = new Date()) {
  if (name && name !== 'image.png') return name;
  const stamp = [now.getUTCFullYear(), pad(now.getUTCMonth() + 1), pad(now.getUTCDate()),
    pad(now.getUTCHours()), pad(now.getUTCMinutes()), pad(now.getUTCSeconds())].join('-');
  return `picture-${stamp}.png`;
}

// The files a paste or a drop carries, in order (empty when it carries none).
export function filesOf(transfer) {
  if (!transfer) return [];
  const list = transfer.files;
  return list && list.length ? Array.from(list) : [];
}

// Whether a drag carries files.
export function dragHasFiles(transfer) {
  const types = transfer?.types;
  if (!types) return false;
  return Array.from(types).includes('Files');
}
