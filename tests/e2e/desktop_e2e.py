#!/usr/bin/env python3
"""End-to-end tests of the desktop app: the real executable on an X server
with a D-Bus session, driven as a person would (xdotool for keys and window
closes) and, in development mode with the test switch, through WebDriver
(WebKitWebDriver) on the real web views.

Run under `xvfb-run -a dbus-run-session -- desktop_e2e.py --exe ORVANE CASE`.
Every wait has a time limit; every child process is stopped at the end.
"""
import argparse
import base64
import ctypes
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

LOOPBACK = "127.0.0.1"


class Failure(Exception):
    pass


class Skipped(Exception):
    """What the case needs is not in this build; CTest reports a skip."""


SKIP_CODE = 77


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_for(pred, what, timeout=20.0, every=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(every)
    raise Failure("timed out waiting for " + what)


def free_port():
    s = socket.socket()
    s.bind((LOOPBACK, 0))
    port = s.getsockname()[1]
    s.close()
    return port


# --------------------------------------------------------------------------
# X11: finding windows, sending keys and close requests

def xdotool(*args, check_rc=False):
    r = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20)
    if check_rc and r.returncode != 0:
        raise Failure("xdotool %s: %s" % (" ".join(args), r.stderr))
    return r.stdout.strip()


def windows(title, visible=False):
    args = ["search"]
    if visible:
        args.append("--onlyvisible")
    args += ["--name", "^%s$" % title]
    out = xdotool(*args)
    return [int(w) for w in out.split()] if out else []


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def request_close(window):
    """What a window manager does when the user clicks the close button:
    a WM_DELETE_WINDOW client message to the window."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    check(dpy, "no X display")
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = window
    ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.data[1] = 0  # CurrentTime
    x.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


# --------------------------------------------------------------------------
# WebDriver

class WebDriver:
    """A WebKitWebDriver on loopback and one session that starts the app."""

    def __init__(self, exe, env, artifacts):
        self.port = free_port()
        self.artifacts = artifacts
        self.log = open(os.path.join(artifacts, "webdriver.log"), "ab")
        self.proc = subprocess.Popen(["WebKitWebDriver", "--host=" + LOOPBACK, "--port=%d" % self.port],
                                     env=env, stdout=self.log, stderr=self.log)
        wait_for(self._listening, "WebKitWebDriver to listen", 15)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": exe, "args": ["--automation"]}}}}
        answer = self.call("POST", "/session", caps, timeout=60)
        check("sessionId" in answer.get("value", {}), "no WebDriver session: %s" % answer)
        self.sid = answer["value"]["sessionId"]

    def _listening(self):
        try:
            socket.create_connection((LOOPBACK, self.port), 0.2).close()
            return True
        except OSError:
            return False

    def call(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://%s:%d%s" % (LOOPBACK, self.port, path), method=method,
                                     data=data, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"{}")

    def s(self, method, path, body=None, timeout=30):
        return self.call(method, "/session/%s%s" % (self.sid, path), body, timeout)

    def run(self, script, *args):
        answer = self.s("POST", "/execute/sync", {"script": script, "args": list(args)})
        check(not (isinstance(answer.get("value"), dict) and "error" in answer["value"]),
              "script failed: %s" % answer)
        return answer["value"]

    def run_async(self, script, *args):
        answer = self.s("POST", "/execute/async", {"script": script, "args": list(args)})
        check(not (isinstance(answer.get("value"), dict) and "error" in answer["value"]
                   and "stacktrace" in answer["value"]), "script failed: %s" % answer)
        return answer["value"]

    def command(self, cmd, args=None):
        """Calls a native command through the page's own bridge; the answer
        as the bridge gives it ({"ok": value} or {"error": text})."""
        reply = self.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.orvane.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(r => done(JSON.parse(r)), e => done({rejected: String(e)}));", cmd, args or {})
        return reply

    def handles(self):
        return self.s("GET", "/window/handles")["value"]

    def switch(self, handle):
        self.s("POST", "/window", {"handle": handle})

    def url(self):
        return self.s("GET", "/url")["value"]

    def switch_to_page(self, fragment):
        for h in self.handles():
            self.switch(h)
            if self.url().endswith(fragment):
                return h
        raise Failure("no window shows " + fragment)

    def screenshot(self, name):
        answer = self.s("GET", "/screenshot")
        if isinstance(answer.get("value"), str):
            with open(os.path.join(self.artifacts, name), "wb") as f:
                f.write(base64.b64decode(answer["value"]))

    def close(self):
        try:
            self.call("DELETE", "/session/%s" % self.sid, timeout=10)
        except Exception:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


# --------------------------------------------------------------------------
# The app

class Env:
    def __init__(self, artifacts, development):
        self.root = tempfile.mkdtemp(prefix="orvane-e2e-")
        self.artifacts = artifacts
        self.env = dict(os.environ)
        self.env["XDG_DATA_HOME"] = os.path.join(self.root, "data")
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.root, "config")
        self.env["HOME"] = os.path.join(self.root, "home")
        os.makedirs(self.env["HOME"])
        self.env.pop("ORVANE_DB", None)
        self.env["ASAN_OPTIONS"] = "detect_leaks=0"
        self.app_data = os.path.join(self.env["XDG_DATA_HOME"], "com.vexum.kiv")
        if development:
            self.db = os.path.join(self.root, "dev", "kiv.db")
            self.env["ORVANE_DB"] = self.db
        else:
            self.db = os.path.join(self.app_data, "kiv.db")
        self.procs = []

    def start(self, exe, *args):
        log = open(os.path.join(self.artifacts, "app.log"), "ab")
        p = subprocess.Popen([exe, *args], env=self.env, stdout=log, stderr=log)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(self.root, ignore_errors=True)


def tasks(db):
    con = sqlite3.connect(db, timeout=10)
    try:
        return con.execute("SELECT title, list FROM tasks WHERE deleted = 0").fetchall()
    finally:
        con.close()


def mcp(exe, db, *calls):
    lines = [json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
        "protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "e2e", "version": "1"}}})]
    for i, (name, arguments) in enumerate(calls, 1):
        lines.append(json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                 "params": {"name": name, "arguments": arguments}}))
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    r = subprocess.run([exe, "--mcp", "--db", db], input="\n".join(lines) + "\n", capture_output=True,
                       text=True, timeout=60, env=env)
    check(r.returncode == 0, "assistant server failed: " + r.stderr)
    return r.stdout


def wait_page(wd):
    wait_for(lambda: wd.run("return document.readyState === 'complete' && "
                            "document.getElementById('root').children.length > 0"), "the page", 30)


# --------------------------------------------------------------------------
# Cases

def case_start_and_close(exe, artifacts):
    """Development mode: the main window shows the page, the bridge answers,
    the view cannot be taken elsewhere, and closing the window quits."""
    env = Env(artifacts, development=True)
    wd = WebDriver(exe, env.env, artifacts)
    try:
        wd.switch_to_page("index.html")
        wait_page(wd)
        check(wd.run("return document.title") == "Orvane", "title")
        wait_for(lambda: wd.run("const p = document.querySelector('.inbox-count');"
                                "return p && p.textContent;") == "Inbox: 0", "the Inbox count")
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
        # Neither a script nor a link takes the view away from the page.
        wd.run("window.location.href = 'file:///etc/hostname';")
        time.sleep(0.5)
        check(wd.url().startswith("kivapp://app/index.html"), "navigation refused")
        check(wd.run("return document.querySelector('.brand').textContent") == "Orvane", "page kept")
        main = wait_for(lambda: windows("Orvane", visible=True), "the main window")
        wd.screenshot("main-window.png")
        pid = int(xdotool("getwindowpid", str(main[0])))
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
    """Control+Alt+Space → the capture window → typing → Enter: the task is in
    the Inbox of the database the assistant server reads, and the window hides."""
    env = Env(artifacts, development=True)
    wd = WebDriver(exe, env.env, artifacts)
    try:
        wd.switch_to_page("index.html")
        wait_page(wd)
        if wd.command("capture", {"title": ""}).get("error") == "Command capture not found":
            raise Skipped("this build has no capture command yet")
        wd.switch_to_page("#capture")
        wait_page(wd)
        check(windows("Capture", visible=True) == [], "capture window hidden at start")
        wait_for(lambda: windows("Capture"), "the capture window")
        xdotool("key", "--clearmodifiers", "ctrl+alt+space")
        cap = wait_for(lambda: windows("Capture", visible=True), "the capture window to show")
        wait_for(lambda: xdotool("getwindowfocus") == str(cap[0]), "the capture window's focus")
        wait_for(lambda: wd.run("return document.activeElement && document.activeElement.tagName") == "INPUT",
                 "the field's focus")
        xdotool("type", "--delay", "30", "Buy oat milk")
        wait_for(lambda: wd.run("return document.querySelector('input').value") == "Buy oat milk", "typed text")
        time.sleep(0.3)  # let the typed text paint
        wd.screenshot("capture-window.png")
        xdotool("key", "Return")
        wait_for(lambda: ("Buy oat milk", "inbox") in tasks(env.db), "the task in the Inbox")
        wait_for(lambda: windows("Capture", visible=True) == [], "the capture window to hide")
        check(wd.run("return document.querySelector('input').value") == "", "field emptied")
        out = mcp(exe, env.db, ("list_tasks", {"view": "inbox"}))
        check("Buy oat milk" in out, "the assistant server sees the task: " + out)
        wd.switch_to_page("index.html")
        wait_for(lambda: wd.run("const p = document.querySelector('.inbox-count');"
                                "return p && p.textContent;") == "Inbox: 1", "the main window to refresh")
        # Escape hides without saving.
        xdotool("key", "--clearmodifiers", "ctrl+alt+space")
        wait_for(lambda: windows("Capture", visible=True), "the capture window to show again")
        xdotool("type", "--delay", "30", "Not this")
        xdotool("key", "Escape")
        wait_for(lambda: windows("Capture", visible=True) == [], "Escape to hide it")
        check(len(tasks(env.db)) == 1, "nothing saved on Escape")
    finally:
        wd.close()
        env.close()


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
        time.sleep(0.5)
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
        time.sleep(0.3)
        check(first.poll() is None, "closing does not quit")
        check(os.path.exists(os.path.join(env.app_data, "tray-hint-shown")), "tray hint marker")
    finally:
        env.close()


def case_badge(exe, artifacts):
    """set_badge sends the launcher entry signal with the count."""
    env = Env(artifacts, development=True)
    monitor = subprocess.Popen(["dbus-monitor", "--session",
                                "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    wd = WebDriver(exe, env.env, artifacts)
    try:
        wd.switch_to_page("index.html")
        wait_page(wd)
        check(wd.command("set_badge", {"count": 120, "size": 16, "overlay": [], "corner": []}) == {"ok": None},
              "set_badge answers null")
        check(wd.command("set_badge", {"size": 16}).get("error", "").startswith("invalid args `count`"),
              "set_badge without a count")
    finally:
        wd.close()
        env.close()
        time.sleep(0.5)
        monitor.terminate()
    out = monitor.communicate(timeout=10)[0]
    check("member=Update" in out, "an Update signal: " + out[-500:])
    check("application://com.vexum.kiv.desktop" in out, "the app's launcher entry")
    check("int64 120" in out, "the count 120")
    check("int64 0" in out, "the main screen's Today count 0 first")


def case_reminder_notification(exe, artifacts):
    """A reminder that fell due while the app was closed becomes a
    notification on the first pass after start."""
    env = Env(artifacts, development=True)
    daemon = subprocess.Popen(["/usr/lib/notification-daemon/notification-daemon", "--replace"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    monitor = subprocess.Popen(["dbus-monitor", "--session",
                                "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        wait_for(lambda: owner("org.freedesktop.Notifications"), "the notification daemon", 20)
        os.makedirs(os.path.dirname(env.db))
        mcp(exe, env.db, ("overview", {}))  # creates the database
        now = time.time()
        iso = lambda t: time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(t))
        con = sqlite3.connect(env.db, timeout=10)
        con.execute("INSERT INTO tasks (id, title, list, status, reminder_at, created_at, deleted) "
                    "VALUES ('00000000-0000-4000-8000-000000000001', 'Water the plants', 'inbox', 'open', ?, ?, 0)",
                    (iso(now - 600), iso(now - 7200)))
        con.execute("INSERT INTO meta (key, value) VALUES ('remind_seen', ?) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value", (iso(now - 3600),))
        con.commit()
        con.close()
        env.start(exe)
        wait_for(lambda: windows("Orvane", visible=True), "the main window", 30)
        time.sleep(3)
    finally:
        env.close()
        monitor.terminate()
        daemon.terminate()
    out = monitor.communicate(timeout=10)[0]
    check('string "Water the plants"' in out, "a notification titled with the task: " + out[-800:])
    check('string "Orvane reminder"' in out, "its body")


CASES = {
    "start_and_close": case_start_and_close,
    "capture_hotkey": case_capture_hotkey,
    "single_instance": case_single_instance,
    "badge": case_badge,
    "reminder_notification": case_reminder_notification,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("case", choices=sorted(CASES))
    a = ap.parse_args()
    artifacts = os.path.join(a.artifacts, a.case)
    os.makedirs(artifacts, exist_ok=True)
    try:
        CASES[a.case](os.path.abspath(a.exe), artifacts)
    except Failure as f:
        print("FAILED %s: %s" % (a.case, f))
        return 1
    except Skipped as s:
        print("skipped %s: %s" % (a.case, s))
        return SKIP_CODE
    print("passed %s" % a.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
