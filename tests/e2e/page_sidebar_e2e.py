#!/usr/bin/env python3
"""End-to-end tests of the sidebar, list sorting and drag and drop on the real
main window (development mode, WebKitWebDriver).

Native HTML5 drag and drop cannot be driven through WebDriver: WebKitGTK's
driver has no drag actions that start a platform drag session. The drag
cases therefore dispatch real DragEvent objects carrying a DataTransfer
inside the page, in the order a platform drag produces them (dragstart on
the source, dragover and drop on the target, dragend on the source), with
pointer positions taken from the target's own layout. Everything after the
events, the commands, the refresh and the toast, runs as it does for a user.
"""
import sqlite3
import sys

from kiv_e2e import *  # noqa: F401,F403
from page_main_e2e import CTRL, click, keys, toast_text, type_keys

# Drags a task row onto a target element at a fraction of its height, with
# a frame between the events as in a drag by hand.
DRAG_SCRIPT = """
const [fromSel, toSel, ratio] = arguments;
const done = arguments[arguments.length - 1];
const from = document.querySelector(fromSel);
const to = document.querySelector(toSel);
if (!from || !to) { done('missing ' + (from ? toSel : fromSel)); return; }
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const dt = new DataTransfer();
// Each event is placed by where its element is when it is sent: a late
// render can still move the rows.
const event = (type, r, node) => {
  const el = node.getBoundingClientRect();
  return new DragEvent(type, { bubbles: true, cancelable: true, composed: true,
    dataTransfer: dt, clientX: el.left + el.width / 2, clientY: el.top + el.height * r });
};
(async () => {
  from.dispatchEvent(event('dragstart', 0.5, from));
  await frame();
  to.dispatchEvent(event('dragenter', ratio, to));
  to.dispatchEvent(event('dragover', ratio, to));
  // a target that takes the drop shows its indicator (the page's guard
  // against stray drops cancels every drag-over, so that tells nothing)
  // once the page has drawn a drag-over: up to 60 frames, a drag-over each
  let indicator = to.className;
  for (let i = 0; i < 60 && !indicator.includes('drop-'); i++) {
    await frame();
    to.dispatchEvent(event('dragover', ratio, to));
    indicator = to.className;
  }
  await frame();
  to.dispatchEvent(event('drop', ratio, to));
  from.dispatchEvent(event('dragend', 0.5, from));
  done({ indicator, types: [...dt.types], id: dt.getData('application/x-kiv-task'),
         text: dt.getData('text/plain') });
})();
"""


def rows_by_title(wd):
    return wd.run("return Object.fromEntries([...document.querySelectorAll('[data-task]')]"
                  ".map(w => [w.querySelector('.task-title') && w.querySelector('.task-title').textContent,"
                  " w.getAttribute('data-task')]));")


def capture_all(wd, titles):
    for title in titles:
        answer = wd.command("capture", {"title": title, "placement": {}})
        check("ok" in answer, "capture %s: %s" % (title, answer))
    return {t: i for i, t in enumerate(titles)}


def dated_first(titles, dated):
    """The shown titles match: the dated ones in this order, then the two
    undated ones (in their own order, which the test does not fix)."""
    return titles[:2] == dated and sorted(titles[2:]) == ["Alpha no date", "Delta no date"]


def task_id(wd, title):
    ids = rows_by_title(wd)
    check(title in ids, "a row titled %s" % title)
    return ids[title]


STARRED = '{"kind":"starred"}'


def case_sort_undo_reload(exe, artifacts):
    """Sorting Starred by due date, reversing it, undoing the reverse, and
    the sort surviving a reload. (Starred keeps dated tasks, which the
    Inbox and Next Actions hand on to Scheduled.)"""
    env = Env(artifacts, development=True)
    wd = WebDriver(exe, env.env, artifacts)
    try:
        wd.switch_to_page("index.html")
        wait_page(wd)
        capture_all(wd, ["Alpha no date", "Bravo late", "Charlie early", "Delta no date"])
        show_list(wd)
        for title in ("Alpha no date", "Bravo late", "Charlie early", "Delta no date"):
            check("ok" in wd.command("update_task", {"id": task_id(wd, title), "changes": {"important": True}}),
                  "a star for " + title)
        check(sorted(task_titles(wd)) == ["Alpha no date", "Bravo late", "Charlie early", "Delta no date"],
              "the four tasks: %s" % task_titles(wd))
        for title, due in (("Bravo late", "2031-05-02"), ("Charlie early", "2031-05-01")):
            check("ok" in wd.command("update_task", {"id": task_id(wd, title), "changes": {"due": due}}),
                  "a due date for " + title)
        show_list(wd, STARRED, "Starred")
        check(sorted(task_titles(wd)) == ["Alpha no date", "Bravo late", "Charlie early", "Delta no date"],
              "the four starred tasks: %s" % task_titles(wd))

        click(wd, ".sort-btn")
        wait_for(lambda: wd.run("return !!document.querySelector('.sort-menu');"), "the sort menu", 5)
        check(wd.run("return [...document.querySelectorAll('.sort-menu button')].map(b => b.textContent);")
              == ["✓ My order (drag)", "Due date", "Start date", "Starred first", "Date created",
                  "Completed date", "A to Z"], "the Inbox's sort choices")
        click(wd, ".sort-menu button:nth-child(2)")
        want_due = ["Charlie early", "Bravo late"]
        wait_for(lambda: dated_first(task_titles(wd), want_due), "the rows by due date")
        undated = task_titles(wd)[2:]
        check(wd.run("return document.querySelector('.sort-btn').textContent") == "Sort: Due date ▾",
              "the sort button names the sort")
        check(wd.run("return localStorage.getItem('orvane.sort.starred')") == '{"by":"due","rev":false}',
              "the stored sort")

        click(wd, ".sort-rev")
        want_rev = ["Bravo late", "Charlie early"] + undated
        wait_for(lambda: task_titles(wd) == want_rev, "reversed, undated still last in their order")
        check(wd.run("return document.querySelector('.sort-rev').title")
              == "Reversed: click for the usual order", "the reverse button's title")
        wd.screenshot("sorted-reversed.png")

        # Ctrl+Z outside a field undoes the page's own sort entry.
        wd.run("document.activeElement && document.activeElement.blur();")
        keys(wd, CTRL, "z")
        wait_for(lambda: task_titles(wd) == want_due + undated, "Undo puts the previous sort back")
        check(wd.run("return localStorage.getItem('orvane.sort.starred')") == '{"by":"due","rev":false}',
              "the previous sort stored again")
        check(wd.run("return [...document.querySelectorAll('.toast button')].map(b => b.textContent);")
              == ["↶ Undo", "↷ Redo"], "the toast offers Undo and Redo")

        show_list(wd, STARRED, "Starred")
        wait_for(lambda: task_titles(wd) == want_due + undated, "the sort after a reload")
        check(wd.run("return document.querySelector('.sort-btn').textContent") == "Sort: Due date ▾",
              "the sort button after a reload")
    finally:
        wd.close()
        env.close()


def case_drops(exe, artifacts):
    """A task dropped on the middle of another becomes its step; an Inbox task
    dropped on the sidebar's Inbox changes nothing and says so."""
    env = Env(artifacts, development=True)
    wd = WebDriver(exe, env.env, artifacts)
    try:
        wd.switch_to_page("index.html")
        wait_page(wd)
        capture_all(wd, ["Plan trip", "Book hotel", "Pack bags"])
        show_list(wd)
        hotel = task_id(wd, "Book hotel")
        plan = task_id(wd, "Plan trip")

        got = wd.run_async(DRAG_SCRIPT, '[data-task="%s"] .task' % hotel, '[data-task="%s"] .task' % plan, 0.5)
        check(isinstance(got, dict) and "drop-into" in got["indicator"], "the row took the drag: %s" % got)
        check(got["id"] == hotel and got["text"] == "Book hotel",
              "the drag offers the task's id and title: %s" % got)
        wait_for(lambda: sorted(task_titles(wd)) == ["Pack bags", "Plan trip"], "the dropped task to leave the list")
        wait_for(lambda: wd.run("const w = document.querySelector('[data-task=\"%s\"]');"
                                "return w && [...w.querySelectorAll('.chip')].map(c => c.textContent)"
                                ".includes('0/1 steps');" % plan), "the chip 0/1 steps")
        con = sqlite3.connect(env.db, timeout=10)
        try:
            steps = con.execute("SELECT s.title FROM steps s WHERE s.task_id = ? AND s.deleted = 0",
                                (plan,)).fetchall()
        finally:
            con.close()
        check(steps == [("Book hotel",)], "the step in the database: %s" % steps)
        wd.screenshot("dropped-into.png")

        seq = wd.command("sidebar")["ok"]["last_seq"]
        got = wd.run_async(DRAG_SCRIPT, '[data-task="%s"] .task' % plan, '.side .side-item', 0.5)
        check(isinstance(got, dict) and "drop-over" in got["indicator"],
              "the sidebar's Inbox took the drag: %s" % got)
        wait_for(lambda: toast_text(wd) == "Already there, nothing changed", "the toast", 10)
        check(wd.command("sidebar")["ok"]["last_seq"] == seq, "nothing written")

        # Scheduled takes no task.
        wd.run("[...document.querySelectorAll('.side .side-item')]"
               ".find(i => i.textContent.includes('Scheduled')).id = 'scheduled-item';")
        got = wd.run_async(DRAG_SCRIPT, '[data-task="%s"] .task' % plan, '#scheduled-item', 0.5)
        check(isinstance(got, dict) and "drop-over" not in got["indicator"],
              "Scheduled refuses the drag: %s" % got)
    finally:
        wd.close()
        env.close()


# The sidebar's new field and where it stands in the sidebar's visible part.
NEW_FIELD = """
const f = document.querySelector('.side-add');
if (!f) return null;
const s = document.querySelector('.side').getBoundingClientRect();
const r = f.getBoundingClientRect();
return {focused: document.activeElement === f, inView: r.top >= s.top && r.bottom <= s.bottom,
        top: r.top, sideTop: s.top, sideBottom: s.bottom};
"""

# Where a press at a viewport point lands (recorded until the next call).
RECORD_PRESSES = """
window.__presses = [];
if (!window.__pressesOn) {
  window.__pressesOn = true;
  document.addEventListener('mousedown', (e) => window.__presses.push(
    (e.target.className || e.target.tagName).toString()), true);
}
"""


def stored_projects(db):
    con = sqlite3.connect(db, timeout=10)
    try:
        return [r[0] for r in con.execute("SELECT title FROM projects WHERE deleted = 0 ORDER BY title")]
    finally:
        con.close()


def case_new_project_plus_clicked_at_its_centre(exe, artifacts):
    """The "+" beside PROJECTS clicked at its centre by the X server's
    pointer, with 12 projects and with 250 (the sidebar scrolls in both):
    the click reaches the button, not the sidebar's scroll bar; the new
    field is focused and in view at once; the name typed is stored
    exactly. Every group's "+" and the rows' right ends lie clear of the
    scroll bar."""
    env = Env(artifacts, development=True)
    wd = WebDriver(exe, env.env, artifacts)
    try:
        wd.switch_to_page("index.html")
        wait_page(wd)
        made = 0
        for count, name in ((12, "Paint the fence, north side (2027)"),
                            (250, "Tidy the shed & sort the tools")):
            while made < count:
                check("ok" in wd.command("create_project", {"title": "Project %03d" % made}), "a project")
                made += 1
            show_list(wd)
            wait_for(lambda: wd.run("return document.querySelectorAll('[data-group=project] .side-item').length")
                     > 0, "the projects in the sidebar")
            check(wd.run("const s = document.querySelector('.side'); return s.scrollHeight > s.clientHeight;"),
                  "%d projects: the sidebar scrolls" % count)
            # nothing that takes a click lies where the scroll bar is
            over = wd.run("""
const s = document.querySelector('.side');
const edge = s.getBoundingClientRect().left + s.clientLeft + s.clientWidth;
return [...s.querySelectorAll('button, .side-item, input')].filter((e) => {
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.right > edge;
}).map((e) => e.className + ' ' + e.getBoundingClientRect().right + ' > ' + edge);""")
            check(over == [], "%d projects: controls under the scroll bar: %s" % (count, over))
            check(wd.run("const s = document.querySelector('.side'); return s.offsetWidth - s.clientLeft"
                         " - s.clientWidth;") > 0, "the scroll bar takes its own room")
            wd.run(RECORD_PRESSES)
            x_tap(wd, '[data-group="project"] .add')
            field = wait_for(lambda: wd.run(NEW_FIELD), "%d projects: the new field" % count, 10)
            check(field["focused"] and field["inView"],
                  "%d projects: the new field focused and in view at once: %s" % (count, field))
            check(wd.run("return window.__presses") == ["add"],
                  "%d projects: the press reached the \"+\": %s" % (count, wd.run("return window.__presses")))
            type_keys(wd, name)
            wd.screenshot("new-project-%d.png" % count)
            type_keys(wd, ENTER)
            wait_for(lambda: name in stored_projects(env.db), "%d projects: %r stored" % (count, name))
            check(len(stored_projects(env.db)) == made + 1, "one project made")
            made += 1
            wait_for(lambda: wd.run("return !document.querySelector('.side-add')"), "the field closed")
        for kind in ("context", "area"):
            wd.run(RECORD_PRESSES)
            x_tap(wd, '[data-group="%s"] .add' % kind)
            field = wait_for(lambda: wd.run(NEW_FIELD), "the new %s field" % kind, 10)
            check(field["focused"] and field["inView"], "the %s field in view: %s" % (kind, field))
            keys(wd, "\ue00c")  # Escape
            wait_for(lambda: wd.run("return !document.querySelector('.side-add')"), "the field closed")
        wd.screenshot("sidebar-250.png")
    finally:
        wd.close()
        env.close()


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
