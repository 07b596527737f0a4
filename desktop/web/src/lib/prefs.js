// Local view preferences, read and written only through guarded calls: when
// storage is missing or refuses, a read gives the default and a write is
// dropped.

export const TEXT_SCALES = [0.8, 0.9, 1, 1.1, 1.25, 1.4, 1.6];

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readPref(key, fallback = null) {
  try {
    const v = storage()?.getItem(key);
    return v === null || v === undefined ? fallback : v;
  } catch {
    return fallback;
  }
}

export function writePref(key, value) {
  try {
    storage()?.setItem(key, value);
  } catch {
    // storage full or disabled: the page goes on
  }
}

export function removePref(key) {
  try {
    storage()?.removeItem(key);
  } catch {
    // ignored
  }
}

export function readJsonPref(key, fallback) {
  const text = readPref(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

export function readFlag(key) {
  return readPref(key) === '1';
}

export function writeFlag(key, on) {
  writePref(key, on ? '1' : '0');
}

// The stored text scale; any value not in the list reads as 1.
export function textScale() {
  const n = Number(readPref('orvane.textScale'));
  return TEXT_SCALES.includes(n) ? n : 1;
}
