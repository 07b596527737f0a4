// The weekly review: its eight steps and the progress kept on this device in
// kiv.review as {done: [ticked step indices], last: ISO time of the last
// finished review}. Progress is stored at every tick, so it survives a
// restart; it is never synced.
import { readJsonPref, writePref } from '../../lib/prefs.js';

export const REVIEW_KEY = 'kiv.review';

const stalledProjects = (side) => (side?.projects ?? []).filter((p) => p.stalled).length;
const count = (name) => (side) => side?.counts?.[name] ?? 0;

// Each step: title, what it asks, where "Open" goes (or null), and the number
// beside its title (or null for none). A step that opens a list shows that
// list's count.
const step = (title, what) => ({ title, what, open: null, number: null });
const listStep = (title, what, kind) => ({ title, what, open: { kind }, number: count(kind) });

export const REVIEW_STEPS = [
  step('Collect loose ends', 'Paper, notes, email, voicemail, your head. Capture everything into the Inbox.'),
  listStep(
    'Empty the Inbox',
    'For each item: what is it, is it actionable? Do it (under 2 minutes), move it to Next, Waiting, Someday, a project, or delete it.',
    'inbox',
  ),
  listStep('Review Next Actions', 'Tick off what is done. Is every action still the very next physical step?', 'next'),
  listStep('Review Waiting For', 'Chase anything overdue. Tick off what has arrived.', 'waiting'),
  {
    title: 'Review Projects',
    what: "Every active project needs at least one next action. Projects marked 'no next action' are stalled.",
    open: { kind: 'projects' },
    number: stalledProjects,
  },
  listStep('Look ahead', 'What is due or starting soon? Anything to prepare?', 'scheduled'),
  listStep('Review Someday/Maybe', 'Activate anything whose time has come. Delete what no longer interests you.', 'someday'),
  step('Get creative', 'Any new projects or ideas? Capture them.'),
];

const isStepIndex = (i) => Number.isInteger(i) && i >= 0 && i < REVIEW_STEPS.length;

// The stored progress, cleaned: done holds each valid step index once, last
// is a text or null. Missing or unreadable storage reads as nothing ticked,
// never finished.
export function readProgress() {
  const raw = readJsonPref(REVIEW_KEY, {});
  const obj = raw && typeof raw === 'object' && !Array.isArray(raw) ? raw : {};
  const done = Array.isArray(obj.done) ? [...new Set(obj.done.filter(isStepIndex))] : [];
  const last = typeof obj.last === 'string' && obj.last !== '' ? obj.last : null;
  return { done, last };
}

function store(progress) {
  const out = { done: progress.done };
  if (progress.last) out.last = progress.last;
  writePref(REVIEW_KEY, JSON.stringify(out));
  return progress;
}

// Ticks or unticks step i and stores the progress at once.
export function toggleStep(progress, i) {
  const done = progress.done.includes(i)
    ? progress.done.filter((d) => d !== i)
    : [...progress.done, i];
  return store({ ...progress, done });
}

export function allDone(progress) {
  return REVIEW_STEPS.every((_s, i) => progress.done.includes(i));
}

// Finishing clears the ticks and stamps the time, in UTC.
export function finishReview(now = new Date()) {
  return store({ done: [], last: now.toISOString() });
}
