#!/usr/bin/env python3
"""End-to-end tests of the Home screen, the projects screen and the weekly
review: the real app in development mode with the test switch, driven
through WebDriver on the main window's page with real clicks and keys.

Run under `xvfb-run -a dbus-run-session -- page_home_e2e.py --exe ORVANE
--artifacts DIR CASE`.
"""
import sqlite3
import sys

from kiv_e2e import *  # noqa: F401,F403

STANDARD_LABELS = ["Inbox", "Today", "Starred", "Next Actions", "Waiting For", "Scheduled", "Someday",
                   "Logbook", "Weekly Review"]


def home_cards(wd):
    """[label, count or None] of every Home card, in order."""
    return wd.run("return [...document.querySelectorAll('.home-card')].map(c => ["
                  "c.querySelector('.home-label').textContent,"
                  "c.querySelector('.home-count') ? c.querySelector('.home-count').textContent : null]);")


def card_count(wd, label):
    for name, count in home_cards(wd):
        if name == label:
            return count
    return None


def db_rows(db, sql):
    con = sqlite3.connect(db, timeout=10)
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


# --------------------------------------------------------------------------
# Cases

def case_home_start_and_capture(exe, artifacts):
    """A fresh start opens on Home with the nine standard cards; taking a card
    off and undoing puts it back; a capture from Home lands in the Inbox with
    its toast, and Ctrl+Z takes it back on Home; the Inbox's card opens it,
    where the help card stands in for the empty list and leads to the method
    guide."""
    env, wd = start_main(exe, artifacts)
    try:
        wait_for(lambda: len(home_cards(wd)) == 9, "the nine Home cards")
        cards = home_cards(wd)
        check([c[0] for c in cards] == STANDARD_LABELS, "standard order: %s" % cards)
        check([c[1] for c in cards] == ["0"] * 7 + [None, None], "counts: %s" % cards)
        check(wd.run("return document.querySelector('.brand-home').classList.contains('on')"), "brand on")
        check(wd.run("return document.querySelectorAll('.side-item.active').length") == 0, "no active item")
        click(wd, ".home-edit")
        wait_for(lambda: wd.run("return !!document.querySelector('.home.editing .home-more')"), "edit mode")
        check("Standard cards" not in text_of(wd, ".home-more"), "no Standard cards on a standard layout")
        check(text_of(wd, ".home-more .muted") == "Everything is on Home.", "nothing to add")
        wd.screenshot("home-editing.png")
        # Removing a card is one undoable set_home; undo puts it back in its place.
        click(wd, ".home-card[data-key='today'] .home-x")
        wait_for(lambda: [c[0] for c in home_cards(wd)] == [l for l in STANDARD_LABELS if l != "Today"],
                 "Today taken off Home")
        wait_for(lambda: "Standard cards" in text_of(wd, ".home-more"), "Standard cards offered")
        check(db_rows(env.db, "SELECT value FROM settings WHERE id = 'home' AND deleted = 0") ==
              [('["inbox","starred","next","waiting","scheduled","someday","logbook","review"]',)],
              "the layout stored as the synced setting")
        wd.run("document.activeElement.blur();")
        keys(wd, CTRL, "z")
        wait_for(lambda: [c[0] for c in home_cards(wd)] == STANDARD_LABELS, "Today back in its place")
        check(toast_text(wd) == 'Undid: Remove "Today" from Home', "undo toast: %s" % toast_text(wd))
        click(wd, ".home-edit")

        type_into(wd, ".home-capture input", " Buy milk " + ENTER)
        wait_for(lambda: toast_text(wd) == "Added to the Inbox: Buy milk", "the capture toast")
        check("↶ Undo" in text_of(wd, ".toast"), "the toast offers Undo: " + text_of(wd, ".toast"))
        wait_for(lambda: card_count(wd, "Inbox") == "1", "the Inbox card to show 1")
        check(db_rows(env.db, "SELECT title, list FROM tasks WHERE deleted = 0") == [("Buy milk", "inbox")],
              "the trimmed task in the Inbox")
        check(wd.run("return document.querySelector('.home-capture input').value") == "", "field emptied")
        wd.screenshot("home-captured.png")

        # Ctrl+Z in the field is the field's own; outside it, the page's.
        wd.run("document.activeElement.blur();")
        keys(wd, CTRL, "z")
        wait_for(lambda: toast_text(wd) == 'Undid: Add "Buy milk"', "the undo toast")
        wait_for(lambda: card_count(wd, "Inbox") == "0", "the Inbox card back to 0")
        check(wd.run("return !!document.querySelector('.home')"), "Home stays shown")
        check(db_rows(env.db, "SELECT title FROM tasks WHERE deleted = 0") == [], "the task is gone")

        # A card opens its list, where the empty list shows its help card.
        click(wd, ".home-card[data-key='inbox']")
        wait_for(lambda: text_of(wd, ".view-title") == "Inbox", "the Inbox from its card")
        wait_for(lambda: (text_of(wd, ".help-card b") or "") == "Inbox: everything you haven't decided about yet",
                 "the help card in place of the empty list")
        check(not wd.run("return !!document.querySelector('.help-card .help-close')"), "no close button there")
        click(wd, ".help-btn")
        wait_for(lambda: wd.run("return !!document.querySelector('.help-card .help-close')"), "the card under the header")
        wait_for(lambda: "Nothing here." in text_of(wd, ".list-screen"), "the empty list reads Nothing here.")
        click(wd, ".help-how")
        wait_for(lambda: text_of(wd, ".how-kiv h2") == "How KIV works", "the method guide")
        check(wd.run("return document.querySelectorAll('.how-kiv .glance dt').length") == 7, "seven lists")
        wd.screenshot("method-guide.png")
        click(wd, ".how-kiv .dialog-buttons button")
        wait_for(lambda: not wd.run("return !!document.querySelector('.how-kiv')"), "the guide closed")
    finally:
        wd.close()
        env.close()


def case_project_create_and_complete(exe, artifacts):
    """Creating "Car replaced" on the projects screen opens its view; its
    icon chosen from the picker, then typed, with the mouse; setting it to
    Completed takes it off the sidebar and offers it under
    "Show completed and dropped (1)"."""
    env, wd = start_main(exe, artifacts)
    try:
        show_list(wd, '{"kind":"projects"}', "Projects")
        wait_for(lambda: wd.run("return !!document.querySelector('.projects .help-card')"),
                 "the projects help card on an empty screen")
        type_into(wd, ".new-project input", "Car replaced" + ENTER)
        wait_for(lambda: wd.run("const t = document.querySelector('.title-edit textarea');"
                                "return t && t.value;") == "Car replaced", "the new project's view")
        wait_for(lambda: wd.run("return !!document.querySelector('.project-head select')"), "its header")
        check(db_rows(env.db, "SELECT title, status FROM projects WHERE deleted = 0") == [("Car replaced", "active")],
              "the project in the database")
        projects = lambda: [p["name"] for p in wd.command("sidebar")["ok"]["projects"]]
        check(projects() == ["Car replaced"], "the project in the sidebar record")

        # Its icon: one of the choices, then a typed one, each with the mouse;
        # the menu opens over the page, eight choices to a row.
        icon = lambda: db_rows(env.db, "SELECT icon FROM projects WHERE deleted = 0")[0][0]  # noqa: E731
        click(wd, ".icon-btn")
        wait_for(lambda: wd.run("return !!document.querySelector('.icon-menu')"), "the icon menu")
        grid = wd.run("const g = document.querySelector('.icon-grid');"
                      "const tops = [...g.children].map(b => Math.round(b.getBoundingClientRect().top));"
                      "return [g.children.length, tops.filter(t => t === tops[0]).length,"
                      " getComputedStyle(document.querySelector('.icon-menu')).position];")
        check(grid == [48, 8, "absolute"], "48 choices, 8 to a row, over the page: %s" % grid)
        check(wd.run("return document.querySelector('.icon-auto').classList.contains('on')"), "automatic on")
        wd.screenshot("icon-menu.png")
        click_text(wd, ".icon-grid button", "🚀")
        wait_for(lambda: icon() == "🚀", "the chosen icon stored")
        wait_for(lambda: text_of(wd, ".icon-btn") == "🚀", "the chosen icon in the title")
        check(wd.run("return !document.querySelector('.icon-menu')"), "the menu closed")
        click(wd, ".icon-btn")
        wait_for(lambda: wd.run("const b = document.querySelector('.icon-grid button.on');"
                                "return b && b.textContent;") == "🚀", "the current icon on")
        click(wd, ".icon-menu input")
        type_into(wd, ".icon-menu input", " ☕ ")
        check(wd.run("return document.querySelector('.icon-menu input').value") == " ☕ ", "the typed text")
        click_text(wd, ".icon-menu button", "Use")
        wait_for(lambda: icon() == "☕", "the typed icon stored")
        wait_for(lambda: text_of(wd, ".icon-btn") == "☕", "the typed icon in the title")

        choose_option(wd, ".project-head select[aria-label='Status']", "done")
        wait_for(lambda: db_rows(env.db, "SELECT status FROM projects") == [("done",)], "the project completed")
        wait_for(lambda: projects() == [], "the project off the sidebar")
        wait_for(lambda: wd.run("return !document.querySelector('.title-edit') && "
                                "!!document.querySelector('.project-head')"), "a plain title, header kept")
        status = wd.run("const s = document.querySelector(\".project-head select[aria-label='Status']\");"
                        "return [s.value, s.selectedOptions[0].textContent];")
        check(status == ["done", "Completed"], "the header shows the status: %s" % status)
        wd.screenshot("project-completed.png")

        show_list(wd, '{"kind":"projects"}', "Projects")
        wait_for(lambda: text_of(wd, ".show-completed") == "Show completed and dropped (1)",
                 "the completed project counted")
        click(wd, ".show-completed")
        wait_for(lambda: text_of(wd, ".project-row.finished .title") == "Car replaced", "the finished row")
        wd.screenshot("projects-finished.png")
    finally:
        wd.close()
        env.close()


def case_review_finish(exe, artifacts):
    """The weekly review keeps its ticks over a reload and finishes only when
    all eight steps are ticked."""
    env, wd = start_main(exe, artifacts)
    try:
        show_list(wd, '{"kind":"review"}', "Weekly Review")
        check(text_of(wd, ".review-intro") ==
              "No review finished yet. Work down the list; tick each step when done.", "the fresh intro")
        finish = "return document.querySelector('.review-finish button').disabled"
        check(wd.run(finish), "Finish disabled at start")
        for i in range(1, 8):
            click(wd, ".review-step:nth-of-type(%d) .check" % (i + 1))
        wait_for(lambda: wd.run("return document.querySelectorAll('.review-step.done').length") == 7, "seven ticks")
        check(wd.run(finish), "Finish disabled with seven ticks")

        reload_page(wd)
        wait_for(lambda: wd.run("return document.querySelectorAll('.review-step.done').length") == 7,
                 "the ticks kept over a reload")
        click(wd, ".review-step:not(.done) .check")
        wait_for(lambda: not wd.run(finish), "Finish enabled with all eight")
        click(wd, ".review-finish button")
        wait_for(lambda: (text_of(wd, ".review-intro") or "").startswith("Last review finished "), "finished")
        check(wd.run("return document.querySelectorAll('.review-step.done').length") == 0, "ticks cleared")
        stored = wd.run("return JSON.parse(localStorage.getItem('kiv.review'))")
        check(stored.get("done") == [] and stored.get("last", "").endswith("Z"), "stored: %s" % stored)
        wd.screenshot("review-finished.png")
    finally:
        wd.close()
        env.close()


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
