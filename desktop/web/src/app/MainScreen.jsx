// The main window's screen: the sidebar beside Home or a list screen, the
// dialogs, the task menu, the toast and the error banner. It holds the page
// state (app/state.js), refreshes it from the native side, and runs every
// change through `act`.
//
// Props shared with the features (each feature's header lists what it takes):
//   side        the sidebar record (Sidebar of the command layer), null until
//               the first refresh
//   nav         the current view {kind, id?}; kinds of the view command plus
//               "projects" and "review"
//   go(view)    set nav, clear the selection, hide Home: the person's
//               choice (see app/choices.js)
//   goAfter()   → a go for the end of an action, taken when the action
//               starts: it goes only when the person has chosen no
//               selection or view meanwhile
//   goHome()    show Home (clears the selection) and refresh
//   refresh()   reload sidebar, view, completed and project info; resolves
//               to the new sidebar record, or null after a failure (shown
//               in the error banner). A project, area or context view whose
//               item is gone falls back to the Inbox; when the sidebar was
//               read it still resolves to it, so that the action that
//               deleted the item offers Undo.
//   refreshKey  grows with every refresh
//   today       the sidebar record's today, else the local date
//   act(change, opts) → Promise<boolean>
//               change: an async function making one or more command calls
//               through the command client; opts: {task: the id the action
//               concerns, say: a text for the toast}. act notes last_seq,
//               runs the change, refreshes, and when the store changed wakes
//               sync, records where the action was made for Undo and shows
//               the toast (the say text, or the Undo button). Resolves true
//               when the store changed; false when nothing changed or the
//               change failed (its text is then in the error banner). To use
//               a command's result, keep it from inside the change:
//                 let id; await act(async () => { id = await api.createProject(t); });
//               Changes, undo and redo take their turns in the order the
//               person made them (see app/actions.js).
//   move(id, target), makeProject(id), foldProject(source, target),
//   toggleToday(row), toggleStar(row)   the operations built on act
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from 'react';
import { ErrorBanner } from '../components/ErrorBanner.jsx';
import { Toast } from '../components/Toast.jsx';
import { sendBadge } from '../lib/badge.js';
import { todayText } from '../lib/dates.js';
import { rememberIcons } from '../lib/icons.js';
import { api as nativeApi } from '../lib/native/api.js';
import { listen } from '../lib/native/shell.js';
import { readShowCompleted, writeHome, writeNav, writeShowCompleted } from '../lib/prefs.js';
import { SORT_CHANGED_EVENT, returnToMyOrder, sortRows } from '../lib/sort.js';
import { TaskEditor } from '../features/editor/TaskEditor.jsx';
import { HomeScreen } from '../features/home/HomeScreen.jsx';
import { ImportDialog } from '../features/import/ImportDialog.jsx';
import { MethodGuide } from '../features/review/MethodGuide.jsx';
import { SettingsMenu } from '../features/settings/SettingsMenu.jsx';
import { useTextSizeKeys } from '../features/settings/textScale.js';
import { Sidebar } from '../features/sidebar/Sidebar.jsx';
import { SyncStatus } from '../features/sync/SyncStatus.jsx';
import { TaskMenu } from '../features/task-list/TaskMenu.jsx';
import { createActions } from './actions.js';
import { createChoices } from './choices.js';
import { createHistory } from './history.js';
import { ListScreen } from './ListScreen.jsx';
import { fallsBackToInbox, loadScreen } from './refresh.js';
import { initialState, reducer } from './state.js';
import { createRenameFocus } from './renameFocus.js';
import { placementOf, sortKey, viewKey, viewOf } from './views.js';
import { useOutsideDeselect } from './useOutsideDeselect.js';
import { useShortcuts } from './useShortcuts.js';

const DATE_CHECK_MS = 60000;
const errorText = (e) => (typeof e === 'string' ? e : (e?.message ?? String(e)));

export function MainScreen({ api = nativeApi }) {
  const [s, dispatch] = useReducer(reducer, undefined, initialState);
  const stateRef = useRef(s);
  stateRef.current = s;
  const history = useMemo(() => createHistory(), []);
  const choices = useMemo(() => createChoices(), []);
  const captureRef = useRef(null);
  const renameFocus = useMemo(() => createRenameFocus(), []);
  const [showCompleted, setShowCompleted] = useState(readShowCompleted);
  const showCompletedRef = useRef(showCompleted);
  showCompletedRef.current = showCompleted;
  const today = s.side?.today ?? todayText();

  const refresh = useCallback(async () => {
    const st = stateRef.current;
    try {
      const showDone = viewOf(st.nav).doneMode === 'always' || showCompletedRef.current;
      const out = await loadScreen(api, { ...st, showDone });
      sendBadge(out.side?.counts?.today ?? 0);
      rememberIcons(out.side);
      dispatch({ type: 'loaded', nav: st.nav, ...out });
      if (out.gone) dispatch({ type: 'gone', nav: st.nav });
      return out.side;
    } catch (e) {
      if (fallsBackToInbox(st.nav)) dispatch({ type: 'gone', nav: st.nav });
      else dispatch({ type: 'error', text: errorText(e) });
      return null;
    }
  }, [api]);

  // What the page sets on its own (the place an undo brings back)...
  const navTo = useCallback((nav) => dispatch({ type: 'nav', nav, home: false, selected: null }), []);
  // ...and what the person chooses: those are counted, and an action still
  // under way yields to them.
  const go = useCallback((nav) => {
    choices.made();
    navTo(nav);
  }, [choices, navTo]);
  const goAfter = useCallback(() => {
    const mark = choices.mark();
    return (nav) => {
      if (!choices.since(mark)) navTo(nav);
    };
  }, [choices, navTo]);
  const select = useCallback((id) => {
    choices.made();
    dispatch({ type: 'select', id });
  }, [choices]);
  const goHome = useCallback(() => {
    choices.made();
    document.activeElement?.blur?.();
    dispatch({ type: 'home', on: true });
    refresh();
  }, [choices, refresh]);

  const actions = useMemo(
    () =>
      createActions({
        api,
        history,
        getState: () => stateRef.current,
        refresh,
        toast: (toast) => dispatch({ type: 'toast', toast }),
        fail: (text) => dispatch({ type: 'error', text }),
        setNav: (nav) => dispatch({ type: 'nav', nav, home: false }),
        hideHome: () => dispatch({ type: 'home', on: false }),
        showHome: () => dispatch({ type: 'home', on: true }),
        select: (id) => dispatch({ type: 'select', id }),
        reveal: (id, flash) => dispatch({ type: 'reveal', id, flash }),
        stacksChanged: () => dispatch({ type: 'stacks' }),
        go: navTo,
        choices,
      }),
    [api, history, refresh, navTo, choices],
  );
  const { act } = actions;

  // Refresh at start and whenever the view changes.
  const key = viewKey(s.nav);
  useEffect(() => {
    refresh();
  }, [key, refresh]);

  // The frame after the first list rows were committed, for the page
  // benchmark's first-paint figure.
  const firstList = useRef(false);
  const firstFrame = useRef(null);
  useEffect(() => {
    if (firstList.current || s.home || s.rows.length === 0) return;
    firstList.current = true;
    firstFrame.current = requestAnimationFrame(() => performance.mark?.('orvane-first-list'));
  }, [s.home, s.rows]);
  useEffect(() => () => cancelAnimationFrame(firstFrame.current), []);

  // nav and home survive a restart.
  useEffect(() => writeNav(s.nav), [s.nav]);
  useEffect(() => writeHome(s.home), [s.home]);

  // A task edited out of the view leaves it once it is no longer selected.
  const lastSelected = useRef(s.selected);
  useEffect(() => {
    if (lastSelected.current && !s.selected) refresh();
    lastSelected.current = s.selected;
  }, [s.selected, refresh]);

  // Quick captures, outside changes and the change of date. Subscribed in
  // the layout phase, ahead of the sync status's own listener, so that on
  // "synced" the refresh is queued before the sync status's call.
  useLayoutEffect(() => {
    const offCaptured = listen('captured', () => refresh());
    const offSynced = listen('synced', (n) => {
      if (n > 0) refresh();
    });
    let seen = todayText();
    const timer = setInterval(() => {
      const now = todayText();
      if (now !== seen) {
        seen = now;
        refresh();
      }
    }, DATE_CHECK_MS);
    return () => {
      offCaptured();
      offSynced();
      clearInterval(timer);
    };
  }, [refresh]);

  // Sort changes the user makes go on the page undo stack.
  useEffect(() => {
    const on = (e) => actions.recordSort(e.detail);
    window.addEventListener(SORT_CHANGED_EVENT, on);
    return () => window.removeEventListener(SORT_CHANGED_EVENT, on);
  }, [actions]);

  const toggleToday = actions.toggleToday;
  useShortcuts({ stateRef, captureRef, undo: actions.undo, redo: actions.redo, toggleToday, select,
    hold: (e) => renameFocus.hold(e, stateRef.current.selected) });
  // A press on a title that ends without its click: the release has been
  // handled (a click comes in the same turn), or a drag started.
  useEffect(() => {
    let timer = null;
    const up = () => {
      clearTimeout(timer);
      timer = setTimeout(() => renameFocus.release(), 0);
    };
    const drag = () => renameFocus.release();
    document.addEventListener('pointerup', up, true);
    document.addEventListener('pointercancel', up, true);
    document.addEventListener('dragstart', drag, true);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('pointerup', up, true);
      document.removeEventListener('pointercancel', up, true);
      document.removeEventListener('dragstart', drag, true);
    };
  }, [renameFocus]);
  useOutsideDeselect(s.selected !== null, select);

  useTextSizeKeys();

  const closeToast = useCallback(() => dispatch({ type: 'toast', toast: null }), []);
  const showToast = useCallback((toast) => dispatch({ type: 'toast', toast }), []);
  const fail = useCallback((text) => dispatch({ type: 'error', text }), []);
  const setDialog = (name) => dispatch({ type: 'dialog', name });
  const undoButton = actions.undoButton(s.side);

  const editor = (id) => (
    <TaskEditor
      id={id}
      row={s.rows.find((r) => r.id === id) ?? s.completed.find((r) => r.id === id)}
      api={api}
      refreshKey={s.refreshKey}
      side={s.side}
      act={act}
      go={go}
      makeProject={actions.makeProject}
      toggleStar={actions.toggleStar}
      toggleToday={actions.toggleToday}
      close={() => {
        select(null);
        dispatch({ type: 'reveal', id, flash: false });
      }}
      onDeleted={() => {
        // unless the person has opened another task meanwhile
        if (stateRef.current.selected === id) dispatch({ type: 'select', id: null });
      }}
      onError={fail}
      takeRenameFocus={() => renameFocus.take(id)}
    />
  );

  const ops = {
    api,
    go,
    goAfter,
    openGuide: () => setDialog('guide'),
    goHome,
    act,
    refresh,
    select,
    editor,
    foldProject: actions.foldProject,
    toggleToday,
    undo: actions.undo,
    redo: actions.redo,
    undoButton,
    sortRows,
    showCompleted,
    toggleCompleted: () => {
      writeShowCompleted(!showCompleted);
      setShowCompleted(!showCompleted);
    },
    setHelp: (on) => dispatch({ type: 'help', on }),
    revealed: (n) => dispatch({ type: 'revealed', n }),
    onSelect: (row) => select(stateRef.current.selected === row.id ? null : row.id),
    onTitlePress: (row) => renameFocus.press(row.id),
    onTitle: (row) => renameFocus.click(row.id),
    onComplete: (row) => act(() => api.complete(row.id), { task: row.id }),
    onReopen: (row) => act(() => api.reopen(row.id), { task: row.id }),
    onStar: actions.toggleStar,
    onInto: (id, target) => act(() => api.taskInto(id, target), { task: target }),
    openMenu: (row, x, y) => dispatch({ type: 'menu', menu: { row, x, y } }),
    // Dragging to reorder first returns the list to My order (undoably).
    reorder: (kind) => (ids) => {
      returnToMyOrder(sortKey(stateRef.current.nav));
      return act(() => (kind === 'reorder_today' ? api.reorderToday(ids) : api.reorder(ids)));
    },
    capture: (text) => act(() => api.capture(text, placementOf(stateRef.current.nav, today))),
  };

  return (
    <div className="app">
      <Sidebar
        side={s.side}
        nav={s.nav}
        home={s.home}
        go={go}
        goHome={goHome}
        act={act}
        move={actions.move}
        foldProject={actions.foldProject}
        refresh={refresh}
        search={s.search}
        setSearch={(text) => dispatch({ type: 'search', text })}
        openSettings={() => setDialog('settings')}
      >
        <SyncStatus />
      </Sidebar>
      <main className="main">
        {s.home ? (
          <HomeScreen
            side={s.side}
            today={today}
            go={go}
            act={act}
            refresh={refresh}
            refreshKey={s.refreshKey}
            undo={undoButton}
            onUndo={actions.undo}
            onRedo={actions.redo}
            captureRef={captureRef}
          />
        ) : (
          <ListScreen s={s} today={today} ops={ops} captureRef={captureRef} />
        )}
      </main>
      {s.dialog === 'settings' && (
        <SettingsMenu
          toast={showToast}
          fail={fail}
          onClose={() => setDialog(null)}
          openImport={() => setDialog('import')}
          openGuide={() => setDialog('guide')}
        />
      )}
      {s.dialog === 'guide' && <MethodGuide onClose={() => setDialog(null)} go={go} />}
      {s.dialog === 'import' && <ImportDialog onClose={() => setDialog(null)} act={act} toast={showToast} />}
      {s.menu && (
        <TaskMenu
          row={s.menu.row}
          x={s.menu.x}
          y={s.menu.y}
          side={s.side}
          api={api}
          act={act}
          move={actions.move}
          makeProject={actions.makeProject}
          onOpen={(id) => select(id)}
          onClose={() => dispatch({ type: 'menu', menu: null })}
        />
      )}
      <Toast toast={s.toast} onUndo={actions.undo} onRedo={actions.redo} onDone={closeToast} />
      <ErrorBanner text={s.error} onClose={() => dispatch({ type: 'error', text: null })} />
    </div>
  );
}
