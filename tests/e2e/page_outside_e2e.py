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
from page_main_e2e import capture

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


def type_keys(wd, text):
    """Types text with real key presses into whatever has the focus."""
    actions = []
    for ch in text:
        actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
    wd.s("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": actions}]}, timeout=30)
    wd.s("DELETE", "/actions", timeout=10)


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


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    sys.exit(run_cases(CASES))
