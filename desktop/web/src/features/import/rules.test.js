import { describe, expect, it } from 'vitest';
import {
  contextNameFor, importedText, openToImport, optionLabel, preselect, ruleOf, rulesOf,
} from './rules.js';

describe('preselected choice per proposed rule', () => {
  it.each([
    [{ as: 'area', someday: false }, 'area'],
    [{ as: 'area', someday: true }, 'someday'],
    [{ as: 'area' }, 'area'],
    [{ as: 'inbox' }, 'inbox'],
    [{ as: 'waiting' }, 'waiting'],
    [{ as: 'context', name: '@calls' }, 'context'],
    [{ as: 'projects' }, 'projects'],
    [{ as: 'skip' }, 'skip'],
  ])('%j is %s', (rule, key) => expect(preselect(rule)).toBe(key));
});

describe('context names', () => {
  it.each([
    ['Work Stuff', '@work-stuff'],
    ['  Errands  ', '@errands'],
    ['Phone \t Calls\nNow', '@phone-calls-now'],
    ['ÉTÉ', '@été'],
  ])('%j gives %j', (name, ctx) => expect(contextNameFor(name)).toBe(ctx));

  it('a list named Work Stuff offers @work-stuff unless its rule names a context', () => {
    const plain = { name: 'Work Stuff', open: 1, done: 0, rule: { as: 'area', someday: false } };
    expect(optionLabel('context', plain)).toBe('Next Actions, context @work-stuff');
    expect(ruleOf('context', plain)).toEqual({ as: 'context', name: '@work-stuff' });
    const own = { ...plain, rule: { as: 'context', name: '@office' } };
    expect(optionLabel('context', own)).toBe('Next Actions, context @office');
    expect(ruleOf('context', own)).toEqual({ as: 'context', name: '@office' });
  });
});

describe('labels and rules of the seven choices', () => {
  const p = { name: 'Home', open: 3, done: 1, rule: { as: 'inbox' } };
  it.each([
    ['area', 'Next Actions, in area "Home"', { as: 'area', someday: false }],
    ['someday', 'Someday/Maybe, in area "Home"', { as: 'area', someday: true }],
    ['inbox', 'Inbox', { as: 'inbox' }],
    ['waiting', 'Waiting For', { as: 'waiting' }],
    ['context', 'Next Actions, context @home', { as: 'context', name: '@home' }],
    ['projects', 'Projects (each task becomes a project)', { as: 'projects' }],
    ['skip', 'Leave out', { as: 'skip' }],
  ])('%s', (key, label, rule) => {
    expect(optionLabel(key, p)).toBe(label);
    expect(ruleOf(key, p)).toEqual(rule);
  });
});

describe('import totals and rules', () => {
  const lists = [
    { name: 'Tasks', open: 4, done: 2, rule: { as: 'inbox' } },
    { name: 'Someday', open: 3, done: 0, rule: { as: 'area', someday: true } },
  ];
  it('counts the open tasks of lists not left out', () => {
    expect(openToImport(lists, {})).toBe(7);
    expect(openToImport(lists, { Someday: 'skip' })).toBe(4);
    expect(openToImport(lists, { Tasks: 'skip', Someday: 'skip' })).toBe(0);
  });
  it('maps every list to its chosen rule, left-out lists too', () => {
    expect(rulesOf(lists, { Tasks: 'skip' })).toEqual({
      Tasks: { as: 'skip' }, Someday: { as: 'area', someday: true },
    });
  });
});

describe('import toast', () => {
  it.each([
    [{ tasks_open: 5, repeating: 1, projects: 2, skipped_existing: 0 },
      'Imported 5 open tasks, 1 repeating, 2 projects'],
    [{ tasks_open: 0, repeating: 0, projects: 0, skipped_existing: 7 },
      'Imported 0 open tasks, 0 repeating, 0 projects (7 already here)'],
  ])('%j', (r, text) => expect(importedText(r)).toBe(text));
});
