import { beforeEach, describe, expect, it } from 'vitest';
import { REVIEW_KEY, REVIEW_STEPS, allDone, finishReview, readProgress, toggleStep } from './progress.js';

beforeEach(() => localStorage.clear());

describe('review progress', () => {
  it.each([
    ['missing', null, { done: [], last: null }],
    ['unreadable', '{done:', { done: [], last: null }],
    ['an array', '[1,2]', { done: [], last: null }],
    ['a number', '3', { done: [], last: null }],
    ['empty object', '{}', { done: [], last: null }],
    ['good', '{"done":[0,4],"last":"2026-05-01T10:00:00.000Z"}', { done: [0, 4], last: '2026-05-01T10:00:00.000Z' }],
    ['junk indices', '{"done":[0,"1",8,-1,2.5,null,3,3]}', { done: [0, 3], last: null }],
    ['done not a list', '{"done":"0,1","last":5}', { done: [], last: null }],
  ])('reads %s', (_what, stored, expected) => {
    if (stored !== null) localStorage.setItem(REVIEW_KEY, stored);
    expect(readProgress()).toEqual(expected);
  });

  it('every tick is stored at once and survives a reload', () => {
    let p = readProgress();
    p = toggleStep(p, 2);
    p = toggleStep(p, 5);
    toggleStep(p, 2);
    expect(JSON.parse(localStorage.getItem(REVIEW_KEY))).toEqual({ done: [5] });
    expect(readProgress()).toEqual({ done: [5], last: null });
  });

  it('finishing clears the ticks and keeps the time in UTC', () => {
    let p = readProgress();
    for (let i = 0; i < REVIEW_STEPS.length; i++) p = toggleStep(p, i);
    expect(allDone(p)).toBe(true);
    const done = finishReview(new Date(Date.UTC(2026, 4, 10, 8, 30)));
    expect(done).toEqual({ done: [], last: '2026-05-10T08:30:00.000Z' });
    expect(readProgress()).toEqual(done);
    expect(allDone(done)).toBe(false);
  });

  it('the steps count from the sidebar record; step 5 counts stalled projects', () => {
    const side = {
      counts: { inbox: 2, next: 0, waiting: 1, scheduled: 3, someday: 4 },
      projects: [{ stalled: true }, { stalled: false }, { stalled: true }],
    };
    expect(REVIEW_STEPS.map((s) => (s.number ? s.number(side) : null))).toEqual([null, 2, 0, 1, 2, 3, 4, null]);
    expect(REVIEW_STEPS[4].number({ counts: {}, projects: [{ stalled: false }] })).toBe(0);
    expect(REVIEW_STEPS.map((s) => s.open)).toEqual([
      null, { kind: 'inbox' }, { kind: 'next' }, { kind: 'waiting' }, { kind: 'projects' },
      { kind: 'scheduled' }, { kind: 'someday' }, null,
    ]);
    expect(REVIEW_STEPS.map((s) => s.title)).toEqual([
      'Collect loose ends', 'Empty the Inbox', 'Review Next Actions', 'Review Waiting For',
      'Review Projects', 'Look ahead', 'Review Someday/Maybe', 'Get creative',
    ]);
  });
});
