// Local view preferences, per device and never synced. Every read and write
// of local storage goes through the guarded calls here: when storage is
// missing or refuses, a read gives the default and a write is dropped, and
// the page goes on. The keys of the main screen have named helpers below;
// the sorts (lib/sort.js), the text scale (features/settings), the update
// channel (lib/updates.js) and the review progress (features/review) keep
// theirs beside the code that uses them, on these same guarded calls.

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

// orvane.nav: the last view; a search, or anything unreadable, reads as the Inbox.
export function readNav() {
  const v = readJsonPref('orvane.nav', null);
  if (v && typeof v === 'object' && !Array.isArray(v) && typeof v.kind === 'string' && v.kind !== 'search') {
    return typeof v.id === 'string' ? { kind: v.kind, id: v.id } : { kind: v.kind };
  }
  return { kind: 'inbox' };
}

export function writeNav(nav) {
  writePref('orvane.nav', JSON.stringify(nav));
}

// orvane.openAt: "home" or "last"; anything else reads as "home".
export function readOpenAt() {
  return readPref('orvane.openAt') === 'last' ? 'last' : 'home';
}

export function writeOpenAt(value) {
  writePref('orvane.openAt', value === 'last' ? 'last' : 'home');
}

// Whether the page opens on Home: always with open-at "home", with "last"
// when Home was showing last time; true when storage fails.
export function readStartHome() {
  if (!storage()) return true;
  try {
    storage().getItem('orvane.home');
  } catch {
    return true;
  }
  return readOpenAt() === 'home' || readFlag('orvane.home');
}

export function writeHome(on) {
  writeFlag('orvane.home', on);
}

export const readShowCompleted = () => readFlag('orvane.showCompleted');
export const writeShowCompleted = (on) => writeFlag('orvane.showCompleted', on);

// orvane.schedView: "calendar" or "list" (anything else).
export function readSchedView() {
  return readPref('orvane.schedView') === 'calendar' ? 'calendar' : 'list';
}

export function writeSchedView(mode) {
  writePref('orvane.schedView', mode === 'calendar' ? 'calendar' : 'list');
}

// orvane.fold.{project,context,area}: "1" folded.
export const readFold = (group) => readFlag(`orvane.fold.${group}`);
export const writeFold = (group, on) => writeFlag(`orvane.fold.${group}`, on);

// orvane.textScale: one of the seven factors; any other value reads as 1.
export function textScale() {
  const n = Number(readPref('orvane.textScale'));
  return TEXT_SCALES.includes(n) ? n : 1;
}
