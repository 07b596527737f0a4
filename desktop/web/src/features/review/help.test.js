import { describe, expect, it } from 'vitest';
import { GLANCE, HELP, METHOD_STEPS, helpFor } from './help.js';

describe('help cards', () => {
  it.each([
    ['inbox', "Inbox: everything you haven't decided about yet"],
    ['today', 'Today: what you plan to do today'],
    ['starred', 'Starred: what matters most'],
    ['next', 'Next Actions: decided, with no date'],
    ['waiting', 'Waiting For: things other people owe you'],
    ['scheduled', 'Scheduled: everything with a date'],
    ['someday', "Someday/Maybe: ideas you're not committing to now"],
    ['logbook', "Logbook: what you've finished"],
    ['projects', 'Projects: any result that takes more than one step'],
    ['project', 'A project: one result, its steps listed here'],
    ['area', 'An area: a part of your life you keep up'],
    ['context', 'A context: where or with what you can do the task'],
    ['review', 'Weekly Review: the habit that keeps the system trusted'],
  ])('%s is titled exactly', (kind, title) => {
    expect(helpFor(kind).title).toBe(title);
    expect(helpFor(kind).what.length).toBeGreaterThan(0);
    expect(helpFor(kind).advice.length).toBeGreaterThan(0);
  });

  it('there are thirteen, and none for search or odd kinds', () => {
    expect(Object.keys(HELP)).toHaveLength(13);
    expect(helpFor('search')).toBeNull();
    expect(helpFor('toString')).toBeNull();
  });

  it('the method guide has five steps and seven lists', () => {
    expect(METHOD_STEPS.map(([name]) => name)).toEqual(['Capture', 'Clarify', 'Organize', 'Review', 'Do']);
    expect(GLANCE.map(([name]) => name)).toEqual(['Inbox', 'Next Actions', 'Scheduled', 'Today', 'Waiting For',
      'Someday/Maybe', 'Contexts']);
  });
});
