import { describe, expect, it } from 'vitest';
import { records } from '../test/fakeNative.js';
import { capturePlaceholder, hasHelp, hiddenChips, placementOf, sortKey, viewKey, viewOf, viewTitle } from './views.js';

const side = records.sidebar;
const project = side.projects[0];
const area = side.areas[0];
const context = side.contexts[0];

describe('the per-view table', () => {
  it.each([
    [{ kind: 'inbox' }, 'Inbox', 'Capture anything...  (Ctrl+N)', {}],
    [{ kind: 'today' }, 'Today', 'Add a task here...  (Ctrl+N)', { my_day: side.today }],
    [{ kind: 'starred' }, 'Starred', 'Add a task here...  (Ctrl+N)', {}],
    [{ kind: 'next' }, 'Next Actions', 'Add a task here...  (Ctrl+N)', { list: 'next' }],
    [{ kind: 'waiting' }, 'Waiting For', 'Add a task here...  (Ctrl+N)', { list: 'waiting' }],
    [{ kind: 'scheduled' }, 'Scheduled', null, {}],
    [{ kind: 'someday' }, 'Someday/Maybe', 'Add a task here...  (Ctrl+N)', { list: 'someday' }],
    [{ kind: 'logbook' }, 'Logbook', null, {}],
    [{ kind: 'search', id: 'milk' }, 'Search: milk', null, {}],
    [{ kind: 'project', id: project.id }, 'Project', 'Add a task here...  (Ctrl+N)', { project_id: project.id }],
    [{ kind: 'area', id: area.id }, area.name, 'Add a task here...  (Ctrl+N)', { area_id: area.id }],
    [{ kind: 'area', id: 'gone' }, 'Area', 'Add a task here...  (Ctrl+N)', { area_id: 'gone' }],
    [{ kind: 'context', id: context.id }, context.name, 'Add a task here...  (Ctrl+N)', { context_id: context.id }],
    [{ kind: 'context', id: 'gone' }, 'Context', 'Add a task here...  (Ctrl+N)', { context_id: 'gone' }],
    [{ kind: 'projects' }, 'Projects', null, {}],
    [{ kind: 'review' }, 'Weekly Review', null, {}],
  ])('%j: title %s, capture %s, placement %j', (nav, title, placeholder, placement) => {
    expect(viewTitle(nav, side, null)).toBe(title);
    expect(capturePlaceholder(nav)).toBe(placeholder);
    expect(placementOf(nav, side.today)).toEqual(placement);
  });

  it('titles a project by its loaded info, and nothing before the first sidebar record', () => {
    const nav = { kind: 'project', id: project.id };
    expect(viewTitle(nav, side, records.project)).toBe('Renovate the kitchen');
    expect(viewTitle({ kind: 'inbox' }, null, null)).toBe('');
  });

  it('hides the area in Next Actions, area and project views; a context view its own context', () => {
    expect(hiddenChips({ kind: 'next' }, side)).toEqual({ area: true });
    expect(hiddenChips({ kind: 'project', id: 'p' }, side)).toEqual({ area: true, project: true });
    expect(hiddenChips({ kind: 'context', id: context.id }, side)).toEqual({ context: '@phone' });
    expect(hiddenChips({ kind: 'inbox' }, side)).toEqual({});
  });

  it('keys views by kind and id; every search shares one sort', () => {
    expect(viewKey({ kind: 'project', id: 'p1' })).toBe('projectp1');
    expect(viewKey({ kind: 'inbox' })).toBe('inbox');
    expect(sortKey({ kind: 'search', id: 'a' })).toBe('search');
    expect(sortKey({ kind: 'projects' })).toBe('projects');
  });

  it('has hints word for word and help everywhere but search', () => {
    expect(viewOf({ kind: 'waiting' }).hint).toBe('Things others owe you. A date on one is when to follow up.');
    expect(viewOf({ kind: 'search', id: 'x' }).hint).toBeUndefined();
    expect(hasHelp({ kind: 'search', id: 'x' })).toBe(false);
    expect(hasHelp({ kind: 'projects' })).toBe(true);
  });
});
