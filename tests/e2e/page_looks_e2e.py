#!/usr/bin/env python3
"""The page as a mouse user sees it: every screen, menu, popover and dialog
of the main window and the quick-capture window, in the light and the dark
scheme at 100 % and 160 % text, reached with real clicks. On each no shown
control's text may overflow its box, and a screenshot of each lands in
test-artifacts/ (named screen-scheme-size.png).

Run under `xvfb-run -a dbus-run-session -- page_looks_e2e.py --exe ORVANE
--artifacts DIR CASE`.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kiv_e2e import *  # noqa: F401,F403,E402
from page_settings_e2e import open_settings, switch_scheme  # noqa: E402

ESCAPE = "\ue00c"
SIZES = (("100", 1), ("160", 1.6))


def ok(answer):
    check("ok" in answer, "command failed: %s" % answer)
    return answer["ok"]


def seed(wd):
    """A store with something in every list: dates, a repeat, steps, notes,
    contexts, an area, an active and a completed project."""
    cmd = lambda name, args=None: ok(wd.command(name, args))  # noqa: E731
    today = wd.run("const d = new Date(); return [d.getFullYear(), d.getMonth() + 1, d.getDate()]"
                   ".map((n, i) => String(n).padStart(i ? 2 : 4, '0')).join('-');")
    area = cmd("create_area", {"title": "Family"})
    context = cmd("create_context", {"name": "calls"})
    project = cmd("create_project", {"title": "Car replaced"})
    cmd("update_project", {"id": project, "changes": {"area_id": area, "notes": "A used estate car by March."}})
    old = cmd("create_project", {"title": "Old bike sold"})
    cmd("update_project", {"id": old, "changes": {"status": "done"}})

    cmd("capture", {"title": "Buy oat milk", "placement": {}})
    cmd("capture", {"title": "Look into the strange noise the dishwasher makes", "placement": {}})
    plumber = cmd("capture", {"title": "Call the plumber about the kitchen tap", "placement": {"list": "next"}})
    cmd("update_task", {"id": plumber, "changes": {"important": True}})
    taxes = cmd("capture", {"title": "File the tax return", "placement": {"list": "next"}})
    cmd("update_task", {"id": taxes, "changes": {"due": today}})
    cmd("set_context", {"taskId": plumber, "contextId": context, "on": True})
    cars = cmd("capture", {"title": "Compare prices of used estate cars", "placement": {"project_id": project}})
    cmd("update_task", {"id": cars, "changes": {
        "due": "2030-01-07", "notes": "Three dealers.",
        "recurrence": '{"kind":"weekly","interval":1,"daysOfWeek":["monday"]}'}})
    for step in ("Ask the neighbours", "Read the test reports"):
        cmd("add_step", {"taskId": cars, "title": step})
    late = cmd("capture", {"title": "Renew the passport", "placement": {"area_id": area}})
    cmd("update_task", {"id": late, "changes": {"due": "2020-01-06"}})
    kettle = cmd("capture", {"title": "Refund for the broken kettle", "placement": {"list": "waiting"}})
    cmd("update_task", {"id": kettle, "changes": {"waiting_for": "the shop"}})
    cmd("capture", {"title": "Learn the saxophone", "placement": {"list": "someday"}})
    cmd("capture", {"title": "Water the plants", "placement": {"my_day": today}})
    done = cmd("capture", {"title": "Pay the electricity bill", "placement": {"list": "next"}})
    cmd("complete", {"id": done})
    return {"project": project, "plumber": plumber}


# --------------------------------------------------------------------------
# Getting to each screen with the mouse

def view(label, title=None):
    """Opens a list of the sidebar by its label."""
    def go(wd):
        click_text(wd, ".side-lists .side-item", label, part=True)
        wait_for(lambda: text_of(wd, ".view-title") == (title or label), "the view " + label)
    return go


def item(name):
    """Opens a project, area or context of the sidebar by its name."""
    def go(wd):
        click_text(wd, ".side-item.sub .side-name", name)
        wait_for(lambda: wd.run("const t = document.querySelector('.title-edit textarea');"
                                "return t && t.value;") in (name, name.lstrip("@")), "the view of " + name)
    return go


def then(*steps):
    def go(wd):
        for step in steps:
            step(wd)
    return go


def press(css):
    return lambda wd: click(wd, css)


def shows(css):
    return lambda wd: wait_for(lambda: wd.run("return !!document.querySelector(arguments[0])", css), css)


def gone(css):
    return lambda wd: wait_for(lambda: wd.run("return !document.querySelector(arguments[0])", css), css + " gone")


def escape(wd):
    wd.run("document.activeElement && document.activeElement.blur()")
    keys(wd, ESCAPE)


def home(wd):
    click(wd, ".brand-home")
    wait_for(lambda: wd.run("return !!document.querySelector('.home .home-grid')"), "Home")


def search(wd):
    click(wd, "#search")
    keys(wd, ESCAPE)  # empties it
    type_into(wd, "#search", "the" + ENTER)
    wait_for(lambda: text_of(wd, ".view-title") == "Search: the", "the search")


def open_task(go, title):
    """Opens the editor of the task titled title in the view go opens."""
    def enter(wd):
        go(wd)
        click_text(wd, ".task .task-title", title)
        wait_for(lambda: wd.run("return !!document.querySelector('.detail .detail-title')"), "the editor")
        wd.run("document.activeElement.blur()")
    return enter


editor = open_task(view("Next Actions"), "Call the plumber about the kitchen tap")


def close_editor(wd):
    click(wd, ".detail .x[title='Close (Esc)']")
    gone(".detail")(wd)


def task_menu(wd):
    view("Next Actions")(wd)
    wd.run("document.querySelector('.task .task-title').scrollIntoView({block: 'center'})")
    x, y = wd.run("const r = document.querySelector('.task .task-title').getBoundingClientRect();"
                  "return [Math.round(r.left) + 4, Math.round(r.top) + 4];")
    window = windows("Orvane", visible=True)
    xdotool("mousemove", "--window", str(window[0]), str(x), str(y), check_rc=True)
    xdotool("click", "3", check_rc=True)
    shows(".menu")(wd)


# name, how to get there from any screen, how to leave it again
SCREENS = [
    ("home", home, None),
    ("home-editing", then(home, press(".home-edit"), shows(".home.editing")), press(".home-edit")),
    ("inbox", view("Inbox"), None),
    ("inbox-help", then(view("Inbox"), press(".help-btn"), shows(".help-card .help-close")), press(".help-btn")),
    ("today", view("Today"), None),
    ("starred", view("Starred"), None),
    ("next", view("Next Actions"), None),
    ("task-menu", task_menu, escape),
    ("editor", editor, close_editor),
    ("date-popover", then(editor, press(".quickbar .datemenu .datebtn"), shows(".popover")),
     then(escape, close_editor)),
    ("repeat-popover", then(editor, press(".more-arrow"), lambda wd: click_text(wd, ".datebtn", "↻ Repeat"),
                            shows(".repeat-pop")), then(escape, close_editor)),
    ("sort-menu", then(view("Next Actions"), press(".sort-btn"), shows(".sort-menu")), press(".sort-btn")),
    ("steps-sort-menu", then(open_task(item("Car replaced"), "Compare prices of used estate cars"),
                             press(".steps-sort .sort-btn"), shows(".steps-sort .sort-menu")),
     then(press(".steps-sort .sort-btn"), close_editor)),
    ("waiting", view("Waiting For"), None),
    ("scheduled", view("Scheduled"), None),
    ("scheduled-calendar", then(view("Scheduled"), lambda wd: click_text(wd, ".view-toggle button", "📅 Calendar"),
                                shows(".sched-cal")),
     lambda wd: click_text(wd, ".view-toggle button", "☰ List")),
    ("someday", view("Someday/Maybe"), None),
    ("logbook", view("Logbook"), None),
    ("review", view("Weekly Review"), None),
    ("search", search, None),
    ("projects", then(press(".side-group-head .group-title"),
                      lambda wd: wait_for(lambda: text_of(wd, ".view-title") == "Projects", "Projects")), None),
    ("projects-finished", then(press(".side-group-head .group-title"), shows(".projects .show-completed"),
                               press(".projects .show-completed"), shows(".project-row.finished")), None),
    ("project", item("Car replaced"), None),
    ("icon-picker", then(item("Car replaced"), press(".icon-btn"), shows(".icon-menu")),
     then(press(".icon-auto"), gone(".icon-menu"))),
    ("area", item("Family"), None),
    ("context", item("@calls"), None),
    ("settings-menu", open_settings, escape),
    ("sync-panel", then(press(".sync-btn"), shows(".sync-panel")), press(".sync-btn")),
    ("method-guide", then(open_settings, lambda wd: click_text(wd, ".settings-menu .menu-item", "How KIV works..."),
                          shows(".how-kiv")),
     press(".how-kiv .dialog-buttons button")),
]


def title_fits(wd):
    """The project's title field is as wide as its text: no gap before "?"."""
    gap = wd.run("const t = document.querySelector('.title-edit textarea');"
                 "const r = document.createRange(); r.selectNodeContents(document.querySelector('.view-title'));"
                 "const pen = document.createElement('canvas').getContext('2d'); const s = getComputedStyle(t);"
                 "pen.font = [s.fontStyle, s.fontWeight, s.fontSize, s.fontFamily].join(' ');"
                 "return t.clientWidth - pen.measureText(t.value + ' ').width;")
    check(0 <= gap <= 12, "the title field is %s px wider than its text" % gap)


def select_like_fields(wd):
    """The project's status select is drawn as the fields are: the panel
    background and the height of the search field (same font, padding and
    border)."""
    got = wd.run("const s = getComputedStyle(document.querySelector('.project-head select'));"
                 "const f = getComputedStyle(document.getElementById('search'));"
                 "return [s.backgroundColor, f.backgroundColor, s.height, f.height, s.appearance || s.webkitAppearance];")
    check(got[0] == got[1] and abs(float(got[2][:-2]) - float(got[3][:-2])) <= 1 and got[4] == "none",
          "the select drawn as a field (background, field background, height, field height, appearance): %s" % got)


def on_look_kept(wd, css):
    """An "on" button keeps its accent background under the pointer."""
    hover(wd, css)
    wait_painted(wd)
    colours = wd.run("const b = getComputedStyle(document.querySelector(arguments[0]));"
                     "const a = document.createElement('i'); a.style.color = 'var(--accent)';"
                     "document.body.append(a); const accent = getComputedStyle(a).color; a.remove();"
                     "return [b.backgroundColor, accent, document.querySelector(arguments[0]).matches(':hover')];", css)
    check(colours[2], "the pointer is over %s" % css)
    check(colours[0] == colours[1], "%s under the pointer: background %s, not the accent %s"
          % (css, colours[0], colours[1]))


def look_at_capture_window(wd, shot):
    """The quick-capture window shown by its hotkey: its field and
    placeholder fit; Escape hides it again."""
    wd.switch_to_page("#capture")
    reload_page(wd)  # it reads the text size when it loads
    xdotool("key", "--clearmodifiers", "ctrl+alt+space")
    wait_for(lambda: windows("Capture", visible=True), "the capture window to show")
    wait_for(lambda: wd.run("return document.activeElement && document.activeElement.tagName") == "INPUT",
             "the capture field's focus")
    wd.screenshot(shot + ".png")
    faults = layout_faults(wd, shot)
    xdotool("key", "Escape")
    wait_for(lambda: windows("Capture", visible=True) == [], "Escape to hide the capture window")
    wd.switch_to_page("index.html")
    return faults


def screens(exe, artifacts, scheme):
    """Every screen in `scheme` at both text sizes. One case per scheme, so
    that each ends well within its time on a busy machine."""
    desktop_portal()
    env = Env(artifacts, development=True)
    wd = None
    try:
        wd = WebDriver(exe, env.env, artifacts)
        wd.switch_to_page("index.html")
        wait_page(wd)
        seed(wd)
        reload_page(wd, "localStorage.setItem('orvane.openAt', 'home')")
        wait_for(lambda: wd.run("return document.querySelectorAll('.side-item.sub').length") == 3,
                 "the sidebar with the project, area and context")
        started = time.monotonic()
        faults = []
        switch_scheme(wd, scheme)
        for size, factor in SIZES:
            keys(wd, CTRL, "0")
            for _ in range({1: 0, 1.6: 4}[factor]):
                keys(wd, CTRL, "=")
            wait_for(lambda: wd.run("return document.documentElement.style.getPropertyValue('--fs-user')")
                     == str(factor).rstrip("0").rstrip("."), "the text size %s %%" % size)
            for name, enter, leave in SCREENS:
                shot = "%s-%s-%s" % (name, scheme, size)
                enter(wd)
                wd.screenshot(shot + ".png")
                faults += layout_faults(wd, shot)
                if name == "project":
                    title_fits(wd)
                    select_like_fields(wd)
                if name == "home-editing":
                    on_look_kept(wd, ".home-edit.on")
                if name == "inbox-help":
                    on_look_kept(wd, ".help-btn.on")
                if leave:
                    leave(wd)
            faults += look_at_capture_window(wd, "quick-capture-%s-%s" % (scheme, size))
        print("%d screens checked in %.1f s" % (len(SIZES) * (len(SCREENS) + 1), time.monotonic() - started))
        check(not faults, "text that does not fit its box:\n  " + "\n  ".join(faults))
    finally:
        if wd:
            wd.close()
        env.close()


def case_screens_light(exe, artifacts):
    screens(exe, artifacts, "light")


def case_screens_dark(exe, artifacts):
    screens(exe, artifacts, "dark")


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
