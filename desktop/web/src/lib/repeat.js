// Repeat rules as the editor builds them: the Recurrence record with
// Microsoft Graph's pattern names ({kind, interval, daysOfWeek, dayOfMonth,
// month, index}), built from the task's due date.
import { parseDay } from './dates.js';

export const WEEKDAYS = ['sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday',
  'saturday'];

export const MODES = [
  ['none', 'Never'],
  ['daily', 'Daily'],
  ['weekly', 'Weekly'],
  ['monthly', 'Monthly'],
  ['yearly', 'Yearly'],
];

export const UNITS = { daily: 'days', weekly: 'weeks', monthly: 'months', yearly: 'years' };

export const MAX_INTERVAL = 999;

export function repeatMode(rec) {
  if (!rec || !rec.kind) return 'none';
  if (rec.kind === 'daily') return 'daily';
  if (rec.kind === 'weekly') return 'weekly';
  if (rec.kind.endsWith('Monthly')) return 'monthly';
  return 'yearly';
}

// Rules only the To Do import makes, such as the second Tuesday of a month.
export function isRelative(rec) {
  return !!rec && (rec.kind === 'relativeMonthly' || rec.kind === 'relativeYearly');
}

export function weekdayOf(due) {
  return WEEKDAYS[parseDay(due).getDay()];
}

// The rule for `mode` with `interval` and, for a weekly rule, `days`, made
// from the due date; a relative rule of the same mode keeps its pattern and
// takes the new interval. "none" gives null.
export function buildRule(mode, interval, days, due, rec = null) {
  const d = parseDay(due);
  switch (mode) {
    case 'daily':
      return { kind: 'daily', interval };
    case 'weekly':
      return { kind: 'weekly', interval, daysOfWeek: days && days.length ? days : [weekdayOf(due)] };
    case 'monthly':
      if (rec && rec.kind === 'relativeMonthly') return { ...rec, interval };
      return { kind: 'absoluteMonthly', interval, dayOfMonth: d.getDate() };
    case 'yearly':
      if (rec && rec.kind === 'relativeYearly') return { ...rec, interval };
      return { kind: 'absoluteYearly', interval, month: d.getMonth() + 1, dayOfMonth: d.getDate() };
    default:
      return null;
  }
}

// An interval typed into the field: a whole number from 1; anything else is 1.
export function readInterval(text) {
  const n = Math.floor(Number(text));
  if (!Number.isFinite(n) || n < 1 || String(text).trim() === '') return 1;
  return Math.min(n, MAX_INTERVAL);
}

// The rule with `day` switched on or off; null when that would leave no day.
export function toggleDay(rec, day) {
  const set = new Set(rec.daysOfWeek ?? []);
  if (set.has(day)) set.delete(day);
  else set.add(day);
  if (set.size === 0) return null;
  return { kind: 'weekly', interval: rec.interval || 1, daysOfWeek: WEEKDAYS.filter((w) => set.has(w)) };
}

// The repeat button's text: the native description with a capital first
// letter, "Repeats" when it has none.
export function repeatLabel(label) {
  if (!label) return 'Repeats';
  return label.charAt(0).toUpperCase() + label.slice(1);
}

// The line under an imported relative rule: "On the second tuesday (imported from To Do)".
export function relativeLine(rec) {
  const day = (rec.daysOfWeek ?? [])[0] ?? '';
  return `On the ${rec.index ?? ''} ${day} (imported from To Do)`;
}
