#!/usr/bin/env python3
"""End-to-end tests of the desktop app: the real executable on an X server
with a D-Bus session, driven as a person would (xdotool for keys and window
closes) and, in development mode with the test switch, through WebDriver
(WebKitWebDriver) on the real web views.

Run under `xvfb-run -a dbus-run-session -- desktop_e2e.py --exe ORVANE CASE`.
Every wait has a time limit; every child process is stopped at the end.
"""
import contextlib
import json
import os
import shutil
import signal
import subprocess
import sqlite3
import sys
import time

from kiv_e2e import *  # noqa: F401,F403


def case_start_and_close(exe, artifacts):
    """Development mode: the main window shows the page, the bridge answers,
    the view cannot be taken elsewhere, and closing the window quits."""
    env = Env(artifacts, development=True)
    wd = WebDriver(exe, env.env, artifacts)
    try:
        wd.switch_to_page("index.html")
        wait_page(wd)
        check(wd.run("return document.title") == "Orvane", "title")
        show_list(wd)
        check(task_titles(wd) == [], "an empty Inbox")
        check(wd.command("sync_soon") == {"ok": None}, "sync_soon answers null")
        check(wd.command("nope") == {"error": "Command nope not found"}, "unknown command")
        check(wd.command("set_badge", {}).get("error", "").startswith("invalid args `count`"),
              "argument error")
        # Both windows keep their preferences in one website data store.
        wd.run("localStorage.setItem('orvane.textScale', '1.25');")
        wd.switch_to_page("#capture")
        wait_page(wd)
        wait_for(lambda: wd.run("return localStorage.getItem('orvane.textScale')") == "1.25",
                 "the other window to see the stored preference", 10)
        wd.switch_to_page("index.html")
        # Neither a script nor a link takes the view away from the page. The
        # navigation's policy request reaches the shell before the bridge
        # call that follows it, so once that call is answered the request
        # was decided.
        wd.run("window.__kept = true; window.location.href = 'file:///etc/hostname';")
        check(wd.command("sync_soon") == {"ok": None}, "the bridge answers after the navigation")
        check(wd.url().startswith("kivapp://app/index.html"), "navigation refused")
        check(wd.run("return window.__kept === true"), "the document kept")
        check(wd.run("return document.querySelector('.brand').textContent") == "Orvane", "page kept")
        main = wait_for(lambda: windows("Orvane", visible=True), "the main window")
        wd.screenshot("main-window.png")
        pid = int(xdotool("getwindowpid", str(main[0])))
        maps = open("/proc/%d/maps" % pid).read()
        check("libwebkit2gtk" in maps and "libgtk-3" in maps, "desktop mode loads the shell's libraries")
        check(os.path.exists(env.db), "the database of ORVANE_DB")
        check(os.path.isdir(os.path.join(os.path.dirname(env.db), "backups-dev")), "backups-dev")
        check(not os.path.exists(os.path.join(env.env["XDG_CONFIG_HOME"], "autostart")),
              "no login item in development mode")
        request_close(main[0])
        wait_for(lambda: not os.path.exists("/proc/%d" % pid) or
                 open("/proc/%d/stat" % pid).read().split()[2] == "Z", "the app to quit", 20)
    finally:
        wd.close()
        env.close()


def case_capture_hotkey(exe, artifacts):
    """Control+Alt+Space → the capture window → typing, the hotkey pressed
    again (the window stays with its text) → Enter: the task is in the Inbox
    of the database the assistant server reads, and the window hides. The
    focus moving to another window hides it and drops the text."""
    env = Env(artifacts, development=True)
    wd = WebDriver(exe, env.env, artifacts)
    try:
        wd.switch_to_page("index.html")
        wait_page(wd)
        show_list(wd)
        wd.switch_to_page("#capture")
        wait_page(wd)
        check(windows("Capture", visible=True) == [], "capture window hidden at start")
        wait_for(lambda: windows("Capture"), "the capture window")
        xdotool("key", "--clearmodifiers", "ctrl+alt+space")
        cap = wait_for(lambda: windows("Capture", visible=True), "the capture window to show")
        wait_for(lambda: xdotool("getwindowfocus") == str(cap[0]), "the capture window's focus")
        wait_for(lambda: wd.run("return document.activeElement && document.activeElement.tagName") == "INPUT",
                 "the field's focus")
        xdotool("type", "--delay", "30", "Buy oat")
        wait_for(lambda: wd.run("return document.querySelector('input').value") == "Buy oat", "typed text")
        # The hotkey pressed again while the window shows: it stays shown and
        # focused and keeps the text, so typing goes on where it was. Had the
        # key grab's moment without the focus closed it, the rest of the
        # text would go nowhere and Enter would save nothing.
        xdotool("key", "--clearmodifiers", "ctrl+alt+space")
        xdotool("type", "--delay", "30", " milk")
        wait_for(lambda: wd.run("return document.querySelector('input').value") == "Buy oat milk",
                 "the text kept and typed on")
        check(windows("Capture", visible=True) == cap, "the capture window still shown")
        check(xdotool("getwindowfocus") == str(cap[0]), "the capture window still focused")
        wait_painted(wd)
        wd.screenshot("capture-window.png")
        xdotool("key", "Return")
        wait_for(lambda: ("Buy oat milk", "inbox") in tasks(env.db), "the task in the Inbox")
        wait_for(lambda: windows("Capture", visible=True) == [], "the capture window to hide")
        check(wd.run("return document.querySelector('input').value") == "", "field emptied")
        out = mcp(exe, env.db, ("list_tasks", {"view": "inbox"}))
        check("Buy oat milk" in out, "the assistant server sees the task: " + out)
        wd.switch_to_page("index.html")
        wait_for(lambda: task_titles(wd) == ["Buy oat milk"], "the main window to refresh")
        # Escape hides without saving.
        wd.switch_to_page("#capture")
        xdotool("key", "--clearmodifiers", "ctrl+alt+space")
        wait_for(lambda: windows("Capture", visible=True), "the capture window to show again")
        xdotool("type", "--delay", "30", "Not this")
        wait_for(lambda: wd.run("return document.querySelector('input').value") == "Not this", "typed text")
        xdotool("key", "Escape")
        wait_for(lambda: windows("Capture", visible=True) == [], "Escape to hide it")
        check(len(tasks(env.db)) == 1, "nothing saved on Escape")
        # The focus going to another window (what a click into it does)
        # hides the capture window unsaved.
        xdotool("key", "--clearmodifiers", "ctrl+alt+space")
        wait_for(lambda: windows("Capture", visible=True), "the capture window to show once more")
        wait_for(lambda: xdotool("getwindowfocus") == str(cap[0]), "the capture window's focus again")
        xdotool("type", "--delay", "30", "Nor this")
        wait_for(lambda: wd.run("return document.querySelector('input').value") == "Nor this", "typed text again")
        main = windows("Orvane", visible=True)
        xdotool("windowfocus", "--sync", str(main[0]))
        wait_for(lambda: windows("Capture", visible=True) == [], "the lost focus to hide it")
        wait_for(lambda: wd.run("return document.querySelector('input').value") == "", "the text dropped")
        check(len(tasks(env.db)) == 1, "nothing saved when the focus left")
    finally:
        wd.close()
        env.close()


FIELD_VALUE = "return document.querySelector('.quick-capture input').value"
PLACEHOLDER = "Capture to the Inbox...  (Enter to save, Esc to cancel)"


def open_capture(wd):
    """Presses the hotkey and waits until the capture window shows with the
    focus in its field (WebDriver on the capture page); the window's id."""
    xdotool("key", "--clearmodifiers", "ctrl+alt+space")
    cap = wait_for(lambda: windows("Capture", visible=True), "the capture window to show")
    wait_for(lambda: xdotool("getwindowfocus") == str(cap[0]), "the capture window's focus")
    wait_for(lambda: wd.run("return document.visibilityState") == "visible", "the page to know it shows")
    wait_for(lambda: wd.run("return document.activeElement && document.activeElement.tagName") == "INPUT",
             "the field's focus")
    return cap[0]


def type_capture(wd, text):
    """Types text into the capture window as real keys, and waits until the
    field holds what it held before followed by text."""
    before = wd.run(FIELD_VALUE)
    xdotool("type", "--delay", "20", text)
    try:
        wait_for(lambda: wd.run(FIELD_VALUE) == before + text, "the field to hold %r" % (before + text))
    except Failure as f:
        raise Failure("%s; it holds %r" % (f, wd.run(FIELD_VALUE)))


@contextlib.contextmanager
def capture_app(exe, artifacts, managed):
    """The app in development mode, under openbox when managed, with
    WebDriver on its capture page: (env, wd). Everything it started ends
    with the block."""
    env = Env(artifacts, development=True)
    wm = wd = None
    try:
        if managed:
            wm = WindowManager(env.env, artifacts)
        wd = WebDriver(exe, env.env, artifacts)
        wd.switch_to_page("#capture")
        wait_page(wd)
        wait_for(lambda: windows("Capture"), "the capture window")
        yield env, wd
    finally:
        if wd:
            wd.close()
        if wm:
            wm.close()
        env.close()


# The ways a person makes the capture window go away under a window
# manager, each given the capture window's id and the main window's.
CAPTURE_HIDE_WAYS = [
    ("Alt+F4", lambda cap, main: xdotool("key", "--clearmodifiers", "alt+F4")),
    ("a close request (the close button's)", lambda cap, main: request_close(cap)),
    ("minimising", lambda cap, main: xdotool("windowminimize", str(cap))),
    ("Alt+Tab", lambda cap, main: xdotool("key", "--clearmodifiers", "alt+Tab")),
    ("a click into the main window",
     lambda cap, main: xdotool("mousemove", "--window", str(main), "40", "40", "click", "1")),
    ("Escape", lambda cap, main: xdotool("key", "Escape")),
]


def case_capture_hidden_by_window_manager(exe, artifacts):
    """Under a window manager (openbox), every way the capture window goes
    away (Alt+F4, a close request, minimising, Alt+Tab, a click elsewhere,
    Escape) drops what was typed: the next hotkey press shows an empty
    field, and Enter stores only what was typed then. The hotkey pressed
    again while the window shows still keeps the text."""
    with capture_app(exe, artifacts, managed=True) as (env, wd):
        main = wait_for(lambda: windows("Orvane", visible=True), "the main window")[0]
        after = "the start"
        for way, hide in CAPTURE_HIDE_WAYS:
            cap = open_capture(wd)
            check(wd.run(FIELD_VALUE) == "", "the field empty after %s" % after)
            type_capture(wd, "Old idea")
            # The hotkey again: the window stays, focused, with its text.
            xdotool("key", "--clearmodifiers", "ctrl+alt+space")
            type_capture(wd, " more")
            check(windows("Capture", visible=True) == [cap], "the capture window still shown")
            check(xdotool("getwindowfocus") == str(cap), "the capture window still focused")
            hide(cap, main)
            wait_for(lambda: windows("Capture", visible=True) == [], "%s to hide the capture window" % way)
            check(tasks(env.db) == [], "nothing stored by %s: %s" % (way, tasks(env.db)))
            after = way
        open_capture(wd)
        check(wd.run(FIELD_VALUE) == "", "the field empty after %s" % after)
        check(wd.run("return document.querySelector('.quick-capture input').placeholder") == PLACEHOLDER,
              "no message left")
        type_capture(wd, "Buy milk")
        xdotool("key", "Return")
        wait_for(lambda: windows("Capture", visible=True) == [], "Enter to hide the capture window")
        wait_for(lambda: tasks(env.db), "the task stored")
        check(tasks(env.db) == [("Buy milk", "inbox")], "only what was typed last: %s" % tasks(env.db))


# Bursts of Enter after typing: (how many, milliseconds between them). On
# a page that stored a text twice, about one burst in six did.
ENTER_BURSTS = [(3, 0), (10, 10), (20, 0), (10, 3), (30, 1), (6, 5)]


def case_capture_enter_burst(exe, artifacts):
    """Enter pressed several times within milliseconds (a bouncing key, a
    person in a hurry) stores the typed text once: bursts of Enters with no
    delay and a few milliseconds apart, without and with a window manager."""
    for managed in (False, True):
        with capture_app(exe, artifacts, managed) as (env, wd):
            typed = []
            for n, (count, delay) in enumerate(ENTER_BURSTS * 4):
                title = "Burst %d: %d Enters %d ms apart" % (n, count, delay)
                open_capture(wd)
                type_capture(wd, title)
                xdotool("key", "--delay", str(delay), *["Return"] * count)
                wait_for(lambda: windows("Capture", visible=True) == [], "Enter to hide the capture window")
                # The Enters that reached the window before it hid may still
                # wait in the web view's key queue. A key sent through
                # WebDriver is answered once that queue is empty, so none of
                # them reaches the next showing.
                keys(wd, SHIFT)
                typed.append(title)
            # The page sends its commands one after another: once this last
            # capture is stored, every one an earlier Enter asked for is too.
            open_capture(wd)
            type_capture(wd, "Last")
            xdotool("key", "Return")
            wait_for(lambda: ("Last", "inbox") in tasks(env.db), "the last task stored")
            titles = sorted(t for t, _ in tasks(env.db))
            where = "with openbox" if managed else "without a window manager"
            twice = sorted({t for t in titles if titles.count(t) > 1})
            check(not twice, "%s, stored more than once: %s" % (where, twice))
            check(titles == sorted(typed + ["Last"]), "%s, each typed text stored once: %s" % (where, titles))


def owner(name):
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                       capture_output=True, text=True, timeout=10)
    return "boolean true" in r.stdout


def case_single_instance(exe, artifacts):
    """Outside development mode: started hidden (as at login) with a login
    item; a second launch shows the running one and exits 0; closing hides
    the window with a one-time hint."""
    env = Env(artifacts, development=False)
    try:
        first = env.start(exe, "--hidden")
        wait_for(lambda: owner("com.vexum.kiv"), "the app to own its name", 30)
        wait_for(lambda: windows("Orvane"), "the main window to exist", 30)
        wait_for(app_answers, "the app's main loop to answer (its start is over)", 30)
        check(windows("Orvane", visible=True) == [], "hidden at start")
        entry = os.path.join(env.env["XDG_CONFIG_HOME"], "autostart", "com.vexum.kiv.desktop")
        wait_for(lambda: os.path.exists(entry), "the login item")
        text = open(entry).read()
        check('Exec="%s" --hidden' % os.path.realpath(exe) in text, "Exec line: " + text)
        check(os.path.exists(os.path.join(env.app_data, "autostart-set")), "autostart-set marker")
        check(oct(os.stat(env.app_data).st_mode & 0o777) == "0o700", "private app data folder")
        check(os.path.exists(env.db), "kiv.db in the app data folder")

        second = subprocess.run([exe], env=env.env, capture_output=True, timeout=30)
        check(second.returncode == 0, "second launch exits 0: %s" % second.stderr[-400:])
        main = wait_for(lambda: windows("Orvane", visible=True), "the main window to show")
        check(first.poll() is None, "the first instance still runs")

        request_close(main[0])
        wait_for(lambda: windows("Orvane", visible=True) == [], "close to hide the window")
        check(app_answers(), "the app still runs its main loop after the close")
        check(first.poll() is None, "closing does not quit")
        check(os.path.exists(os.path.join(env.app_data, "tray-hint-shown")), "tray hint marker")
    finally:
        env.close()


def case_badge(exe, artifacts):
    """set_badge sends the launcher entry signal with the count."""
    env = Env(artifacts, development=True)
    monitor = BusMonitor("type='signal',interface='com.canonical.Unity.LauncherEntry'")
    wd = WebDriver(exe, env.env, artifacts)
    try:
        wd.switch_to_page("index.html")
        wait_page(wd)
        # The main screen draws its Today count after its first refresh; on a
        # busy machine that comes well after the page has loaded.
        monitor.wait_text("int64 0", "the main screen's Today count 0 first")
        check(wd.command("set_badge", {"count": 120, "size": 16, "overlay": [], "corner": []}) == {"ok": None},
              "set_badge answers null")
        check(wd.command("set_badge", {"size": 16}).get("error", "").startswith("invalid args `count`"),
              "set_badge without a count")
        monitor.wait_text("int64 120", "the signal with the count 120")
    finally:
        wd.close()
        env.close()
        monitor.close()
    out = monitor.text()
    check("member=Update" in out, "an Update signal: " + out[-500:])
    check("application://com.vexum.kiv.desktop" in out, "the app's launcher entry")
    check("int64 120" in out, "the count 120")
    check("int64 0" in out, "the main screen's Today count 0 first")


def case_start_failure_dialog(exe, artifacts):
    """A folder where the database should be: the app says why it cannot
    start on standard error and in an error dialog, waits until the dialog
    is closed, or a stop signal (SIGTERM at a logout or a service stop,
    SIGINT, SIGHUP) ends it, then exits 1; the folder is left as it was."""
    for ending in ("closed", signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        name = ending if ending == "closed" else ending.name
        env = Env(artifacts, development=True)
        try:
            os.makedirs(env.db)
            log = os.path.join(artifacts, "app.log")
            start = os.path.getsize(log) if os.path.exists(log) else 0
            app = env.start(exe)
            dialog = wait_for(lambda: windows("Orvane could not start", visible=True), "the error dialog", 30)
            check(app.poll() is None, "%s: the app waits while its dialog shows" % name)
            with open(log, "rb") as f:
                f.seek(start)
                err = f.read().decode(errors="replace")
            line = "Orvane could not start: opening %s: " % env.db
            check(line in err, "%s: the reason on standard error: %s" % (name, err[-800:]))
            if ending == "closed":
                request_close(dialog[0])
            else:
                app.send_signal(ending)
            wait_for(lambda: app.poll() is not None, "the app to end once the dialog is %s" % name, 20)
            check(app.returncode == 1, "%s: exit code 1, not %s" % (name, app.returncode))
            check(windows("Orvane could not start", visible=True) == [], "%s: the dialog gone" % name)
            check(os.path.isdir(env.db) and os.listdir(env.db) == [], "%s: the folder left as it was" % name)
        finally:
            env.close()


def case_stop_signals(exe, artifacts):
    """SIGTERM (logout, a plain kill), SIGINT (Control+C in a terminal) and
    SIGHUP (the terminal closed) quit the app as the tray's Quit does: it
    exits 0 with its store closed, so that no log is left beside the
    database and a copy of the file alone holds what was written while the
    app ran."""
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        env = Env(artifacts, development=True)
        try:
            app = env.start(exe)
            wait_for(lambda: windows("Orvane", visible=True), "the main window", 30)
            mcp(exe, env.db, ("add_task", {"title": "Written while the app ran"}))
            check(os.path.exists(env.db + "-wal"), "the log beside the database the app has open")
            app.send_signal(sig)
            wait_for(lambda: app.poll() is not None, "the app to end after %s" % sig.name, 30)
            check(app.returncode == 0, "%s: exit code 0, not %s" % (sig.name, app.returncode))
            check(not os.path.exists(env.db + "-wal"), "%s: no log left beside the database" % sig.name)
            copy = os.path.join(env.root, "copy.db")
            shutil.copyfile(env.db, copy)
            check([t for t, _ in tasks(copy)] == ["Written while the app ran"],
                  "%s: the file alone holds the task: %s" % (sig.name, tasks(copy)))
        finally:
            env.close()


def due_reminders(exe, db, titles):
    """A new database at `db` with an open task per title whose reminder fell
    due after the last reminder check the app saved, earliest first in the
    order of `titles`: the app notifies them on its first pass."""
    os.makedirs(os.path.dirname(db), exist_ok=True)
    mcp(exe, db, ("overview", {}))  # creates the database
    now = time.time()
    iso = lambda t: time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(t))
    con = sqlite3.connect(db, timeout=10)
    # Written latest first, so that only the reminder times give the order.
    for i, title in reversed(list(enumerate(titles))):
        con.execute("INSERT INTO tasks (id, title, list, status, reminder_at, created_at, deleted) "
                    "VALUES (?, ?, 'inbox', 'open', ?, ?, 0)",
                    ("00000000-0000-4000-8000-%012d" % (i + 1), title, iso(now - 600 + 60 * i), iso(now - 7200)))
    con.execute("INSERT INTO meta (key, value) VALUES ('remind_seen', ?) "
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value", (iso(now - 3600),))
    con.commit()
    con.close()


def case_reminder_notification(exe, artifacts):
    """A reminder that fell due while the app was closed becomes a
    notification on the first pass after start."""
    env = Env(artifacts, development=True)
    daemon = subprocess.Popen(["/usr/lib/notification-daemon/notification-daemon", "--replace"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    monitor = BusMonitor("type='method_call',interface='org.freedesktop.Notifications',member='Notify'")
    try:
        wait_for(lambda: owner("org.freedesktop.Notifications"), "the notification daemon", 20)
        due_reminders(exe, env.db, ["Water the plants"])
        env.start(exe)
        wait_for(lambda: windows("Orvane", visible=True), "the main window", 30)
        monitor.wait_text('string "Water the plants"', "the reminder's notification", 30)
    finally:
        env.close()
        monitor.close()
        stop(daemon)
    out = monitor.text()
    check('string "Water the plants"' in out, "a notification titled with the task: " + out[-800:])
    check('string "Orvane reminder"' in out, "its body")


# A window whose main loop waits on the notification service is held for the
# bus's 25-second reply limit per notification; one that does not answers a
# command in milliseconds.
ANSWER_LIMIT = 3


def case_silent_notification_service(exe, artifacts):
    """A notification service that takes notifications and never answers (a
    hung daemon): three reminders due at start reach it at once, in order,
    and the window goes on answering commands at once."""
    stand_in = os.environ.get("KIV_SILENT_NOTIFICATIONS")
    if not stand_in or not os.path.exists(stand_in):
        raise Skipped("kiv_silent_notifications is not built")
    env = Env(artifacts, development=True)
    service = OutputReader([stand_in], "ready", "the silent notification service to own its name")
    wd = None
    try:
        titles = ["Water the plants", "Call the dentist", "Pay the rent"]
        due_reminders(exe, env.db, titles)
        wd = WebDriver(exe, env.env, artifacts)
        received = lambda: [json.loads(line) for line in service.lines() if line.startswith("{")]
        # Sent one after another, each waiting for its answer, the second
        # would come only after the first's 25 seconds.
        notes = wait_for(lambda: len(received()) >= len(titles) and received(),
                         "the three notifications while none is answered", 20)
        check([n["summary"] for n in notes] == titles, "all three, earliest first: %s" % notes)
        for n in notes:
            check(n["body"] == "Orvane reminder", "the body: %s" % n)
            check(n["app_name"] == "Orvane", "the app's name: %s" % n)
            check(n["app_icon"].endswith("/icons/orvane.png") and os.path.exists(n["app_icon"]),
                  "the app's icon: %s" % n)
            check(n["hints"].get("desktop-entry") == "'com.vexum.kiv'", "the desktop entry: %s" % n)
        wd.switch_to_page("index.html")
        wait_page(wd)
        for _ in range(3):
            check(wd.command("sync_soon", timeout=ANSWER_LIMIT) == {"ok": None}, "sync_soon answers")
            inbox = wd.command("view", {"view": {"kind": "inbox"}}, timeout=ANSWER_LIMIT)
            check(all(t in json.dumps(inbox) for t in titles), "the Inbox answers: %s" % inbox)
        check(len(received()) == len(titles), "each reminder notified once: %s" % received())
    finally:
        if wd:
            wd.close()
        env.close()
        service.close()


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
