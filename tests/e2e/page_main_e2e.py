#!/usr/bin/env python3
"""End-to-end flows of the main window's page in the real app: ticking,
undo across views with the flash and the toast, the Undo button on an empty
store, the task menu, and changes made by the assistant server showing up
in the open window (on a store with changes of the app's own, its first
task on a new store, and a change that a command of the page sees before
the outside-change watcher does).

Run under `xvfb-run -a dbus-run-session -- page_main_e2e.py --exe ORVANE CASE`.
"""
import sqlite3
import sys
import time

from kiv_e2e import *  # noqa: F401,F403


def right_click(wd, css):
    """A right click from the X server at the element's top left corner.
    (WebKitWebDriver's pointer actions report the release as the left
    button, which adds a click no user's right click makes.)"""
    x, y, hit = wd.run("const e = document.querySelector(arguments[0]); const r = e.getBoundingClientRect();"
                       "const x = Math.round(r.left) + 4, y = Math.round(r.top) + 4;"
                       "const top = document.elementFromPoint(x, y);"
                       "return [x, y, !!top && (top === e || e.contains(top))];", css)
    check(hit, "something else lies on top of %s where it is right-clicked" % css)
    window = windows("Orvane", visible=True)
    check(len(window) == 1, "one main window: %s" % window)
    xdotool("mousemove", "--window", str(window[0]), str(x), str(y), check_rc=True)
    xdotool("click", "3", check_rc=True)


def capture(wd, title, placement):
    answer = wd.command("capture", {"title": title, "placement": placement})
    check("ok" in answer, "capture: %s" % answer)
    return answer["ok"]


def case_undo_across_views(exe, artifacts):
    """Tick a task in Next Actions, go to the Inbox, Ctrl+Z: the task is
    open again, the page is back in Next Actions with the row flashing and
    the toast naming the undone action."""
    env, wd = start_main(exe, artifacts)
    try:
        capture(wd, "Fix the gate", {"list": "next"})
        task = capture(wd, "Call the plumber", {"list": "next"})
        show_list(wd, '{"kind":"next"}', "Next Actions")
        wait_for(lambda: "Call the plumber" in task_titles(wd), "the task in Next Actions")
        click(wd, '[data-task="%s"] .check' % task)
        wait_for(lambda: "Call the plumber" not in task_titles(wd), "the ticked task to leave")
        check(("Call the plumber", "next") in tasks(env.db), "still stored")
        wait_for(lambda: toast_text(wd) is None, "the tick's toast, which shows no text", 5)

        click_text(wd, ".side-item", "Inbox", part=True)
        wait_for(lambda: wd.run("return document.querySelector('.view-title').textContent") == "Inbox", "the Inbox")
        wd.run("document.activeElement && document.activeElement.blur();")
        keys(wd, CTRL, "z")
        wait_for(lambda: wd.run("return document.querySelector('.view-title').textContent") == "Next Actions",
                 "undo to go back to Next Actions", 10)
        wait_for(lambda: "Call the plumber" in task_titles(wd), "the task open again", 10)
        wait_for(lambda: wd.run("const r = document.querySelector('[data-task=\"%s\"]');"
                                "return !!r && r.classList.contains('flash');" % task), "the row to flash", 5)
        check(toast_text(wd) == 'Undid: Complete "Call the plumber"', "toast: %r" % toast_text(wd))
        check(wd.run("return [...document.querySelectorAll('.toast button')].map(b => b.textContent)")
              == ["↶ Undo", "↷ Redo"], "the toast's buttons")
        wd.screenshot("undo-back-in-next.png")
    finally:
        wd.close()
        env.close()


def type_keys(wd, text):
    """Types text with real key presses into whatever has the focus."""
    actions = []
    for ch in text:
        actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
    wd.s("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": actions}]}, timeout=30)
    wd.s("DELETE", "/actions", timeout=10)


def view_title(wd):
    return wd.run("const t = document.querySelector('.view-title'); return t && t.textContent;")


# Where the page stands: the view's title, the task whose editor is open,
# the toast's text.
WHERE = """
const t = document.querySelector('.view-title');
const d = document.querySelector('.detail');
const w = d && d.closest('[data-task]');
const toast = document.querySelector('.toast .toast-text');
return {view: t && t.textContent, open: w ? w.dataset.task : null, toast: toast && toast.textContent};
"""


def case_undo_tapped_while_a_title_holds_typing(exe, artifacts):
    """A capture made in project Garden; then, in the Inbox, the title of
    "Call the bank" typed into and the header's Undo tapped: press and
    release from the X server together, as a touchpad sends them. The press
    leaves the title, which saves the rename; the Undo takes that rename
    back, leaves the page where the rename was made (the Inbox, the task's
    editor open) and says what it undid. The capture stays. Several trials;
    after the last, the next Undo takes the last capture back in Garden."""
    env, wd = start_main(exe, artifacts)
    try:
        garden = wd.command("create_project", {"title": "Garden"})["ok"]
        task = capture(wd, "Call the bank", {})
        show_list(wd)
        trials = 5
        for trial in range(trials):
            plant = "Plant bulbs %d" % trial
            click_text(wd, ".side-item", "Garden", part=True)
            # the project's head comes with its info, after the title, and
            # moves the capture field down
            wait_for(lambda: view_title(wd) == "Garden" and wd.run("return !!document.querySelector('.project-head')"),
                     "the Garden project with its head")
            wait_painted(wd)
            click(wd, ".capture-bar input")
            try:
                wait_for(lambda: wd.run("return document.activeElement === document.querySelector('.capture-bar input')"),
                         "trial %d: the capture field's focus" % trial, 10)
            except Failure as f:
                raise Failure("%s (the focus is on %s)" % (f, wd.run(
                    "const e = document.activeElement; return e && e.outerHTML.slice(0, 120);")))
            type_keys(wd, plant + ENTER)
            try:
                wait_for(lambda: plant in task_titles(wd), "trial %d: the capture in Garden" % trial)
            except Failure as f:
                raise Failure("%s (the field holds %r, the rows %s)" % (
                    f, wd.run("return document.querySelector('.capture-bar input').value"), task_titles(wd)))
            click_text(wd, ".side-item", "Inbox", part=True)
            wait_for(lambda: view_title(wd) == "Inbox" and "Call the bank" in task_titles(wd), "the Inbox")
            click(wd, '[data-task="%s"] .task-title' % task)
            wait_for(lambda: wd.run("return !!document.activeElement && "
                                    "document.activeElement.classList.contains('detail-title')"),
                     "the title's focus", 10)
            type_keys(wd, " soon")
            check(wd.run("return document.activeElement.value") == "Call the bank soon", "the typing in the title")
            x_tap(wd, ".list-head .undo-btn")

            def settled():
                where = wd.run(WHERE)
                return where if (where["toast"] or "").startswith("Undid: Rename ") else None
            where = wait_for(settled, "the undo's toast", 15)
            wait_painted(wd)
            where = wd.run(WHERE)
            check(where["view"] == "Inbox" and where["open"] == task,
                  "trial %d: the page on the renamed task's place, not %s" % (trial, where))
            check(where["toast"].startswith("Undid: Rename "), "trial %d: the toast %r" % (trial, where["toast"]))
            wait_for(lambda: stored_title(env.db, task) == "Call the bank", "the rename undone")
            check(stored_titles(env.db, garden) == ["Plant bulbs %d" % i for i in range(trial + 1)],
                  "trial %d: the captures kept: %s" % (trial, stored_titles(env.db, garden)))
            check('"%s"' % plant in wd.command("sidebar")["ok"]["undo"],
                  "the capture is next to undo: %s" % wd.command("sidebar")["ok"]["undo"])
            if trial == 0:
                wd.screenshot("undo-tap-inbox.png")
            click(wd, ".detail .x")
            wait_for(lambda: wd.run(WHERE)["open"] is None, "the editor closed")

        # the next Undo takes the last capture back, where it was made
        x_tap(wd, ".list-head .undo-btn")
        wait_for(lambda: view_title(wd) == "Garden" and (wd.run(WHERE)["toast"] or "").startswith("Undid: "),
                 "the capture's undo in Garden", 15)
        wait_for(lambda: stored_titles(env.db, garden) == ["Plant bulbs %d" % i for i in range(trials - 1)],
                 "the last capture undone")
    finally:
        wd.close()
        env.close()


def stored_title(db, task):
    con = sqlite3.connect(db, timeout=10)
    try:
        return con.execute("SELECT title FROM tasks WHERE id = ?", (task,)).fetchone()[0]
    finally:
        con.close()


def stored_titles(db, project):
    con = sqlite3.connect(db, timeout=10)
    try:
        return sorted(r[0] for r in con.execute(
            "SELECT title FROM tasks WHERE project_id = ? AND deleted = 0", (project,)))
    finally:
        con.close()


def case_empty_store_and_task_menu(exe, artifacts):
    """An empty store: Undo is disabled, titled "Nothing to undo", and
    Ctrl+Z says so. A task captured in the Inbox offers a task menu with
    "Inbox" disabled under "Move to", kept inside the window."""
    env, wd = start_main(exe, artifacts)
    try:
        show_list(wd)
        undo = wd.run("const b = document.querySelector('.undo-btn'); return [b.disabled, b.title];")
        check(undo == [True, "Nothing to undo"], "Undo on an empty store: %s" % undo)
        keys(wd, CTRL, "z")
        wait_for(lambda: toast_text(wd) == "Nothing to undo", "the toast Nothing to undo", 5)

        click(wd, ".capture-bar input")
        wd.s("POST", "/element/%s/value" % find(wd, ".capture-bar input"), {"text": "Buy oat milk\ue007"})
        wait_for(lambda: task_titles(wd) == ["Buy oat milk"], "the captured task")
        check(("Buy oat milk", "inbox") in tasks(env.db), "stored in the Inbox")
        wait_for(lambda: wd.run("return document.querySelector('.undo-btn').disabled") is False,
                 "Undo enabled after the capture")
        check(wd.run("return document.querySelector('.undo-btn').title").startswith("Undo: "), "Undo title")

        right_click(wd, ".task .task-title")
        wait_for(lambda: wd.run("return !!document.querySelector('.menu')"), "the task menu")
        items = wd.run("const m = document.querySelector('.menu');"
                       "return [...m.querySelectorAll('.menu-head, .menu-item')].map(e => [e.textContent, !!e.disabled]);")
        moves = items[[i for i, (t, _) in enumerate(items) if t == "Move to"][0] + 1:][:5]
        check(moves == [["Inbox", True], ["Next Actions", False], ["Waiting For", False],
                        ["Someday/Maybe", False], ["Today", False]], "Move to: %s" % moves)
        inside = wd.run("const r = document.querySelector('.menu').getBoundingClientRect();"
                        "return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;")
        check(inside, "the menu inside the window")
        check(wd.run("return !document.querySelector('.detail')"), "a right click opens no editor")
        wd.screenshot("task-menu.png")
        click(wd, ".menu .menu-item:not([disabled])")  # Open details
        wait_for(lambda: wd.run("return !document.querySelector('.menu')"), "the menu to close")
    finally:
        wd.close()
        env.close()


def case_assistant_change_shows(exe, artifacts):
    """A task added by `orvane --mcp` on the same file appears in the open
    window within seconds (the outside-change watcher), after a change of
    the app's own."""
    env, wd = start_main(exe, artifacts)
    try:
        # Text beyond ASCII comes back from the native side exactly as sent.
        own = "Made in the app: Grüße, 中文, ✓ 🎉"
        capture(wd, own, {})
        show_list(wd)
        wait_for(lambda: task_titles(wd) == [own], "the app's own task")
        out = mcp(exe, env.db, ("add_task", {"title": "Sent by the assistant"}))
        check("Sent by the assistant" in out, "the assistant added it: " + out)
        started = time.monotonic()
        wait_for(lambda: "Sent by the assistant" in task_titles(wd), "the assistant's task", 15)
        print("shown after %.1f s" % (time.monotonic() - started))
        wd.screenshot("assistant-task.png")
    finally:
        wd.close()
        env.close()


def highest_seq(db):
    con = sqlite3.connect(db, timeout=10)
    try:
        return con.execute("SELECT coalesce(max(seq), 0) FROM txns").fetchone()[0]
    finally:
        con.close()


def case_assistant_first_task_on_new_store(exe, artifacts):
    """A new user's first task, added by `orvane --mcp` to a new, empty
    database while the app is open: Home's Inbox card counts it, and an
    open Inbox lists it, within seconds. Each screen gets a store of its
    own, so that the task is the store's very first change both times."""
    inbox_count = "const c = document.querySelector(\".home-card[data-key='inbox'] .home-count\");" \
                  "return c && c.textContent;"
    for screen in ("home", "inbox"):
        env, wd = start_main(exe, artifacts)
        try:
            if screen == "home":
                wait_for(lambda: wd.run(inbox_count) == "0", "Home's Inbox card at 0")
            else:
                show_list(wd)
                check(task_titles(wd) == [], "an empty Inbox")
            check(highest_seq(env.db) == 0, "a store without any change")
            out = mcp(exe, env.db, ("add_task", {"title": "My first task"}))
            check("My first task" in out, "the assistant added it: " + out)
            started = time.monotonic()
            if screen == "home":
                wait_for(lambda: wd.run(inbox_count) == "1", "Home's Inbox card to count the task", 10)
            else:
                wait_for(lambda: task_titles(wd) == ["My first task"], "the task in the open Inbox", 10)
            print("%s: shown after %.1f s" % (screen, time.monotonic() - started))
            wd.screenshot("assistant-first-task-%s.png" % screen)
        finally:
            wd.close()
            env.close()


# Every event the page receives from here on, with the page's clock.
RECORD_EVENTS = """
window.__e2eEvents = [];
const page = window.__orvaneEvent;
window.__orvaneEvent = (name, payload) => {
  window.__e2eEvents.push([name, payload, performance.now()]);
  page(name, payload);
};
"""


def case_assistant_change_seen_first_by_a_command(exe, artifacts):
    """A task added by `orvane --mcp` while the Inbox is open, followed at
    once by a command of the page (sync_info, which the page sends after
    every sync round): the command is the first to see the change, and the
    task shows in the open Inbox all the same.

    The assistant's first task is reported by a pass of the outside-change
    watcher (the page sends no command while it is idle); the second change
    and the command follow right after that pass, seconds before the next
    one. The "synced" event that makes the page refresh has come by the time
    the command answers: it was sent by the command itself."""
    env, wd = start_main(exe, artifacts)
    try:
        show_list(wd)
        wd.run(RECORD_EVENTS)
        synced = "return window.__e2eEvents.filter(e => e[0] === 'synced' && e[1] === 1).map(e => e[2]);"
        out = mcp(exe, env.db, ("add_task", {"title": "Reported by the watcher"}))
        check("Reported by the watcher" in out, "the assistant added it: " + out)
        wait_for(lambda: task_titles(wd) == ["Reported by the watcher"], "the first task in the open Inbox", 10)
        passes = wd.run(synced)
        check(len(passes) == 1, "one report of the first task: %s" % passes)

        out = mcp(exe, env.db, ("add_task", {"title": "Seen first by a command"}))
        check("Seen first by a command" in out, "the assistant added it: " + out)
        answer = wd.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.orvane.postMessage({cmd: 'sync_info', args: {}})"
            ".then(r => done({answer: JSON.parse(r), at: performance.now(), events: window.__e2eEvents.slice()}),"
            "      e => done({rejected: String(e)}));")
        check("ok" in answer.get("answer", {}), "sync_info: %s" % answer)
        print("the command answered %.1f s after the watcher's pass" % ((answer["at"] - passes[0]) / 1000))
        reports = [e for e in answer["events"] if e[0] == "synced" and e[1] == 1 and e[2] > passes[0]]
        check(len(reports) == 1, "a report of the second task before the command's answer: %s" % answer["events"])
        wait_for(lambda: set(task_titles(wd)) == {"Reported by the watcher", "Seen first by a command"},
                 "the second task in the open Inbox", 10)
        check(len(wd.run(synced)) == 2, "each change reported once: %s" % wd.run(synced))
        wd.screenshot("assistant-task-seen-by-a-command.png")
    finally:
        wd.close()
        env.close()


def case_assistant_deletes_open_project(exe, artifacts):
    """The project open in the window is deleted by another process (the
    assistant server undoes its creation): at the next refresh the window
    falls back to the Inbox, with no error, and a capture there lands in the
    Inbox, not in the deleted project."""
    env, wd = start_main(exe, artifacts)
    try:
        capture(wd, "Made in the app", {})  # the watcher reports changes once it saw one
        out = mcp(exe, env.db, ("create_project", {"title": "Garden"}))
        check("project_id" in out, "the assistant made the project: " + out)
        side = wd.command("sidebar")["ok"]
        project = [p for p in side["projects"] if p["name"] == "Garden"][0]["id"]
        capture(wd, "Buy seeds", {"project_id": project})
        show_list(wd, '{"kind":"project","id":"%s"}' % project, "Garden")
        wait_for(lambda: task_titles(wd) == ["Buy seeds"], "the project's task")
        check(wd.run("return !!document.querySelector('.project-head')"), "the project's header")

        # The assistant's undo takes back the newest action, the capture in
        # the project; a second one takes back the project itself.
        out = mcp(exe, env.db, ("undo", {}), ("undo", {}))
        check(out.count("Undid: ") == 2 and "Garden" in out, "the assistant undid the project: " + out)
        wait_for(lambda: wd.run("return document.querySelector('.view-title').textContent") == "Inbox",
                 "the fall back to the Inbox", 15)
        check(wd.run("return !document.querySelector('.project-head') && !document.querySelector('.error')"),
              "no project header, no error")
        check(wd.run("return JSON.parse(localStorage.getItem('orvane.nav')).kind") == "inbox", "stored nav")
        click(wd, ".capture-bar input")
        wd.s("POST", "/element/%s/value" % find(wd, ".capture-bar input"), {"text": "Water the beds\ue007"})
        wait_for(lambda: "Water the beds" in task_titles(wd), "the capture in the Inbox")
        con = sqlite3.connect(env.db, timeout=10)
        try:
            stored = con.execute("SELECT list, project_id FROM tasks WHERE title = 'Water the beds'").fetchall()
        finally:
            con.close()
        check(stored == [("inbox", None)], "stored in the Inbox, in no project: %s" % stored)
        wd.screenshot("deleted-project-to-inbox.png")
    finally:
        wd.close()
        env.close()


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
