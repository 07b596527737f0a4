// The main screen's page state in one reducer: what the user looks at, the
// data last loaded for it, and the floating parts (dialogs, task menu,
// toast, error banner). Data is only ever the last native answer.
import { readNav, readStartHome } from '../lib/prefs.js';
import { sameNav } from './views.js';

export function initialState() {
  return {
    nav: readNav(),
    home: readStartHome(),
    side: null,
    rows: [],
    prevRows: [],
    completed: [],
    projectInfo: null,
    selected: null,
    refreshKey: 0,
    reveal: null, // {id, flash, n}, until the task list has done it
    reveals: 0, // the number of reveal requests
    helpShown: false,
    dialog: null, // "settings" | "guide" | "import"
    menu: null, // {row, x, y}
    error: null,
    toast: null, // {text, action, redo, say, n}
    stacks: 0, // bumped when the page undo stacks change
    search: '',
  };
}

export function reducer(state, a) {
  switch (a.type) {
    // {nav, home?, selected?}: a missing home or selected is kept.
    case 'nav': {
      const changed = !sameNav(a.nav, state.nav);
      return {
        ...state,
        nav: a.nav,
        home: a.home ?? state.home,
        selected: a.selected !== undefined ? a.selected : state.selected,
        helpShown: changed ? false : state.helpShown,
        menu: null,
      };
    }
    case 'home':
      return { ...state, home: a.on, selected: a.on ? null : state.selected, menu: null };
    // {side, nav, rows?, completed?, projectInfo?}: rows loaded for a view
    // the user has left meanwhile are dropped.
    case 'loaded': {
      const current = sameNav(a.nav, state.nav);
      return {
        ...state,
        side: a.side,
        rows: (current && a.rows) || state.rows,
        prevRows: (current && a.rows) || state.prevRows,
        completed: (current && a.completed) || state.completed,
        projectInfo: current && a.projectInfo !== undefined ? a.projectInfo : state.projectInfo,
        refreshKey: state.refreshKey + 1,
      };
    }
    // {nav}: the item of that project, area or context view is gone; a
    // user still there goes to the Inbox (selection and Home stay).
    case 'gone':
      return sameNav(a.nav, state.nav) ? reducer(state, { type: 'nav', nav: { kind: 'inbox' } }) : state;
    case 'select':
      return { ...state, selected: a.id ?? null };
    case 'reveal': {
      const n = state.reveals + 1;
      return { ...state, reveals: n, reveal: { id: a.id, flash: !!a.flash, n } };
    }
    // {n}: the task list has done reveal n; a later request stays.
    case 'revealed':
      return state.reveal?.n === a.n ? { ...state, reveal: null } : state;
    case 'help':
      return { ...state, helpShown: a.on };
    case 'dialog':
      return { ...state, dialog: a.name ?? null };
    case 'menu':
      return { ...state, menu: a.menu ?? null };
    case 'error':
      return { ...state, error: a.text ?? null };
    case 'toast':
      return { ...state, toast: a.toast ? { ...a.toast, n: (state.toast?.n ?? 0) + 1 } : null };
    case 'stacks':
      return { ...state, stacks: state.stacks + 1 };
    case 'search':
      return { ...state, search: a.text };
    default:
      return state;
  }
}
