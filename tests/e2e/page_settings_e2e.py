#!/usr/bin/env python3
"""End-to-end cases of the settings menu, sync and the Microsoft To Do import
on the real app, driven through WebDriver in development mode, against the
loopback stand-ins: the test relay and the fake Microsoft (kiv_test_server),
and an update server of plain files. Each case also switches the desktop to
the dark scheme while the app runs, through the stand-in settings portal
(kiv_test_portal), and keeps screenshots of its screens in both schemes
under test-artifacts/.
"""
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kiv_e2e import (CTRL, Env, Skipped, WebDriver, check, click, click_text, desktop_portal, keys,  # noqa: E402
                     layout_faults, reload_page, run_cases, stop, tasks, text_of, type_into, wait_for, wait_page,
                     wait_painted)

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXPORT = os.path.join(SOURCE, "tests", "fixtures", "mstodo_export")
DARK_BG = "#17191b"
ESCAPE = "\ue00c"
LIGHT_BG = "#f6f7f8"


# --------------------------------------------------------------------------
# Stand-ins

class TestServer:
    """kiv_test_server in one of its modes; its first line says where."""

    def __init__(self, *args):
        exe = os.environ.get("KIV_TEST_SERVER")
        if not exe or not os.path.exists(exe):
            raise Skipped("kiv_test_server is not built")
        self.proc = subprocess.Popen([exe, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        check(line, "kiv_test_server %s did not start" % args[0])
        self.where = json.loads(line)

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(10)
        except Exception:
            stop(self.proc)


class UpdateServer:
    """Plain files on loopback: the update manifest and its package."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orvane-updates-")
        self.requests = 0
        server = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def do_GET(self):
                server.requests += 1
                super().do_GET()

        handler = lambda *a, **k: Handler(*a, directory=self.dir, **k)  # noqa: E731
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]

    def publish(self, version, notes):
        """A signed package of `version` and the manifest offering it."""
        package = os.path.join(self.dir, "orvane-%s" % version)
        with open(package, "wb") as f:
            f.write(b"#!/bin/sh\necho orvane " + version.encode() + b"\n")
        key = os.path.join(self.dir, "key")
        if not os.path.exists(key + ".sec"):
            subprocess.run(["minisign", "-G", "-W", "-f", "-p", key + ".pub", "-s", key + ".sec"],
                           check=True, capture_output=True, timeout=30)
        subprocess.run(["minisign", "-S", "-s", key + ".sec", "-m", package], check=True,
                       capture_output=True, timeout=30)
        with open(package + ".minisig") as f:
            signature = f.read()
        manifest = {"version": version, "notes": notes, "pub_date": "2026-12-16T00:00:00Z",
                    "platforms": {"linux-x86_64": {"url": self.url + "/" + os.path.basename(package),
                                                   "signature": signature},
                                  "linux-aarch64": {"url": self.url + "/" + os.path.basename(package),
                                                    "signature": signature}}}
        tmp = os.path.join(self.dir, "latest.json.tmp")
        with open(tmp, "w") as f:
            json.dump(manifest, f)
        os.replace(tmp, os.path.join(self.dir, "latest.json"))

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def fake_browser(env):
    """Makes a small program the desktop's web browser for this app: it
    opens the sign-in address and follows the redirect to the app's
    listener, as a browser with a signed-in user would."""
    apps = os.path.join(env.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    os.makedirs(env.env["XDG_CONFIG_HOME"], exist_ok=True)
    script = os.path.join(env.root, "browser.py")
    with open(script, "w") as f:
        f.write("import sys, urllib.request\n"
                "open(sys.argv[2], 'a').write(sys.argv[1] + '\\n')\n"
                "urllib.request.urlopen(sys.argv[1], timeout=30).read()\n")
    log = os.path.join(env.root, "browser.log")
    with open(os.path.join(apps, "e2e-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=E2E browser\n"
                "Exec=%s %s %%u %s\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
                % (sys.executable, script, log))
    with open(os.path.join(env.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
                "x-scheme-handler/https=e2e-browser.desktop\n")
    return log


# --------------------------------------------------------------------------
# The desktop's colour scheme, set through the stand-in portal

BACKGROUNDS = {"light": LIGHT_BG, "dark": DARK_BG}


def background(wd):
    return wd.run("return getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()")


def switch_scheme(wd, scheme):
    """Switches the desktop to `scheme` ("light" or "dark"); the page follows
    without a reload."""
    portal = desktop_portal()
    check(portal.reads(), "the app has read the colour scheme from the portal")
    wd.run("window.__e2eSameDocument = true")
    portal.set_color_scheme(scheme)
    wait_for(lambda: background(wd) == BACKGROUNDS[scheme], "the page to turn " + scheme, 20)
    check(wd.run("return window.__e2eSameDocument === true"), "the page was not reloaded")
    check(wd.run("return matchMedia('(prefers-color-scheme: dark)').matches") == (scheme == "dark"),
          "prefers " + scheme)


# --------------------------------------------------------------------------
# WebDriver helpers

def open_app(exe, env, artifacts):
    wd = WebDriver(exe, env.env, artifacts)
    wd.switch_to_page("index.html")
    wait_page(wd)
    return wd


def clipboard():
    """The X clipboard's text, read the way any other program would."""
    r = subprocess.run(["/usr/bin/python3", "-c",
                        "import gi; gi.require_version('Gtk', '3.0');"
                        "from gi.repository import Gtk, Gdk;"
                        "print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')"],
                       capture_output=True, text=True, timeout=20)
    return r.stdout


def px(size):
    """A CSS pixel size to two decimals ("19.440001px" is 19.44)."""
    return round(float(size[:-2]), 2)


# --------------------------------------------------------------------------
# Cases

def case_sync(exe, artifacts):
    """Sync on through the panel against the test relay: the code and the QR
    code show, the code is copied; a second app on another database joins
    with the code and receives a task; sync turned off again."""
    desktop_portal()
    relay = TestServer("relay")
    one = Env(artifacts, development=True)
    two = Env(artifacts, development=True)
    two.db = os.path.join(two.root, "other", "kiv.db")
    two.env["ORVANE_DB"] = two.db
    for env in (one, two):
        env.env["ORVANE_RELAY_URL"] = relay.where["url"]
    wd = wd2 = None
    try:
        wd = open_app(exe, one, artifacts)
        wait_for(lambda: text_of(wd, ".sync-btn") == "☁️ Sync is off", "sync off at start")
        click(wd, ".sync-btn")
        wait_painted(wd)
        wd.screenshot("sync-panel-off-light.png")
        click_text(wd, ".sync-panel button", "Turn on sync")
        wait_for(lambda: (text_of(wd, ".sync-btn") or "").startswith("✅ Sync"), "sync on")
        wait_for(lambda: (text_of(wd, ".sync-btn") or "").startswith("✅ Synced "), "the first round")
        code = text_of(wd, ".sync-panel .code")
        check(len(code) == 64 and code.count("-") == 12, "a code of 13 groups: %r" % code)
        img = wd.run("const i = document.querySelector('.sync-panel .qr img');"
                     "return i && {src: i.getAttribute('src').slice(0, 26), w: i.getBoundingClientRect().width,"
                     " h: i.getBoundingClientRect().height, ok: i.complete && i.naturalWidth > 0};")
        check(img and img["src"] == "data:image/svg+xml;charset" and img["w"] == 200 and img["h"] == 200
              and img["ok"], "the QR picture at 200 × 200: %s" % img)
        check(wd.run("return document.querySelector('.sync-panel svg') === null"), "no SVG markup in the page")
        click_text(wd, ".sync-panel button", "Copy code")
        wait_for(lambda: text_of(wd, ".sync-panel .sync-actions button") == "Copied", "Copied")
        wait_for(lambda: clipboard() == code, "the code on the clipboard")
        wait_painted(wd)
        wd.screenshot("sync-panel-light.png")
        switch_scheme(wd, "dark")
        wait_painted(wd)
        wd.screenshot("sync-panel-dark.png")

        # A second app, on its own database, joins with the code.
        wd2 = open_app(exe, two, artifacts)
        click(wd2, ".sync-btn")
        type_into(wd2, ".sync-panel input", "not-a-code")
        click_text(wd2, ".sync-panel button", "Join")
        wait_for(lambda: "That sync code is not valid" in (text_of(wd2, ".sync-panel") or ""),
                 "a bad code's error in the panel")
        wd2.run("document.querySelector('.sync-panel input').select()")
        type_into(wd2, ".sync-panel input", code)
        click_text(wd2, ".sync-panel button", "Join")
        wait_for(lambda: (text_of(wd2, ".sync-btn") or "").startswith("✅ Sync"), "the second app syncing")
        answer = wd.command("capture", {"title": "Call the plumber", "placement": {}})
        check("ok" in answer, "capture in the first app: %s" % answer)
        wd.command("sync_soon")
        wait_for(lambda: ("Call the plumber", "inbox") in tasks(two.db), "the task in the second app", 60)
        wd2.close()
        wd2 = None

        click_text(wd, ".sync-panel button", "Turn off sync on this PC")
        wait_for(lambda: text_of(wd, ".sync-btn") == "☁️ Sync is off", "sync off again")
        check(wd.command("sync_info")["ok"]["code"] is None, "no code kept")
    finally:
        for w in (wd2, wd):
            if w:
                w.close()
        for e in (two, one):
            e.close()
        relay.close()


def open_settings(wd):
    """Opens the settings menu and waits for its Data row, which comes once
    the app has answered: until then the rows below it lie one row higher,
    and a click aimed at one of them could land on the next."""
    click(wd, "button.gear")
    wait_for(lambda: wd.run("return [...document.querySelectorAll('.settings-menu .menu-info')]"
                            ".some(r => r.firstChild.textContent === 'Data')"), "the settings menu's Data row")


def case_settings_and_updates(exe, artifacts):
    """The settings menu: version, data file, text size with its keys and its
    reading at load; update checks against a local update server: nothing
    new, then a newer signed version shows the dot and the install box. A
    build without an update key (the default) asks no server: its check says
    that it installs updates through its package, with no dot and no box."""
    keyed = os.environ.get("KIV_BUILD_HAS_UPDATE_KEY") == "1"
    checked = "This is the latest version." if keyed else "This build installs updates through its package."
    desktop_portal()
    updates = UpdateServer()
    env = Env(artifacts, development=True)
    env.env["ORVANE_UPDATE_URL"] = updates.url + "/latest.json"
    wd = None
    try:
        wd = open_app(exe, env, artifacts)
        open_settings(wd)
        version = wait_for(lambda: wd.run(
            "const r = [...document.querySelectorAll('.settings-menu .menu-info')]"
            ".find(x => x.firstChild.textContent === 'Version'); return r && r.lastChild.textContent;"),
            "the version")
        wait_for(lambda: wd.run(
            "const r = [...document.querySelectorAll('.settings-menu .menu-info')]"
            ".find(x => x.firstChild.textContent === 'Data'); return r && r.lastChild.textContent;") == "kiv.db",
            "the data file")
        updates.publish(version, None)
        click_text(wd, ".settings-menu .menu-item", "Check for updates")
        wait_for(lambda: wd.run("return [...document.querySelectorAll('.settings-menu .menu-item')]"
                                ".some(b => b.textContent === arguments[0])", checked), checked)
        check(wd.run("return document.querySelector('.update-dot') === null"), "no dot")

        # Text size: A+ seven times stops at 160 %; the base text is 22.4 px.
        for _ in range(7):
            click(wd, "[aria-label='Bigger text']")
        check(text_of(wd, ".text-size [title='Back to normal']") == "160%", "160%")
        check(wd.run("return document.querySelector('[aria-label=\"Bigger text\"]').disabled"), "A+ disabled")
        size = wd.run("return getComputedStyle(document.body).fontSize")
        check(px(size) == 22.4, "the base text at 160 %%: %s" % size)
        wait_painted(wd)
        wd.screenshot("settings-menu-160-light.png")
        # Ctrl+0 and Ctrl+minus on the window, also inside a field.
        wd.run("document.getElementById('search').focus()")
        keys(wd, CTRL, "0")
        wait_for(lambda: text_of(wd, ".text-size [title='Back to normal']") == "100%", "Ctrl+0 to give 100%")
        keys(wd, CTRL, "-")
        wait_for(lambda: text_of(wd, ".text-size [title='Back to normal']") == "90%", "Ctrl+minus to give 90%")
        check(wd.run("return document.getElementById('search').value") == "", "the keys typed nothing")
        check(wd.run("return localStorage.getItem('orvane.textScale')") == "0.9", "stored 0.9")
        # The quick-capture window reads it at load.
        wd.switch_to_page("#capture")
        reload_page(wd)
        check(wd.run("return document.documentElement.style.getPropertyValue('--fs-user')") == "0.9",
              "the capture window reads the text size")
        # Its 600 px window takes the narrow base: 18 px × 1.2 × 0.9.
        size = wd.run("return getComputedStyle(document.querySelector('.quick-capture input')).fontSize")
        check(px(size) == 19.44, "the capture field's text size: %s" % size)
        wd.switch_to_page("index.html")
        keys(wd, CTRL, "0")
        wait_for(lambda: text_of(wd, ".text-size [title='Back to normal']") == "100%", "Ctrl+0 again")

        # A newer signed version: the check shows the install box, the gear the dot.
        updates.publish("99.0.0", "Faster sync\n  and fewer clicks")
        click_text(wd, ".settings-menu .menu-item", checked)
        if keyed:
            wait_for(lambda: text_of(wd, ".menu-update b") == "99.0.0", "the install box")
            check(text_of(wd, ".menu-update .notes-text") == "Faster sync and fewer clicks", "the notes")
            check(wd.run("const d = document.querySelector('.gear .update-dot'); return d && d.title")
                  == "Version 99.0.0 is ready: open Settings to install it", "the update dot")
        else:
            wait_for(lambda: wd.run("return [...document.querySelectorAll('.settings-menu .menu-item')]"
                                    ".some(b => b.textContent === arguments[0] && !b.disabled)", checked),
                     "the second check's answer")
            check(wd.run("return !document.querySelector('.menu-update') && !document.querySelector('.update-dot')"),
                  "no install box, no dot")
            check(updates.requests == 0, "no request reached the update server: %d" % updates.requests)
        wait_painted(wd)
        wd.screenshot("settings-menu-light.png")
        switch_scheme(wd, "dark")
        wait_painted(wd)
        wd.screenshot("settings-menu-dark.png")
        keys(wd, ESCAPE)
        wait_for(lambda: text_of(wd, ".settings-menu") is None, "Escape to close the menu")
        check(wd.run("return !!document.querySelector('.gear .update-dot')") == keyed, "the dot stays")

        # Connecting Claude twice: the second time it is already there.
        example = 'Restart the Claude app, then ask it things like "What\'s on my Today list?"'
        for said in ("Connected. " + example, "Already connected. " + example):
            open_settings(wd)
            click_text(wd, ".settings-menu .menu-item", "Connect to Claude...")
            wait_for(lambda: text_of(wd, ".toast .toast-text") == said, "the toast %r" % said)
    finally:
        if wd:
            wd.close()
        env.close()
        updates.close()


def case_import(exe, artifacts):
    """The import dialog against the fake Microsoft: sign-in through the
    browser, the lists with their counts and proposed places, the import as
    one action with its toast, then Undo takes all of it back."""
    desktop_portal()
    microsoft = TestServer("microsoft", EXPORT)
    env = Env(artifacts, development=True)
    env.env["ORVANE_MSTODO_AUTHORITY"] = microsoft.where["authority"]
    env.env["ORVANE_MSTODO_GRAPH"] = microsoft.where["graph"]
    env.env["ORVANE_MSTODO_CLIENT_ID"] = microsoft.where["client_id"]
    browser_log = fake_browser(env)
    wd = None
    try:
        wd = open_app(exe, env, artifacts)
        open_settings(wd)
        click_text(wd, ".settings-menu .menu-item", "Import from Microsoft To Do...")
        wait_for(lambda: text_of(wd, ".import-todo"), "the dialog")
        wait_for(lambda: wd.run("return document.querySelectorAll('.import-row').length") > 0, "the lists", 60)
        check(os.path.exists(browser_log), "the browser was asked to sign in")
        rows = wd.run("return [...document.querySelectorAll('.import-row')].map(r => "
                      "[r.querySelector('.import-name').textContent, r.querySelector('select').value])")
        check(len(rows) >= 2, "lists offered: %s" % rows)
        button = wd.run("return [...document.querySelectorAll('.import-todo button')].map(b => b.textContent)")
        check(any(b.startswith("Import ") and b.endswith(" open tasks") for b in button), "import button %s" % button)
        # Every choice fits its select, in both schemes and at 160 %.
        faults = []
        for scheme in ("light", "dark"):
            if scheme == "dark":
                switch_scheme(wd, "dark")
            for size, bigger in (("100", 0), ("160", 4)):
                keys(wd, CTRL, "0")
                for _ in range(bigger):
                    keys(wd, CTRL, "=")
                wait_for(lambda: wd.run("return getComputedStyle(document.documentElement)"
                                        ".getPropertyValue('--fs-user')") == ("1.6" if bigger else "1"),
                         "the text size %s %%" % size)
                wait_painted(wd)
                wd.screenshot("import-dialog-%s-%s.png" % (scheme, size))
                faults += layout_faults(wd, "the import dialog, %s, %s %%" % (scheme, size))
        keys(wd, CTRL, "0")
        check(not faults, "text that does not fit its box:\n  " + "\n  ".join(faults))
        switch_scheme(wd, "light")
        before = len(tasks(env.db))
        click(wd, ".import-todo button.primary")
        toast = wait_for(lambda: (text_of(wd, ".toast") or "").startswith("Imported ") and text_of(wd, ".toast"),
                         "the import's toast", 60)
        check(text_of(wd, ".import-todo") is None, "the dialog closed")
        check("open tasks, " in toast and " repeating, " in toast and " projects" in toast, toast)
        imported = len(tasks(env.db))
        check(imported > before, "tasks imported")
        click_text(wd, ".toast button", "↶ Undo")
        wait_for(lambda: len(tasks(env.db)) == before, "Undo to take the import back")
    finally:
        if wd:
            wd.close()
        env.close()
        microsoft.close()


if __name__ == "__main__":
    sys.exit(run_cases(globals()))
