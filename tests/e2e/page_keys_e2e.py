#!/usr/bin/env python3
"""End-to-end flows of keys going where the person looks, in the real app:
the open task in the Scheduled calendar stays under the chosen day while
its date moves (from its editor or from the assistant); letters typed at
once after a click on a task's title land in the title; Ctrl+Z in a text
field undoes that field's typing and nothing else.

Run under `xvfb-run -a dbus-run-session -- page_keys_e2e.py --exe ORVANE CASE`.
"""
import datetime
import sys

from kiv_e2e import *  # noqa: F401,F403
from page_main_e2e import capture
from page_outside_e2e import check_typing_kept, command, focused, leave_field, stored, type_keys

END = "\ue010"
ESCAPE = "\ue00c"


def main_window():
    """The main window, given the X focus, so that xdotool's keys reach it."""
    found = windows("Orvane", visible=True)
    check(len(found) == 1, "one main window: %s" % found)
    xdotool("windowfocus", "--sync", str(found[0]), check_rc=True)
    return found[0]


def x_keys(*names):
    """Presses each key (or chord, as "ctrl+z") with the X server."""
    for name in names:
        xdotool("key", "--clearmodifiers", name, check_rc=True)


def x_type(text):
    xdotool("type", "--delay", "20", text, check_rc=True)


def wait_typed(wd, css, text, where):
    """Waits until the keys sent have arrived: the field holds text; then
    checks that it has the focus with the caret at the end."""
    try:
        wait_for(lambda: value_of(wd, css) == text, "", 10)
    except Failure:
        raise Failure("%s: the field holds %r, not %r" % (where, value_of(wd, css), text))
    check_typing_kept(wd, css, text, where)


def value_of(wd, css):
    return wd.run("const e = document.querySelector(arguments[0]); return e ? e.value : null;", css)


def day(offset):
    return (datetime.date.today() + datetime.timedelta(days=offset)).isoformat()


def wait_stored(env, sql, args, want, what, timeout=10):
    """Waits until the query's first row is want; the failure names the row
    it had."""
    try:
        wait_for(lambda: stored(env.db, sql, *args) == want, what, timeout)
    except Failure:
        raise Failure("%s: stored %r, not %r" % (what, stored(env.db, sql, *args), want))


# Resolves once the element has stood still for three frames.
STILL = """
const [css, done] = [arguments[0], arguments[arguments.length - 1]];
let last = null, same = 0;
const look = () => {
  const e = document.querySelector(css);
  const r = e ? e.getBoundingClientRect() : null;
  const at = r ? r.left + ',' + r.top : null;
  same = at !== null && at === last ? same + 1 : 0;
  last = at;
  if (same >= 3) done(true); else requestAnimationFrame(look);
};
requestAnimationFrame(look);
"""


def editor_loaded(wd):
    """Waits for the editor's task to load and for the editor to stand
    still (it scrolls into view smoothly when first shown)."""
    wait_for(lambda: wd.run("return !!document.querySelector('.detail .quickbar')"), "the editor's task loaded")
    wd.run_async(STILL, ".detail", timeout=10)


# --------------------------------------------------------------------------
# The open task in the Scheduled calendar

def calendar_day_shows(wd, d):
    """The chosen day is d, and its list under the heading holds the open
    editor (not "Nothing on this day.")."""
    return wd.run("const sel = document.querySelector('.sched-cal-cell.sel');"
                  "return !!sel && sel.dataset.day === arguments[0]"
                  " && document.querySelectorAll('.task-list .detail').length === 1"
                  " && !document.querySelector('.task-list .empty');", d)


def case_calendar_keeps_open_task(exe, artifacts):
    """In the Scheduled view's calendar, a task due in 3 days is opened on
    its day and renamed; Due → Tomorrow in its editor saves both, and the
    editor stays under the chosen day. Notes typed there keep their field,
    focus and caret while the assistant moves the due date again, and are
    saved when left. Once the selection is cleared the task leaves the day
    for its new one."""
    env, wd = start_main(exe, artifacts)
    try:
        in3, in5, tomorrow = day(3), day(5), day(1)
        task = capture(wd, "Renew the lease", {})
        command(wd, "update_task", {"id": task, "changes": {"due": in3}})
        wd.run("localStorage.setItem('orvane.schedView', 'calendar')")
        show_list(wd, '{"kind":"scheduled"}', "Scheduled")
        if in3[:7] != day(0)[:7]:
            click(wd, ".sched-cal-head button[aria-label='Next month']")
        click(wd, '.sched-cal-cell[data-day="%s"] .sched-cal-task' % in3)
        editor_loaded(wd)
        check(calendar_day_shows(wd, in3), "the editor under the task's day")

        click(wd, ".detail .detail-title")
        keys(wd, END)
        type_keys(wd, " by Friday")
        wait_typed(wd, ".detail .detail-title", "Renew the lease by Friday", "the title typed")
        click(wd, ".quickbar .datemenu .datebtn")
        click_text(wd, ".popover .pop-item", "Tomorrow")
        wait_stored(env, "SELECT title, due FROM tasks WHERE id = ?", [task], ("Renew the lease by Friday", tomorrow),
                    "the title and the new due date")
        wait_for(lambda: calendar_day_shows(wd, in3)
                 and (text_of(wd, ".quickbar .datebtn") or "").startswith("📅 Due Tomorrow"),
                 "the editor, showing the new date, still under the chosen day")
        wait_painted(wd)
        wd.screenshot("after-due-tomorrow.png")
        check(value_of(wd, ".detail .detail-title") == "Renew the lease by Friday", "the title field")

        # The assistant moves the date while notes are typed.
        click(wd, ".detail .notes")
        type_keys(wd, "Bring the keys")
        mcp(exe, env.db, ("update_task", {"id": task, "due": in5}))
        wait_for(lambda: not (text_of(wd, ".quickbar .datebtn") or "").startswith("📅 Due Tomorrow"),
                 "the refresh after the assistant's change", 15)
        wait_painted(wd)
        check(calendar_day_shows(wd, in3), "the editor still under the chosen day after the assistant's change")
        check_typing_kept(wd, ".detail .notes", "Bring the keys", "after the assistant's change")
        type_keys(wd, "!")
        leave_field(wd)
        wait_for(lambda: stored(env.db, "SELECT notes, due FROM tasks WHERE id = ?", task) == ("Bring the keys!", in5),
                 "the notes stored with the assistant's date", 10)
        wd.screenshot("after-assistant.png")

        # Cleared, the selection lets the task go to its own day.
        keys(wd, ESCAPE)
        wait_for(lambda: text_of(wd, ".task-list .empty") == "Nothing on this day.", "the task to leave the day")
        check(focused(wd, "*") is None, "no field focused")
    finally:
        wd.close()
        env.close()


# --------------------------------------------------------------------------
# A click on a task's title, then typing at once

def case_click_title_then_type(exe, artifacts):
    """The pointer rests on a task's title; a real click followed at once
    (one xdotool call, no pause) by " then": the letters land at the end of
    the title, none acts as a shortcut (T would put the task on Today), and
    Enter saves. Three tasks in turn, the page's handling of the press made
    slower for the later ones, as on a loaded machine: the web view then
    hands the page the first keys before the button's release, and so
    before the click."""
    env, wd = start_main(exe, artifacts)
    try:
        names = ["Call then", "Write then", "Pay then"]
        ids = [capture(wd, n, {}) for n in names]
        show_list(wd)
        wait_for(lambda: sorted(task_titles(wd)) == sorted(names), "the tasks")
        window = main_window()
        for task, name, slow_ms in zip(ids, names, [0, 150, 300]):
            wd.run("document.removeEventListener('mousedown', window.__slowPress, true);"
                   "const ms = arguments[0];"
                   "window.__slowPress = () => { const end = performance.now() + ms; while (performance.now() < end); };"
                   "document.addEventListener('mousedown', window.__slowPress, true);", slow_ms)
            css = '[data-task="%s"] .task-title' % task
            x, y = aim(wd, find(wd, css))
            wd.run("window.__over = false; document.querySelector(arguments[0])"
                   ".addEventListener('pointermove', () => { window.__over = true; }, {once: true});", css)
            xdotool("mousemove", "--window", str(window), str(x), str(y), check_rc=True)
            wait_for(lambda: wd.run("return window.__over"), "the pointer over the title", 10)
            xdotool("click", "1", "type", "--delay", "12", " then", check_rc=True)
            want = name + " then"
            wait_typed(wd, ".detail .detail-title", want, "typed at once after the click")
            editor_loaded(wd)
            x_keys("Return")
            wait_for(lambda: stored(env.db, "SELECT title FROM tasks WHERE id = ?", task) == (want,),
                     "%r stored" % want, 10)
            check(stored(env.db, "SELECT my_day FROM tasks WHERE id = ?", task) == (None,),
                  "%r put on Today by a typed letter" % want)
            keys(wd, ESCAPE)
            wait_for(lambda: wd.run("return !document.querySelector('.detail')"), "the editor to close")
        wd.screenshot("renamed.png")
    finally:
        wd.close()
        env.close()


# --------------------------------------------------------------------------
# Ctrl+Z in a text field

def case_field_undo(exe, artifacts):
    """Real keys in the task editor: Ctrl+Z undoes the title's typing,
    Ctrl+Shift+Z and Ctrl+Y redo it, and leaving saves what the field
    shows; typing that the assistant's change moved to another group with
    its editor is undone too. In the notes, Ctrl+Z undoes the notes' own
    typing and stops there: the title's earlier typing (saved when left)
    stays, and the focus stays in the notes. Outside fields Ctrl+Z is the
    app's undo."""
    env, wd = start_main(exe, artifacts)
    try:
        home = command(wd, "create_area", {"title": "Home"})
        command(wd, "create_area", {"title": "Work"})
        task = capture(wd, "Call the bank", {"list": "next"})
        command(wd, "update_task", {"id": task, "changes": {"area_id": home}})
        show_list(wd, '{"kind":"next"}', "Next Actions")
        main_window()
        click(wd, '[data-task="%s"] .task-title' % task)
        editor_loaded(wd)
        title = ".detail .detail-title"
        keys(wd, END)
        x_type(" today")
        wait_typed(wd, title, "Call the bank today", "typed")
        x_keys("ctrl+z")
        wait_for(lambda: value_of(wd, title) == "Call the bank", "Ctrl+Z to undo the typing (has %r)"
                 % value_of(wd, title), 5)
        x_keys("ctrl+shift+z")
        wait_for(lambda: value_of(wd, title) == "Call the bank today", "Ctrl+Shift+Z to redo it", 5)
        x_keys("ctrl+z")
        wait_for(lambda: value_of(wd, title) == "Call the bank", "Ctrl+Z again", 5)
        x_keys("ctrl+y")
        wait_for(lambda: value_of(wd, title) == "Call the bank today", "Ctrl+Y to redo it", 5)
        x_keys("ctrl+z")
        wait_for(lambda: value_of(wd, title) == "Call the bank", "Ctrl+Z once more", 5)
        x_type(" tomorrow")
        wait_typed(wd, title, "Call the bank tomorrow", "typed after the undo")
        leave_field(wd)
        wait_for(lambda: stored(env.db, "SELECT title FROM tasks WHERE id = ?", task) == ("Call the bank tomorrow",),
                 "the shown title stored", 10)

        # Typing moved with its editor by the assistant's change of area.
        click(wd, title)
        keys(wd, END)
        x_type(" abroad")
        wait_typed(wd, title, "Call the bank tomorrow abroad", "typed before the change")
        mcp(exe, env.db, ("update_task", {"id": task, "area": "Work"}))
        wait_for(lambda: wd.run("const g = document.querySelector('.detail').closest('.group');"
                                "return g.querySelector('.group-head').firstChild.textContent.trim() === 'Work';"),
                 "the editor moved to the group Work", 15)
        check_typing_kept(wd, title, "Call the bank tomorrow abroad", "after the change")
        x_keys("ctrl+z")
        wait_for(lambda: value_of(wd, title) == "Call the bank tomorrow", "Ctrl+Z to undo the moved typing", 5)
        check_typing_kept(wd, title, "Call the bank tomorrow", "after the undo")
        leave_field(wd)

        # The notes undo their own typing, and no further.
        click(wd, ".detail .notes")
        x_type("Ask about the fee")
        wait_typed(wd, ".detail .notes", "Ask about the fee", "the notes typed")
        x_keys("ctrl+z")
        wait_for(lambda: value_of(wd, ".detail .notes") == "", "Ctrl+Z to undo the notes' typing", 5)
        x_keys("ctrl+z", "ctrl+z")
        wait_painted(wd)
        check(value_of(wd, title) == "Call the bank tomorrow", "the title's saved typing undone: %r"
              % value_of(wd, title))
        f = focused(wd, ".detail .notes")
        check(f is not None and f["field"] and f["value"] == "", "the notes keep the focus, empty: %s" % f)
        check(wd.run("return document.querySelector('.toast .toast-text') === null"), "no app undo from a field")
        x_type("Ask for the manager")
        wait_typed(wd, ".detail .notes", "Ask for the manager", "the notes typed again")
        leave_field(wd)
        wait_for(lambda: stored(env.db, "SELECT title, notes FROM tasks WHERE id = ?", task)
                 == ("Call the bank tomorrow", "Ask for the manager"), "the notes stored", 10)

        # Outside fields, Ctrl+Z undoes the last action: the notes.
        x_keys("ctrl+z")
        wait_for(lambda: (toast_text(wd) or "").startswith("Undid: "), "the app's undo toast", 10)
        wait_for(lambda: stored(env.db, "SELECT notes FROM tasks WHERE id = ?", task)[0] in (None, ""),
                 "the notes undone in the store", 10)
        wait_for(lambda: value_of(wd, ".detail .notes") == "", "the notes field to follow", 10)
        check(stored(env.db, "SELECT title FROM tasks WHERE id = ?", task) == ("Call the bank tomorrow",),
              "the title kept")
    finally:
        wd.close()
        env.close()


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
