// The arithmetic behind the date menus and the calendars: quick choices,
// next Monday, month grids. Dates are "YYYY-MM-DD" texts in local time;
// "today" comes from the caller and the clock ("now") is passed in, so the
// choices can be worked out for any moment.
import { addDays, parseDay } from './dates.js';

const pad = (n) => String(n).padStart(2, '0');

export const MONTH_NAMES = ['January', 'February', 'March', 'April', 'May', 'June', 'July',
  'August', 'September', 'October', 'November', 'December'];

// The time a day without one is given, and how far "Later today" looks ahead.
export const DEFAULT_TIME = '09:00';
const LATER_MS = 3 * 3600 * 1000;

// The Monday after today: on a Monday the one a week later, on a Sunday the
// next day.
export function nextMonday(today) {
  const w = parseDay(today).getDay();
  const n = (8 - w) % 7;
  return addDays(today, n === 0 ? 7 : n);
}

// "Later today": three hours from now on the hour, offered only while that
// is still the same day of the month. Gives {hint, value} or null.
export function laterToday(now, today) {
  const later = new Date(now.getTime() + LATER_MS);
  later.setMinutes(0, 0, 0);
  if (later.getDate() !== now.getDate()) return null;
  const hour = `${pad(later.getHours())}:00`;
  return { hint: hour, value: `${today}T${hour}` };
}

// The quick choices of a date menu, {label, hint, value}, in the order shown.
export function quickChoices({ today, now = new Date(), time = false }) {
  if (!time) {
    return [
      { label: 'Today', hint: '', value: today },
      { label: 'Tomorrow', hint: '', value: addDays(today, 1) },
      { label: 'Next week', hint: 'Mon', value: nextMonday(today) },
    ];
  }
  const out = [];
  const later = laterToday(now, today);
  if (later) out.push({ label: 'Later today', ...later });
  out.push({ label: 'Tomorrow', hint: '9:00', value: `${addDays(today, 1)}T${DEFAULT_TIME}` });
  out.push({ label: 'Next week', hint: 'Mon 9:00', value: `${nextMonday(today)}T${DEFAULT_TIME}` });
  return out;
}

// The hours and minutes of a date-and-time value, or 09:00 when it has none.
export function timeOf(value) {
  const t = String(value ?? '').slice(11, 16);
  return /^\d\d:\d\d$/.test(t) ? t : DEFAULT_TIME;
}

// "YYYY-MM" of a date text.
export function monthOf(date) {
  return String(date).slice(0, 7);
}

// The month n months after `month` ("YYYY-MM"); negative n goes back.
export function shiftMonth(month, n) {
  const [y, m] = month.split('-').map(Number);
  const total = y * 12 + (m - 1) + n;
  return `${Math.floor(total / 12)}-${pad((total % 12 + 12) % 12 + 1)}`;
}

// "May 2024".
export function monthTitle(month) {
  const [y, m] = month.split('-').map(Number);
  return `${MONTH_NAMES[m - 1]} ${y}`;
}

// The grid of a month, Sunday first: `lead` empty cells before the 1st, the
// days as date texts, and `trail` empty cells that complete the last week.
export function monthCells(month) {
  const [y, m] = month.split('-').map(Number);
  const lead = new Date(y, m - 1, 1).getDay();
  const count = new Date(y, m, 0).getDate();
  const days = [];
  for (let d = 1; d <= count; d += 1) days.push(`${month}-${pad(d)}`);
  const trail = (7 - ((lead + count) % 7)) % 7;
  return { lead, days, trail };
}

// The calendar day of a task row: its due date, else its start date, else none.
export function calendarDay(row) {
  const d = row.due || row.defer_until;
  return d ? String(d).slice(0, 10) : null;
}

// A row due before today.
export function isLate(row, today) {
  return !!row.due && String(row.due).slice(0, 10) < today;
}

// A row without a due date whose start date has come.
export function isStarted(row, today) {
  return !row.due && !!row.defer_until && String(row.defer_until).slice(0, 10) <= today;
}
