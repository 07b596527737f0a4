#!/usr/bin/env python3
"""Support of the end-to-end tests: the real executable on an X server with
a D-Bus session, driven as a person would (xdotool for keys and window
closes) and, in development mode with the test switch, through WebDriver
(WebKitWebDriver) on the real web views.

Every wait has a time limit; every WebDriver call has a client-side timeout;
every child process is stopped at the end, and CTest runs each case under
kiv_test_guard, which ends whatever a case left, also when the case is
killed. With KIV_TEST_PORTAL naming the
stand-in settings portal (kiv_test_portal), every case runs with it as the
desktop's portal.
"""
import argparse
import base64
import ctypes
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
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


def stop(proc):
    """Ends the child process proc (SIGTERM, then SIGKILL after 10 s) and
    waits for it."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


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


def xlib():
    """libX11 with the signatures of the few calls the cases make."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XGetSelectionOwner.restype = ctypes.c_ulong
    x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


def request_close(window):
    """What a window manager does when the user clicks the close button:
    a WM_DELETE_WINDOW client message to the window."""
    x = xlib()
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


class WindowManager:
    """openbox on the case's X server, managing the windows as a desktop's
    window manager does (Alt+F4 closes the focused window, Alt+Tab moves the
    focus, a minimised window is unmapped). It manages the screen once the
    constructor returns; close() ends it."""

    def __init__(self, env, artifacts):
        check(shutil.which("openbox"), "openbox is not installed (scripts/install-deps installs it)")
        self.x = xlib()
        self.proc = None
        self.log = open(os.path.join(artifacts, "openbox.log"), "ab")
        # A connection held while openbox runs: an X server whose last
        # client has left resets itself, and while it does it refuses new
        # connections, openbox's among them.
        self.dpy = wait_for(lambda: self.x.XOpenDisplay(None), "the X server to take a connection", 10)
        try:
            check(not self.manages(), "another window manager manages the screen")
            self.proc = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=self.log,
                                         stderr=self.log)
            wait_for(lambda: self.proc.poll() is not None or self.manages(), "openbox to manage the screen", 20)
            check(self.proc.poll() is None, "openbox ended at its start")
        except BaseException:
            self.close()
            raise

    def manages(self):
        """Whether a window manager manages screen 0: it owns the selection
        WM_S0 while it runs (the root window's properties may be left from
        an earlier one)."""
        return self.x.XGetSelectionOwner(self.dpy, self.x.XInternAtom(self.dpy, b"WM_S0", 0)) != 0

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.log.close()
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None


def children(pid):
    """The ids of the processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The fields after the command name, which may hold anything: state, parent.
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry))
    return found


def running(pid):
    """Whether the process pid runs (neither gone nor a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def end_process(pid):
    """Waits a moment for the process pid to end, then stops it: SIGTERM,
    and SIGKILL when that is not enough."""
    for sig in (None, signal.SIGTERM, signal.SIGKILL):
        if sig:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                return
        try:
            wait_for(lambda: not running(pid), "process %d to end" % pid, 10)
            return
        except Failure:
            continue
    raise Failure("process %d does not end" % pid)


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
        self.apps = children(self.proc.pid)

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
        except TimeoutError:
            raise Failure("no answer to WebDriver %s %s within %s s" % (method, path, timeout))

    def s(self, method, path, body=None, timeout=30):
        return self.call(method, "/session/%s%s" % (self.sid, path), body, timeout)

    def run(self, script, *args):
        answer = self.s("POST", "/execute/sync", {"script": script, "args": list(args)})
        check(not (isinstance(answer.get("value"), dict) and "error" in answer["value"]),
              "script failed: %s" % answer)
        return answer["value"]

    def try_run(self, script, *args):
        """Like run, but None when the script could not run, as while the
        page is being replaced by a reload."""
        answer = self.s("POST", "/execute/sync", {"script": script, "args": list(args)})
        value = answer.get("value")
        return None if isinstance(value, dict) and "error" in value else value

    def run_async(self, script, *args, timeout=30):
        answer = self.s("POST", "/execute/async", {"script": script, "args": list(args)}, timeout)
        check(not (isinstance(answer.get("value"), dict) and "error" in answer["value"]
                   and "stacktrace" in answer["value"]), "script failed: %s" % answer)
        return answer["value"]

    def command(self, cmd, args=None, timeout=30):
        """Calls a native command through the page's own bridge; the answer
        as the bridge gives it ({"ok": value} or {"error": text}). Fails when
        no answer has come within `timeout` seconds."""
        return self.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.orvane.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(r => done(JSON.parse(r)), e => done({rejected: String(e)}));", cmd, args or {},
            timeout=timeout)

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
        # The snapshot is of what was last painted: let two frames pass so
        # it shows the state the case has just checked, not an older one.
        self.run_async("const done = arguments[arguments.length - 1];"
                       "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        answer = self.s("GET", "/screenshot")
        if isinstance(answer.get("value"), str):
            with open(os.path.join(self.artifacts, name), "wb") as f:
                f.write(base64.b64decode(answer["value"]))

    def close(self):
        try:
            self.call("DELETE", "/session/%s" % self.sid, timeout=10)
        except Exception:
            pass
        stop(self.proc)
        # The app goes with its session, unless the session's end did not
        # come to pass; it must not live on into what the case does next
        # (it would keep the hotkey, for one).
        for pid in self.apps:
            end_process(pid)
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
        self.env["UBSAN_OPTIONS"] = "print_stacktrace=1:suppressions=" + os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "ubsan.supp")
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
            stop(p)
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


def app_answers(name="com.vexum.kiv"):
    """True when the running app answers a D-Bus call that its main loop
    handles (GApplication's action list): the loop runs, and everything it
    was doing before the call (its start, a close request) is done."""
    path = "/" + name.replace(".", "/")
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                        "--dest=" + name, path, "org.gtk.Actions.List"],
                       capture_output=True, text=True, timeout=10)
    return r.returncode == 0


class OutputReader:
    """A child process whose standard output a thread reads line by line; the
    reader is ready once the line `ready` has come. With `feed`, the process
    reads what `send` writes on its standard input."""

    def __init__(self, args, ready, what, feed=False):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE if feed else None, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self._lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.wait_text(ready, what)

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self._lines.append(line)

    def lines(self):
        with self._lock:
            return list(self._lines)

    def text(self):
        return "".join(self.lines())

    def wait_text(self, needle, what, timeout=20.0):
        wait_for(lambda: needle in self.text(), what, timeout)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        stop(self.proc)


class BusMonitor(OutputReader):
    """dbus-monitor on the session bus for `rule`; it listens once the
    constructor returns."""

    def __init__(self, rule):
        # The monitor's own NameLost signal ends its start.
        super().__init__(["dbus-monitor", "--session", rule], "member=NameLost", "dbus-monitor to listen")


# --------------------------------------------------------------------------
# The desktop's colour scheme: the settings portal that the app follows

class DesktopPortal(OutputReader):
    """kiv_test_portal: the desktop's settings portal on the session bus, with
    no preference at first. While it owns the portal's name, a portal
    installed on the machine is never started, so the app follows the
    colour scheme that the case sets, on every machine."""

    VALUES = {"none": 0, "dark": 1, "light": 2}

    def __init__(self, exe):
        super().__init__([exe], "ready", "the stand-in portal to own its name", feed=True)

    def set_color_scheme(self, scheme):
        """Makes the desktop prefer `scheme` ("dark", "light" or "none"); the
        change signal has left once this returns."""
        line = "changed color-scheme %d\n" % self.VALUES[scheme]
        before = self.text().count(line)
        self.send("color-scheme %d" % self.VALUES[scheme])
        wait_for(lambda: self.text().count(line) > before, "the portal to change to " + scheme, 10)

    def reads(self):
        """The app's reads of the colour scheme so far."""
        return [line for line in self.lines() if line.startswith("call Read ")]


_PORTAL = None


def desktop_portal():
    """The stand-in portal of this case; the case is skipped when it was not
    built."""
    if _PORTAL is None:
        raise Skipped("kiv_test_portal is not built")
    return _PORTAL


def wait_painted(wd):
    """Waits until the page has painted two more frames (what it shows now
    is on screen)."""
    wd.run_async("const done = arguments[arguments.length - 1];"
                 "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")


# The page has loaded and drawn its first screen.
PAGE_READY = "document.readyState === 'complete' && document.getElementById('root').children.length > 0"


def wait_page(wd):
    wait_for(lambda: wd.try_run("return " + PAGE_READY), "the page", 30)


def reload_page(wd, before="", *args):
    """Runs the script `before` (with args), reloads the page and waits for
    the new document: the old one is marked first, so a wait cannot pass on
    the page that is going away."""
    wd.run("window.__kivOldPage = true;" + before + ";location.reload();", *args)
    wait_for(lambda: wd.try_run("return !window.__kivOldPage && " + PAGE_READY), "the reloaded page", 30)


def show_list(wd, nav='{"kind":"inbox"}', title="Inbox"):
    """Makes the main page open on a list screen (not Home) at the view nav
    (JSON), reloads it and waits for the view's title, which shows once the
    first sidebar answer has arrived."""
    reload_page(wd, "localStorage.setItem('orvane.openAt', 'last'); localStorage.setItem('orvane.home', '0');"
                "localStorage.setItem('orvane.nav', arguments[0])", nav)
    wait_for(lambda: wd.run("const t = document.querySelector('.view-title');"
                            "return t && t.textContent;") == title, "the list screen of " + title)


# --------------------------------------------------------------------------
# The main window's page: elements found by CSS selector, clicked and typed
# into with real WebDriver input, as a person would

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
CTRL = "\ue009"
SHIFT = "\ue008"
ENTER = "\ue007"


def start_main(exe, artifacts):
    """The app in development mode with the test switch, on its main page."""
    env = Env(artifacts, development=True)
    wd = WebDriver(exe, env.env, artifacts)
    wd.switch_to_page("index.html")
    wait_page(wd)
    return env, wd


def find(wd, css):
    """The first element matching css, waited for."""
    def look():
        answer = wd.s("POST", "/element", {"using": "css selector", "value": css}, timeout=10)
        value = answer.get("value")
        return value.get(ELEMENT) if isinstance(value, dict) else None
    return wait_for(look, "an element " + css, 15)


# Where a real click on the element lands: scrolled into view, the centre
# of its box, and what the page has on top there (the element itself or
# something inside it, or the element that would take the click instead).
AIM = """
const e = arguments[0];
e.scrollIntoView({block: 'nearest', inline: 'nearest'});
const r = e.getBoundingClientRect();
const x = Math.floor(r.left + r.width / 2), y = Math.floor(r.top + r.height / 2);
const top = r.width > 0 && r.height > 0 ? document.elementFromPoint(x, y) : null;
const name = (n) => n ? n.tagName.toLowerCase() + (typeof n.className === 'string' && n.className.trim()
  ? '.' + n.className.trim().split(/\\s+/).join('.') : '') : 'nothing';
return {x, y, hit: !!top && (top === e || e.contains(top)), top: name(top), size: [r.width, r.height]};
"""


def aim(wd, element):
    """The viewport point at the centre of element (a WebDriver reference),
    failing when anything else lies on top of it there."""
    spot = wd.run(AIM, {ELEMENT: element})
    check(spot["hit"], "%s lies on top at the centre (%d, %d) of the element to click (size %s)"
          % (spot["top"], spot["x"], spot["y"], spot["size"]))
    return spot["x"], spot["y"]


def pointer(wd, x, y, *steps):
    """Moves the mouse to the viewport point (x, y), then performs steps
    (pointerDown / pointerUp actions) there."""
    moves = [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": x, "y": y}, *steps]
    answer = wd.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse",
                                                    "parameters": {"pointerType": "mouse"},
                                                    "actions": moves}]}, timeout=10)
    check(answer.get("value") is None, "pointer actions at (%d, %d): %s" % (x, y, answer))
    wd.s("DELETE", "/actions", timeout=10)


def click(wd, css):
    """A real left click, with the mouse, at the centre of the first element
    that matches css; fails when something else lies on top of it there."""
    x, y = aim(wd, find(wd, css))
    pointer(wd, x, y, {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0})


def x_tap(wd, css):
    """A press and a release of the left button sent by the X server at the
    centre of the first element matching css, with nothing between them, as
    a touchpad's tap sends them. Unlike the web view's own pointer actions
    these meet whatever the window has there, its scroll bars included. The
    page's viewport is the main window's area."""
    x, y = aim(wd, find(wd, css))
    window = main_window(wd)
    xdotool("mousemove", "--window", str(window), str(x), str(y), "mousedown", "1", "mouseup", "1",
            check_rc=True)


def main_window(wd):
    """The X window of the main window's page: the visible window named
    "Orvane" as large as the page's viewport."""
    size = wd.run("return innerWidth + 'x' + innerHeight;")
    found = {w: xdotool("getwindowgeometry", str(w)) for w in windows("Orvane", visible=True)}
    main = [w for w, geometry in found.items() if "Geometry: " + size in geometry]
    check(len(main) == 1, "one main window of %s: %s" % (size, found))
    return main[0]


def hover(wd, css):
    """Moves the mouse over the centre of the first element matching css."""
    x, y = aim(wd, find(wd, css))
    pointer(wd, x, y)


def click_text(wd, css, text, part=False):
    """A real click on the element matching css whose text is exactly text
    (with part, whose text holds text)."""
    mark = wait_for(lambda: wd.run(
        "const e = [...document.querySelectorAll(arguments[0])].find(x => arguments[2]"
        " ? x.textContent.includes(arguments[1]) : x.textContent.trim() === arguments[1]);"
        "if (!e) return null; const m = String(Date.now()) + String(Math.random()).slice(2);"
        "e.setAttribute('data-e2e', m); return m;", css, text, part), "%s %r" % (css, text))
    click(wd, '[data-e2e="%s"]' % mark)


def choose_option(wd, select_css, value):
    """Chooses the option with value in the select matching select_css, as
    WebDriver chooses options (the native list of a select is a menu of the
    desktop, outside the page); the select must be clickable."""
    select = find(wd, select_css)
    aim(wd, select)
    option = find(wd, '%s option[value="%s"]' % (select_css, value))
    answer = wd.s("POST", "/element/%s/click" % option, {}, timeout=10)
    check(answer.get("value") is None, "choosing %s in %s: %s" % (value, select_css, answer))


def type_into(wd, css, text):
    """Types text (WebDriver key codes allowed) into the element matching css."""
    answer = wd.s("POST", "/element/%s/value" % find(wd, css), {"text": text}, timeout=10)
    check(answer.get("value") is None, "typing into %s: %s" % (css, answer))


def keys(wd, *chord):
    """Presses the keys of chord together (WebDriver key codes for Control)
    on the focused element, then releases them."""
    down = [{"type": "keyDown", "value": k} for k in chord]
    up = [{"type": "keyUp", "value": k} for k in reversed(chord)]
    wd.s("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": down + up}]}, timeout=10)
    wd.s("DELETE", "/actions", timeout=10)


def text_of(wd, css):
    """The text of the first element matching css, or None."""
    return wd.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)


def toast_text(wd):
    return text_of(wd, ".toast .toast-text")


def task_titles(wd):
    """The titles of the task rows on screen, top to bottom."""
    return wd.run("return [...document.querySelectorAll('.task .task-title')].map(e => e.textContent);")


# --------------------------------------------------------------------------
# Layout: text that does not fit its box

# The controls and rows whose text must fit: each one shown (with a box)
# whose content is wider than its box. A select is measured by the text of
# its chosen option, an empty field by its placeholder (in the
# placeholder's own font), against the room inside their padding.
LAYOUT_FAULTS = """
const ROWS = 'button, label, .chip, .seg, .text-size, .menu-info, .menu-item, .title-row, .head-right, '
  + '.side-group-head, .brand-row, .side-item, .home-head, .home-card, .project-head-row, .project-row, '
  + '.quickbar, .group-head, .task, .sched-cal-head, .settings-menu, .menu, .popover, .icon-menu, '
  + '.icon-grid, .dialog, .dialog-body, .dialog-buttons, .import-row, .side, .main, .quick-capture, '
  + '.toast, .sync-panel, .title-edit textarea';
const pen = document.createElement('canvas').getContext('2d');
const widthOf = (text, st) => {
  pen.font = [st.fontStyle, st.fontWeight, st.fontSize, st.fontFamily].join(' ');
  return pen.measureText(text).width;
};
const room = (e, st) => e.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);
const shown = (e, st) => {
  const r = e.getBoundingClientRect();
  return r.width >= 1 && r.height >= 1 && st.visibility !== 'hidden' && st.display !== 'inline';
};
const name = (e) => e.tagName.toLowerCase()
  + (typeof e.className === 'string' && e.className.trim() ? '.' + e.className.trim().split(/\\s+/).join('.') : '')
  + ' ' + JSON.stringify((e.value || e.placeholder || e.textContent || '').trim().slice(0, 48));
// The placeholder's font: the input's, with the size of the sheet's last
// ::placeholder rule that matches the input (the web view does not give a
// computed style for it), resolved where the input is.
const placeholderFont = (e, st) => {
  let size = null;
  for (const sheet of document.styleSheets) {
    for (const rule of sheet.cssRules) {
      for (const sel of (rule.selectorText || '').split(',')) {
        const base = sel.trim().replace(/::placeholder$/, '');
        if (base !== sel.trim() && rule.style.fontSize && e.matches(base)) size = rule.style.fontSize;
      }
    }
  }
  if (!size) return st;
  const probe = document.createElement('span');
  probe.style.fontSize = size;
  e.parentElement.append(probe);
  const fontSize = getComputedStyle(probe).fontSize;
  probe.remove();
  return {fontStyle: st.fontStyle, fontWeight: st.fontWeight, fontFamily: st.fontFamily, fontSize};
};
const faults = [];
// Not counted: text cut short on purpose with an ellipsis (its whole text
// is in its title), and a row's width taken by a menu or popover open over
// it.
const OVER = '.popover, .menu, .sort-menu, .icon-menu, .settings-menu, .sync-panel';
for (const e of document.querySelectorAll(ROWS)) {
  const st = getComputedStyle(e);
  if (st.textOverflow === 'ellipsis' || (!e.matches(OVER) && e.querySelector(OVER))) continue;
  if (shown(e, st) && e.scrollWidth > e.clientWidth + 1)
    faults.push(name(e) + ': ' + e.scrollWidth + ' px of content in ' + e.clientWidth + ' px');
}
for (const e of document.querySelectorAll('select')) {
  const st = getComputedStyle(e);
  const text = e.selectedOptions.length ? e.selectedOptions[0].textContent : '';
  const need = widthOf(text, st);
  if (shown(e, st) && need > room(e, st) + 1)
    faults.push(name(e) + ': its choice needs ' + Math.ceil(need) + ' px, has ' + room(e, st));
}
for (const e of document.querySelectorAll('input:not([type]), input[type=text], input[type=search], textarea')) {
  const st = getComputedStyle(e);
  if (!shown(e, st) || e.closest('.title-edit')) continue;
  if (e.value === '' && e.placeholder) {
    const need = widthOf(e.placeholder, placeholderFont(e, st));
    if (e.tagName === 'INPUT' && need > room(e, st) + 1)
      faults.push(name(e) + ': its placeholder needs ' + Math.ceil(need) + ' px, has ' + room(e, st));
  } else if (e.tagName === 'INPUT' && e.scrollWidth > e.clientWidth + 1) {
    faults.push(name(e) + ': ' + e.scrollWidth + ' px of text in ' + e.clientWidth + ' px');
  }
}
// A pane that scrolls keeps its scroll bar beside its content: a bar laid
// over the content takes the presses meant for the controls at its edge.
for (const e of document.querySelectorAll('*')) {
  const st = getComputedStyle(e);
  if (!['auto', 'scroll'].includes(st.overflowY) || e.scrollHeight <= e.clientHeight + 1 || !shown(e, st)) continue;
  const bar = e.offsetWidth - e.clientWidth - parseFloat(st.borderLeftWidth) - parseFloat(st.borderRightWidth);
  if (bar < 1) faults.push(name(e).slice(0, 60) + ': its scroll bar lies over its content');
}
return faults;
"""


def layout_faults(wd, where):
    """The shown controls whose text does not fit their box, and the panes
    that scroll under a scroll bar laid over their content, each as a line
    that names where."""
    return ["%s: %s" % (where, f) for f in wd.run(LAYOUT_FAULTS)]


def check_layout(wd, where):
    """Fails, naming every one, when some shown control's text does not fit
    its box."""
    faults = layout_faults(wd, where)
    check(not faults, "text that does not fit its box:\n  " + "\n  ".join(faults))


# --------------------------------------------------------------------------
# Cases


# --------------------------------------------------------------------------
# Running the cases of one file

def run_cases(namespace):
    """The command line of a case file: --exe ORVANE --artifacts DIR CASE,
    where CASE names a function case_CASE of `namespace` (the file's
    globals()), as CMake registers them. Exit status 0 passed, 1 failed,
    77 skipped."""
    cases = {name[len("case_"):]: fn for name, fn in namespace.items() if name.startswith("case_")}
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("case", choices=sorted(cases))
    a = ap.parse_args()
    artifacts = os.path.join(a.artifacts, a.case)
    os.makedirs(artifacts, exist_ok=True)
    global _PORTAL
    try:
        # Every case runs with the stand-in portal, owned before the app
        # starts, so that what the app shows never depends on the desktop
        # packages of the machine.
        portal = os.environ.get("KIV_TEST_PORTAL")
        if portal and os.path.exists(portal):
            _PORTAL = DesktopPortal(portal)
        cases[a.case](os.path.abspath(a.exe), artifacts)
    except Failure as f:
        print("FAILED %s: %s" % (a.case, f))
        return 1
    except Skipped as s:
        print("skipped %s: %s" % (a.case, s))
        return SKIP_CODE
    finally:
        if _PORTAL:
            _PORTAL.close()
    print("passed %s" % a.case)
    return 0
