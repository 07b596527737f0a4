// Date helpers shared by every screen. Dates are "YYYY-MM-DD" texts in local
// time; "today" is always passed in by the caller.

const pad = (n) => String(n).padStart(2, '0');

export function ymd(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function todayText(now = new Date()) {
  return ymd(now);
}

export function parseDay(text) {
  const s = String(text).slice(0, 10);
  const [y, m, d] = s.split('-').map(Number);
  return new Date(y, m - 1, d);
}

export function addDays(text, n) {
  const d = parseDay(text);
  d.setDate(d.getDate() + n);
  return ymd(d);
}

const DAY_MS = 86400000;

// toLocaleDateString builds a new formatter on every call, which costs the
// web view well over half a millisecond: a list of a thousand dated rows
// would spend most of its render there. One formatter per set of options.
const formatters = new Map();

function localDate(d, opts) {
  const key = JSON.stringify(opts);
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(undefined, opts);
    formatters.set(key, f);
  }
  return f.format(d);
}

export function dayLabel(date, today) {
  const a = parseDay(date);
  const b = parseDay(today);
  const n = Math.round((a - b) / DAY_MS);
  if (n === 0) return 'Today';
  if (n === 1) return 'Tomorrow';
  if (n === -1) return 'Yesterday';
  if (n >= 2 && n <= 6) return localDate(a, { weekday: 'short' });
  const opts = { month: 'short', day: 'numeric' };
  if (a.getFullYear() !== b.getFullYear()) opts.year = 'numeric';
  return localDate(a, opts);
}

export function longDate(text) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return localDate(d, { month: 'short', day: 'numeric', year: 'numeric' });
}

export function ageText(text, now = new Date()) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  const days = Math.floor((now - d) / DAY_MS);
  if (days < 1) return 'today';
  if (days < 2) return 'yesterday';
  if (days < 60) return `${days} days ago`;
  if (days < 730) return `${Math.round(days / 30.4)} months ago`;
  return `${Math.floor(days / 365.25)} years ago`;
}

export function timeOrDate(text, now = new Date()) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  if (ymd(d) === ymd(now)) {
    return localDate(d, { hour: 'numeric', minute: '2-digit' });
  }
  return localDate(d, { month: 'short', day: 'numeric' });
}
