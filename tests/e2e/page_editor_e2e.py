#!/usr/bin/env python3
"""End-to-end flows of the task editor in the real app: a weekly repeat,
steps, a dropped file, a missing file's error, the row's chips after the
editor closes, and the native file dialog.

Run under `xvfb-run -a dbus-run-session -- page_editor_e2e.py --exe ORVANE CASE`.
"""
import glob
import os
import sqlite3
import sys

from kiv_e2e import *  # noqa: F401,F403
from page_main_e2e import capture


def open_editor(wd, task):
    click(wd, '[data-task="%s"] .task-title' % task)
    wait_for(lambda: wd.run("return !!document.querySelector('.detail .detail-title')"), "the editor")
    wait_for(lambda: wd.run("return document.activeElement && "
                            "document.activeElement.classList.contains('detail-title')"), "the title's focus", 5)


def chips(wd, task):
    return wd.run("return [...document.querySelectorAll('[data-task=\"%s\"] .chip')].map(c => c.textContent);" % task)


def attachments(db, task):
    con = sqlite3.connect(db, timeout=10)
    try:
        return con.execute("SELECT id, name, size FROM attachments WHERE task_id = ? AND deleted = 0 "
                           "ORDER BY name", (task,)).fetchall()
    finally:
        con.close()


# Drags a file of `size` bytes (byte i is i * 7 mod 256) named `name` over
# the editor, as the desktop would: a drag with "Files" over it; DROP_IT
# then drops it.
DRAG = """
const [name, size] = arguments;
const bytes = new Uint8Array(size);
for (let i = 0; i < size; i++) bytes[i] = (i * 7) % 256;
window.__drag = new DataTransfer();
window.__drag.items.add(new File([bytes], name));
document.querySelector('.detail').dispatchEvent(
  new DragEvent('dragover', {bubbles: true, cancelable: true, dataTransfer: window.__drag}));
"""
DROP_IT = """
document.querySelector('.detail').dispatchEvent(
  new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: window.__drag}));
"""


def case_edit_repeat_steps_and_files(exe, artifacts):
    """Open a task by its title, give it a due date and a weekly repeat (↻),
    add two steps and tick one, drop a file on it; closing the editor shows
    the repeat and steps chips on its row. A file gone from disk shows the
    native error text in the banner."""
    env, wd = start_main(exe, artifacts)
    try:
        task = capture(wd, "Water the plants", {"list": "next"})
        show_list(wd, '{"kind":"next"}', "Next Actions")
        wait_for(lambda: task_titles(wd) == ["Water the plants"], "the task")
        open_editor(wd, task)

        # Due tomorrow, then Weekly from the more choices.
        click(wd, ".quickbar .datemenu .datebtn")
        click_text(wd, ".popover .pop-item", "Tomorrow")
        wait_for(lambda: (wd.run("return document.querySelector('.quickbar .datebtn').textContent") or "")
                 .startswith("📅 Due Tomorrow"), "the due date")
        click(wd, ".more-arrow")
        click_text(wd, ".datebtn", "↻ Repeat")
        wait_for(lambda: wd.run("return !!document.querySelector('.repeat-pop select')"), "the repeat menu")
        choose_option(wd, ".repeat-pop select", "weekly")
        wait_for(lambda: (wd.run("const b = document.querySelector('[title=\"Repeat\"]'); return b && b.textContent;")
                          or "").startswith("↻ Every week"), "the weekly repeat on its button")
        con = sqlite3.connect(env.db, timeout=10)
        rule = con.execute("SELECT recurrence FROM tasks WHERE id = ?", (task,)).fetchone()[0]
        con.close()
        check('"kind":"weekly"' in rule and '"interval":1' in rule, "stored rule: %s" % rule)
        # The first rule moved the menu into the quick bar; its popover stays
        # open for the days and the interval, until Escape.
        check(wd.run("return !!document.querySelector('.quickbar .repeat-pop .repeat-days')"),
              "the repeat popover still open, with its days")
        keys(wd, "\ue00c")  # Escape
        wait_for(lambda: wd.run("return !document.querySelector('.repeat-pop') && !!document.querySelector('.detail')"),
                 "Escape to close the repeat popover, not the editor")

        # Two steps; the field keeps the focus between them. Tick the first.
        click(wd, ".step.add .step-title")
        type_into(wd, ".step.add .step-title", "Fill the can\ue007")
        wait_for(lambda: len(wd.run("return [...document.querySelectorAll('.step[data-step]')]")) == 1, "the first step")
        check(wd.run("return document.activeElement.placeholder") == "Next step", "focus kept for the next step")
        type_into(wd, ".step.add .step-title", "Water the ferns\ue007")
        wait_for(lambda: len(wd.run("return [...document.querySelectorAll('.step[data-step]')]")) == 2, "the second step")
        click(wd, ".step[data-step] .check")
        wait_for(lambda: wd.run("const b = document.querySelector('.show-completed'); return b && b.textContent;")
                 == "Show completed steps (1)", "the ticked step folded away")

        # A dropped 300 KB file arrives byte for byte.
        wd.run(DRAG, "soil report.bin", 300000)
        wait_for(lambda: wd.run("return document.querySelector('.detail').classList.contains('dropping')"),
                 "the drag to outline the editor", 5)
        wd.run(DROP_IT)
        wait_for(lambda: len(attachments(env.db, task)) == 1, "the dropped file recorded")
        att_id, name, size = attachments(env.db, task)[0]
        check((name, size) == ("soil report.bin", 300000), "attachment %s %s" % (name, size))
        files = glob.glob(os.path.join(os.path.dirname(env.db), "files", "*", "soil report.bin"))
        check(len(files) == 1, "the copy in the files folder: %s" % files)
        with open(files[0], "rb") as f:
            data = f.read()
        check(data == bytes((i * 7) % 256 for i in range(300000)), "the copy's bytes")
        wait_for(lambda: wd.run("const c = document.querySelector('.files-inline .file-chip'); return c && c.textContent;")
                 == "📎 soil report.bin 293 KB", "the attachment chip")
        check(not wd.run("return document.querySelector('.detail').classList.contains('dropping')"), "outline gone")
        wd.screenshot("editor.png")

        # The copy removed by hand: opening it shows the native error.
        os.remove(files[0])
        click(wd, ".files-inline .file-chip")
        wait_for(lambda: (wd.run("const e = document.querySelector('.error'); return e && e.textContent;") or "")
                 .startswith("The file is missing: "), "the missing file's error in the banner")

        # Closed, the dated task leaves Next Actions for Scheduled, where its
        # row carries the new chips.
        click(wd, ".detail .x[title='Close (Esc)']")
        wait_for(lambda: task_titles(wd) == [], "the dated task to leave Next Actions")
        show_list(wd, '{"kind":"scheduled"}', "Scheduled")
        wait_for(lambda: chips(wd, task), "the row in Scheduled")
        got = chips(wd, task)
        check(any(c.startswith("↻ week") for c in got) and "1/2 steps" in got, "row chips: %s" % got)
        wd.screenshot("row-after-editor.png")
    finally:
        wd.close()
        env.close()


def case_file_dialog(exe, artifacts):
    """"Add file" opens the native file dialog over the window, titled
    "Attach files or pictures"; closing it answers null to the page, which
    then attaches nothing."""
    env, wd = start_main(exe, artifacts)
    try:
        task = capture(wd, "File the taxes", {"list": "next"})
        show_list(wd, '{"kind":"next"}', "Next Actions")
        wait_for(lambda: task_titles(wd) == ["File the taxes"], "the task")
        open_editor(wd, task)
        click(wd, ".more-arrow")
        click_text(wd, ".datebtn", "📎 Add file")
        dialog = wait_for(lambda: windows("Attach files or pictures", visible=True), "the file dialog", 20)
        request_close(dialog[0])
        wait_for(lambda: windows("Attach files or pictures", visible=True) == [], "the dialog to close")

        # The bridge's answer to a closed dialog, asked for directly.
        wd.run("window.__answer = 'waiting';"
               "window.webkit.messageHandlers.shell.postMessage({op: 'openFiles', multiple: true, title: 'Pick'})"
               ".then(r => { window.__answer = r; });")
        dialog = wait_for(lambda: windows("Pick", visible=True), "the second dialog", 20)
        request_close(dialog[0])
        wait_for(lambda: wd.run("return window.__answer") == "null", "the answer null")
        check(attachments(env.db, task) == [], "nothing attached")
    finally:
        wd.close()
        env.close()


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
