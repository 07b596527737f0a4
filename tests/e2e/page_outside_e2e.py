#!/usr/bin/env python3
"""End-to-end flows of what is typed in the open window while another
process changes the same items: the assistant server (`orvane --mcp`) or
the command layer on the same database (kiv_call). Typed text stays in its
field with the focus and the caret, and is saved when the field is left; a
done task shows once; the name above a list keeps what is being typed.

Run under `xvfb-run -a dbus-run-session -- page_outside_e2e.py --exe ORVANE CASE`
with KIV_CALL naming the kiv_call tool.
"""
import json
import os
import sqlite3
import subprocess
import sys

from kiv_e2e import *  # noqa: F401,F403
from page_editor_e2e import open_editor
from page_main_e2e import capture, type_keys

# The focused element: its text, caret and where it stands.
FOCUSED = """
const e = document.activeElement;
if (!e || e === document.body) return null;
return {value: e.value, start: e.selectionStart, end: e.selectionEnd,
        task: e.closest('[data-task]') ? e.closest('[data-task]').dataset.task : null,
        step: e.closest('[data-step]') ? e.closest('[data-step]').dataset.step : null,
        field: e.matches(arguments[0])};
"""


def call(env, cmd, args):
    """One desktop command on the app's database from another process."""
    tool = os.environ.get("KIV_CALL")
    check(tool and os.path.exists(tool), "KIV_CALL names the kiv_call tool: %r" % tool)
    r = subprocess.run([tool, env.db, cmd, json.dumps(args)], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    check(r.returncode == 0, "kiv_call %s: %s" % (cmd, r.stderr))
    return json.loads(r.stdout)


def command(wd, cmd, args):
    answer = wd.command(cmd, args)
    check("ok" in answer, "%s: %s" % (cmd, answer))
    return answer["ok"]


def stored(db, sql, *args):
    con = sqlite3.connect(db, timeout=10)
    try:
        return con.execute(sql, args).fetchone()
    finally:
        con.close()


def focused(wd, field_css):
    return wd.run(FOCUSED, field_css)


def check_typing_kept(wd, field_css, text, where):
    """The field still has the focus, holds text, with the caret at its end."""
    f = focused(wd, field_css)
    check(f is not None and f["field"], "%s: the field lost the focus (now %s)" % (where, f))
    check(f["value"] == text, "%s: the field holds %r, not %r" % (where, f["value"], text))
    check(f["start"] == f["end"] == len(text), "%s: caret at %s-%s, not at the end" % (where, f["start"], f["end"]))


def leave_field(wd):
    """Clicks the editor's "Created ..." text: the field loses the focus, the
    task stays selected."""
    click(wd, ".detail .detail-foot .muted")
    wait_for(lambda: focused(wd, "*") is None, "the field to be left", 5)


def js(expr):
    return lambda wd, c: wd.run("return " + expr, c)


# --------------------------------------------------------------------------
# Typed text and the outside changes that move or remove its field. Each
# kind: set up (→ context: task, step, view), the field typed in, the text
# before the typing, the outside change, what shows that the refresh came,
# and what must be stored after leaving the field.

def setup_regroup(wd, env):
    home = command(wd, "create_area", {"title": "Home"})
    work = command(wd, "create_area", {"title": "Work"})
    task = capture(wd, "Plan the trip", {"list": "next"})
    command(wd, "update_task", {"id": task, "changes": {"area_id": home}})
    return {"task": task, "work": work, "nav": '{"kind":"next"}', "title": "Next Actions"}


def setup_done_hidden(wd, env):
    task = capture(wd, "Call the bank", {})
    return {"task": task, "nav": '{"kind":"inbox"}', "title": "Inbox"}


def setup_area_gone(wd, env):
    area = command(wd, "create_area", {"title": "Errands"})
    task = capture(wd, "Buy stamps", {"area_id": area})
    return {"task": task, "area": area, "nav": '{"kind":"area","id":"%s"}' % area, "title": "Errands"}


def setup_step_ticked(wd, env):
    task = capture(wd, "Pack the bag", {"list": "someday"})
    step = command(wd, "add_step", {"taskId": task, "title": "Socks"})
    command(wd, "add_step", {"taskId": task, "title": "Charger"})
    return {"task": task, "step": step, "nav": '{"kind":"someday"}', "title": "Someday/Maybe"}


LOSSES = [
    {"name": "regrouped by the assistant's new area", "shot": "regroup",
     "setup": setup_regroup, "field": ".detail .detail-title", "before": "Plan the trip", "typed": " to Rome",
     "change": lambda exe, env, c: mcp(exe, env.db, ("update_task", {"id": c["task"], "area": "Work"})),
     "refreshed": js("(() => { const w = document.querySelector('[data-task=\"' + arguments[0].task + '\"]');"
                     "const g = w && w.closest('.group');"
                     "return !!g && g.querySelector('.group-head').firstChild.textContent.trim() === 'Work'; })()"),
     "stored": lambda env, c: stored(env.db, "SELECT title, area_id FROM tasks WHERE id = ?", c["task"]),
     "expect": lambda c: ("Plan the trip to Rome", c["work"])},
    {"name": "completed by the assistant, done tasks hidden", "shot": "done-hidden",
     "setup": setup_done_hidden, "field": ".detail .notes", "before": "", "typed": "Ask about the fee",
     "change": lambda exe, env, c: mcp(exe, env.db, ("complete_task", {"id": c["task"]})),
     "refreshed": js("!!document.querySelector('.detail .check.big.on')"),
     "stored": lambda env, c: stored(env.db, "SELECT notes, status FROM tasks WHERE id = ?", c["task"]),
     "expect": lambda c: ("Ask about the fee", "done")},
    {"name": "its area deleted by another process", "shot": "area-gone",
     "setup": setup_area_gone, "field": ".detail .detail-title", "before": "Buy stamps", "typed": " and envelopes",
     "change": lambda exe, env, c: call(env, "delete_item", {"kind": "area", "id": c["area"]}),
     "refreshed": js("document.querySelector('.view-title').textContent === 'Inbox'"),
     "stored": lambda env, c: stored(env.db, "SELECT title, area_id FROM tasks WHERE id = ?", c["task"]),
     "expect": lambda c: ("Buy stamps and envelopes", None)},
    {"name": "its step ticked by the assistant", "shot": "step-ticked",
     "setup": setup_step_ticked, "field": ".step .step-title", "before": "Socks", "typed": " and shoes",
     "change": lambda exe, env, c: mcp(exe, env.db, ("complete_step", {"step_id": c["step"]})),
     "refreshed": js("!!document.querySelector('.step[data-step=\"' + arguments[0].step + '\"] .check.on')"),
     "stored": lambda env, c: stored(env.db, "SELECT title, done FROM steps WHERE id = ?", c["step"]),
     "expect": lambda c: ("Socks and shoes", 1)},
]


def one_loss(exe, env, wd, kind):
    c = kind["setup"](wd, env)
    show_list(wd, c["nav"], c["title"])
    open_editor(wd, c["task"])
    field = kind["field"]
    if c.get("step"):
        field = '.step[data-step="%s"] .step-title' % c["step"]
    click(wd, field)
    keys(wd, "\ue010")  # End
    typed = kind["before"] + kind["typed"]
    type_keys(wd, kind["typed"])
    check_typing_kept(wd, field, typed, "before the change")

    kind["change"](exe, env, c)
    wait_for(lambda: kind["refreshed"](wd, c), "the refresh after the change", 15)
    wait_painted(wd)
    check(wd.run("return document.querySelectorAll('.detail').length") == 1, "one editor")
    check_typing_kept(wd, field, typed, "after the change")
    # Typing goes on where it stopped.
    type_keys(wd, "!")
    typed += "!"
    check_typing_kept(wd, field, typed, "typing on")

    leave_field(wd)
    expect = kind["expect"](c)
    want = (typed,) + tuple(expect[1:])
    wait_for(lambda: kind["stored"](env, c) == want, "%r stored (have %r)" % (want, kind["stored"](env, c)), 10)
    wd.screenshot("typed-%s.png" % kind["shot"])
    keys(wd, "\ue00c")  # Escape: the selection goes


def case_typing_survives_outside_changes(exe, artifacts):
    """Text typed into the editor (title, notes, a step's title) stays in its
    field with the focus and the caret while the assistant or another
    process regroups the task, completes it with done tasks hidden, deletes
    the viewed area or ticks the step; leaving the field saves it."""
    env, wd = start_main(exe, artifacts)
    failed = []
    try:
        capture(wd, "Made in the app", {})  # the watcher reports changes once it saw one
        for kind in LOSSES:
            try:
                one_loss(exe, env, wd, kind)
                print("kept: %s" % kind["name"])
            except Failure as f:
                wd.screenshot("failed-%s.png" % kind["shot"])
                failed.append("%s: %s" % (kind["name"], f))
        check(not failed, "typing lost:\n  " + "\n  ".join(failed))
    finally:
        wd.close()
        env.close()


def case_done_task_shows_once(exe, artifacts):
    """With "Show completed" on, the editor's check completes the task: it
    shows once, its editor on its row in the Completed group under
    "Completed 1". Notes typed there stay while the assistant reopens it,
    which moves the editor back among the open tasks, and are saved when
    left."""
    env, wd = start_main(exe, artifacts)
    try:
        wd.run("localStorage.setItem('orvane.showCompleted', '1')")
        task = capture(wd, "Renew the passport", {})
        capture(wd, "Book the photos", {})
        show_list(wd)
        open_editor(wd, task)
        click(wd, ".detail .check.big")
        wait_for(lambda: wd.run("return !!document.querySelector('.done-group [data-task=\"%s\"] .detail')" % task),
                 "the editor on its row in the Completed group")
        wait_painted(wd)
        shown = wd.run("return [document.querySelectorAll('.detail').length,"
                       " document.querySelectorAll('[data-task=\"%s\"]').length,"
                       " document.querySelector('.done-group .group-head .muted').textContent,"
                       " document.querySelector('.detail .check.big').classList.contains('on')];" % task)
        check(shown == [1, 1, "1", True], "one editor, one row, Completed 1, checked: %s" % shown)
        wd.screenshot("done-once.png")

        click(wd, ".detail .notes")
        type_keys(wd, "Old one expires in May")
        mcp(exe, env.db, ("reopen_task", {"id": task}))
        wait_for(lambda: wd.run("const w = document.querySelector('[data-task=\"%s\"]');"
                                "return !!w && !w.closest('.done-group');" % task), "the editor among the open tasks", 15)
        wait_painted(wd)
        check(wd.run("return document.querySelectorAll('.detail').length") == 1, "one editor")
        check_typing_kept(wd, ".detail .notes", "Old one expires in May", "after the reopening")
        leave_field(wd)
        wait_for(lambda: stored(env.db, "SELECT notes, status FROM tasks WHERE id = ?", task)
                 == ("Old one expires in May", "open"), "the notes stored, the task open", 10)
    finally:
        wd.close()
        env.close()


def case_list_name_kept_while_typed(exe, artifacts):
    """The name above an area's list being typed keeps its text when another
    process renames the area; leaving it saves the typed name (last writer
    wins). Not focused, the name follows the next outside rename."""
    env, wd = start_main(exe, artifacts)
    try:
        area = command(wd, "create_area", {"title": "Health"})
        show_list(wd, '{"kind":"area","id":"%s"}' % area, "Health")
        name = ".title-edit textarea"
        click(wd, name)
        keys(wd, "\ue010")  # End
        type_keys(wd, " and fitness")
        call(env, "rename", {"kind": "area", "id": area, "name": "Wellbeing"})
        wait_for(lambda: wd.run("return [...document.querySelectorAll('.side-item')]"
                                ".some(e => e.textContent.includes('Wellbeing'))"), "the sidebar to show the rename", 15)
        wait_painted(wd)
        check_typing_kept(wd, name, "Health and fitness", "after the rename")
        wd.screenshot("list-name-typed.png")
        keys(wd, ENTER)
        wait_for(lambda: stored(env.db, "SELECT title FROM areas WHERE id = ?", area) == ("Health and fitness",),
                 "the typed name stored")

        call(env, "rename", {"kind": "area", "id": area, "name": "Body"})
        wait_for(lambda: wd.run("return document.querySelector(arguments[0]).value", name) == "Body",
                 "the name to follow a rename while not focused", 15)
    finally:
        wd.close()
        env.close()


# --------------------------------------------------------------------------
# One click on a field or control outside the open editor, then typing at
# once: the click goes where the person aims. Each field: the view it is
# in (set up afresh, → context), what the one click lands on, the keys typed
# right after it (xdotool, in the same call as the click), what shows that
# the field did its work, what must be stored then, and how many actions
# that is. Each field is tried with a task's editor open (its title being
# typed) and with nothing selected.

def view_area(wd, env, n):
    area = command(wd, "create_area", {"title": "Health %s" % n})
    return {"nav": '{"kind":"area","id":"%s"}' % area, "title": "Health %s" % n, "id": area,
            "placement": {"area_id": area}}


def view_project(wd, env, n):
    project = command(wd, "create_project", {"title": "Move house %s" % n})
    return {"nav": '{"kind":"project","id":"%s"}' % project, "title": "Move house %s" % n, "id": project,
            "placement": {"project_id": project}}


def view_context(wd, env, n):
    context = command(wd, "create_context", {"name": "Phone %s" % n})
    name = stored(env.db, "SELECT name FROM contexts WHERE id = ?", context)[0]
    return {"nav": '{"kind":"context","id":"%s"}' % context, "title": name, "id": context,
            "placement": {"context_id": context}}


def view_inbox(wd, env, n):
    return {"nav": '{"kind":"inbox"}', "title": "Inbox", "placement": {}}


def view_projects(wd, env, n):
    return {"nav": '{"kind":"projects"}', "title": "Projects"}


def count(env, sql, *args):
    return stored(env.db, sql, *args)[0]


def typed(n, text, then="\n"):
    """xdotool's type, which takes the rest of its call: the text, n, then
    Return ("\n") or Tab."""
    return ["type", "--delay", "12", "%s %s%s" % (text, n, then)]


def sidebar_new(group, table, match, word, pattern):
    """The row of the sidebar's "+" of `group`: the name typed there makes one
    live row in `table` whose `match` finds `pattern` filled with the name
    (a context's name gains its "@")."""
    def name(c):
        return pattern % ("%s %s" % (word, c["n"]))
    return {"name": "the sidebar's new %s" % group, "view": view_inbox,
            "css": '.side-group[data-group="%s"] .add' % group,
            "keys": lambda n: typed(n, word),
            "done": lambda wd, env, c: count(env, "SELECT count(*) FROM %s WHERE %s" % (table, match),
                                             name(c)) > 0,
            "result": lambda wd, env, c: count(
                env, "SELECT count(*) FROM %s WHERE %s AND deleted = 0" % (table, match), name(c)),
            "want": lambda c: 1, "actions": 1}


OUTSIDE_FIELDS = [
    {"name": "the search field", "view": view_inbox, "css": "#search",
     "keys": lambda n: ["type", "--delay", "12", "Ring %s the\n" % n],
     "done": lambda wd, env, c: text_of(wd, ".view-title") == "Search: Ring %s the" % c["n"],
     "result": lambda wd, env, c: (wd.run("return document.getElementById('search').value"),
                                   [t.startswith("Ring %s the bank" % c["n"]) for t in task_titles(wd)]),
     "want": lambda c: ("Ring %s the" % c["n"], [True]),
     "actions": 0, "focus": "#search"},
    {"name": "a list's capture bar", "view": view_inbox, "css": ".capture-input",
     "keys": lambda n: typed(n, "Buy milk"),
     "done": lambda wd, env, c: count(env, "SELECT count(*) FROM tasks WHERE title = ?", "Buy milk %s" % c["n"]) > 0,
     "result": lambda wd, env, c: count(env, "SELECT count(*) FROM tasks WHERE title = ? AND deleted = 0",
                                        "Buy milk %s" % c["n"]),
     "want": lambda c: 1, "actions": 1, "focus": ".capture-input"},
    {"name": "an area's name", "view": view_area, "css": ".title-edit textarea",
     "keys": lambda n: ["key", "End"] + typed(n, " and fitness"),
     "done": lambda wd, env, c: count(env, "SELECT title FROM areas WHERE id = ?", c["id"]) != c["title"],
     "result": lambda wd, env, c: count(env, "SELECT title FROM areas WHERE id = ?", c["id"]),
     "want": lambda c: "Health %s and fitness %s" % (c["n"], c["n"]), "actions": 1},
    {"name": "a project's name", "view": view_project, "css": ".title-edit textarea",
     "keys": lambda n: ["key", "End"] + typed(n, " soon"),
     "done": lambda wd, env, c: count(env, "SELECT title FROM projects WHERE id = ?", c["id"]) != c["title"],
     "result": lambda wd, env, c: count(env, "SELECT title FROM projects WHERE id = ?", c["id"]),
     "want": lambda c: "Move house %s soon %s" % (c["n"], c["n"]), "actions": 1},
    {"name": "a context's name", "view": view_context, "css": ".title-edit textarea",
     "keys": lambda n: ["key", "End"] + typed(n, " calls"),
     "done": lambda wd, env, c: count(env, "SELECT name FROM contexts WHERE id = ?", c["id"]) != c["title"],
     "result": lambda wd, env, c: count(env, "SELECT name FROM contexts WHERE id = ?", c["id"]).endswith(
         " calls %s" % c["n"]),
     "want": lambda c: True, "actions": 1},
    {"name": "a project's notes", "view": view_project, "css": ".project-head .notes",
     "keys": lambda n: typed(n, "Outcome: keys handed over", "\t"),
     "done": lambda wd, env, c: count(env, "SELECT notes FROM projects WHERE id = ?", c["id"]) != "",
     "result": lambda wd, env, c: count(env, "SELECT notes FROM projects WHERE id = ?", c["id"]),
     "want": lambda c: "Outcome: keys handed over %s" % c["n"], "actions": 1},
    sidebar_new("area", "areas", "title = ?", "Garden", "%s"),
    sidebar_new("context", "contexts", "name LIKE ?", "Errands", "%%%s"),
    sidebar_new("project", "projects", "title = ?", "Paint the shed", "%s"),
    {"name": "a project's status", "view": view_project, "css": '.project-head select[aria-label="Status"]',
     "keys": lambda n: ["key", "Down", "key", "Return"],
     "done": lambda wd, env, c: count(env, "SELECT status FROM projects WHERE id = ?", c["id"]) != "active",
     "result": lambda wd, env, c: count(env, "SELECT status FROM projects WHERE id = ?", c["id"]),
     "want": lambda c: "someday", "actions": 1},
    {"name": "the header's sort button", "view": view_inbox, "css": ".list-head .sort-btn", "keys": lambda n: [],
     "done": lambda wd, env, c: wd.run("return !!document.querySelector('.sort-menu')"),
     "result": lambda wd, env, c: wd.run("return document.querySelectorAll('.sort-menu').length"),
     "want": lambda c: 1, "actions": 0},
    {"name": "the settings button", "view": view_inbox, "css": ".side .gear", "keys": lambda n: [],
     "done": lambda wd, env, c: wd.run("return !!document.querySelector('.settings-menu')"),
     "result": lambda wd, env, c: wd.run("return document.querySelectorAll('.settings-menu').length"),
     "want": lambda c: 1, "actions": 0},
    {"name": "the projects screen's new project", "view": view_projects, "css": ".new-project input",
     "no_task": True,
     "keys": lambda n: typed(n, "Plant trees"),
     "done": lambda wd, env, c: count(env, "SELECT count(*) FROM projects WHERE title = ?",
                                      "Plant trees %s" % c["n"]) > 0,
     "result": lambda wd, env, c: count(env, "SELECT count(*) FROM projects WHERE title = ? AND deleted = 0",
                                        "Plant trees %s" % c["n"]),
     "want": lambda c: 1, "actions": 1},
    {"name": "Home's capture field", "view": None, "css": ".home-capture input", "no_task": True,
     "keys": lambda n: typed(n, "Water the plants"),
     "done": lambda wd, env, c: count(env, "SELECT count(*) FROM tasks WHERE title = ?",
                                      "Water the plants %s" % c["n"]) > 0,
     "result": lambda wd, env, c: count(env, "SELECT count(*) FROM tasks WHERE title = ? AND deleted = 0",
                                        "Water the plants %s" % c["n"]),
     "want": lambda c: 1, "actions": 1, "focus": ".home-capture input"},
]


def x_window():
    """The main window, given the X focus, so that xdotool's keys reach it."""
    found = windows("Orvane", visible=True)
    check(len(found) == 1, "one main window: %s" % found)
    xdotool("windowfocus", "--sync", str(found[0]), check_rc=True)
    return found[0]


def x_click_then(wd, window, css, chain):
    """Rests the X pointer on the centre of the element matching css, then in
    one xdotool call clicks and at once sends the keys of chain."""
    x, y = aim(wd, find(wd, css))
    wd.run("window.__over = false; document.querySelector(arguments[0])"
           ".addEventListener('pointermove', () => { window.__over = true; }, {once: true});", css)
    xdotool("mousemove", "--window", str(window), str(x), str(y), check_rc=True)
    wait_for(lambda: wd.run("return window.__over"), "the pointer over " + css, 10)
    # A newline typed by xdotool is no Return to the web view: Return goes
    # as a key of its own, once the text is typed.
    enter = bool(chain) and chain[-1].endswith("\n")
    if enter:
        chain = chain[:-1] + [chain[-1][:-1]]
    xdotool("click", "1", *chain, check_rc=True)
    if enter:
        xdotool("key", "Return", check_rc=True)


def txn_count(env):
    return count(env, "SELECT count(*) FROM txns")


def one_outside_click(wd, env, window, field, n, with_task):
    c = field["view"](wd, env, n) if field["view"] else {}
    c["n"] = n
    # The sidebar's groups folded: the lists made by earlier fields do not
    # make it scroll.
    wd.run("for (const g of ['project', 'context', 'area']) localStorage.setItem('orvane.fold.' + g, '1')")
    task = None
    if "placement" in c:
        task = capture(wd, "Ring %s the bank" % n, c["placement"])
    if field["view"]:
        show_list(wd, c["nav"], c["title"])
    else:
        reload_page(wd, "localStorage.setItem('orvane.openAt', 'last'); localStorage.setItem('orvane.home', '1')")
    find(wd, field["css"])
    wait_painted(wd)
    before = txn_count(env)
    actions = field["actions"]
    if with_task:
        open_editor(wd, task)
        type_keys(wd, " today")
        check_typing_kept(wd, ".detail .detail-title", "Ring %s the bank today" % n, "the editor's title")
        actions += 1
    x_click_then(wd, window, field["css"], field["keys"](n))
    wait_for(lambda: field["done"](wd, env, c), "the field's work done", 10)
    wait_painted(wd)
    wd.screenshot("outside-click-%s-%s.png" % (n, field["name"].replace("'", "").replace(" ", "-")))
    check(wd.run("return document.querySelectorAll('.detail').length") == 0, "the selection cleared")
    if with_task:
        check(count(env, "SELECT title FROM tasks WHERE id = ?", task) == "Ring %s the bank today" % n,
              "the editor's title saved when left")
    got, want = field["result"](wd, env, c), field["want"](c)
    check(got == want, "%r, not %r" % (got, want))
    if field.get("focus"):
        f = focused(wd, field["focus"])
        check(f is not None and f["field"], "the field keeps the focus (now %s)" % f)
    # once: nothing more comes
    wait_painted(wd)
    check(txn_count(env) - before == actions, "%d actions stored, not %d" % (txn_count(env) - before, actions))


def case_click_outside_editor_then_type(exe, artifacts):
    """With a task's editor open and its title being typed, one real click
    on a field or control outside the editor, typing at once, then Enter
    (or leaving): the editor's title is saved, the selection cleared, the
    typing lands in the clicked field and what the field does (search,
    capture, rename, notes, new area, context or project, status, sort
    menu, settings menu) happens once. Each field the same with nothing
    selected; the projects screen and Home, which show no task, with
    nothing selected only."""
    env, wd = start_main(exe, artifacts)
    failed = []
    try:
        window = x_window()
        n = 0
        for field in OUTSIDE_FIELDS:
            for with_task in ([False] if field.get("no_task") else [True, False]):
                n += 1
                where = "%s, %s" % (field["name"], "a task open" if with_task else "nothing selected")
                try:
                    one_outside_click(wd, env, window, field, n, with_task)
                    print("took the click: %s" % where)
                except Failure as f:
                    wd.screenshot("failed-%d.png" % n)
                    failed.append("%s: %s" % (where, f))
        check(not failed, "clicks lost:\n  " + "\n  ".join(failed))
    finally:
        wd.close()
        env.close()


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
