"""Support for the page benchmarks: the real app in development mode under
WebKitWebDriver (the end-to-end tests' client), a store filled through the
assistant server, and timing taken inside the page.

A benchmark file bench/page/NAME_bench.py runs as
    xvfb-run -a dbus-run-session -- python3 NAME_bench.py --exe ORVANE
and prints its figures; bench/run runs every one of them.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

from kiv_e2e import Env, Failure, WebDriver, check, reload_page, wait_for, wait_page  # noqa: E402,F401


def args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--artifacts", default=os.path.join(tempfile.gettempdir(), "orvane-page-bench"))
    a = ap.parse_args()
    os.makedirs(a.artifacts, exist_ok=True)
    a.exe = os.path.abspath(a.exe)
    return a


def mcp_batch(exe, db, calls):
    """Runs tools/call for every (name, arguments) in one assistant-server
    process on db; fails on any error reply."""
    lines = [json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
        "protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})]
    for i, (name, arguments) in enumerate(calls, 1):
        lines.append(json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                 "params": {"name": name, "arguments": arguments}}))
    r = subprocess.run([exe, "--mcp", "--db", db], input="\n".join(lines) + "\n", capture_output=True,
                       text=True, timeout=1800, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    check(r.returncode == 0, "assistant server failed: " + r.stderr[-400:])
    errors = [l for l in r.stdout.splitlines() if '"isError":true' in l or '"error"' in l]
    check(not errors, "tool errors: %s" % errors[:3])


def cached_store(exe, name, calls):
    """A store made once by calls and kept under the temp folder by name;
    returns a fresh copy's path for one run."""
    cache = os.path.join(tempfile.gettempdir(), "orvane-page-bench-%s.db" % name)
    if not os.path.exists(cache):
        part = cache + ".partial"
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(part + suffix):
                os.remove(part + suffix)
        mcp_batch(exe, part, calls())
        subprocess.run(["sqlite3", part, "PRAGMA wal_checkpoint(TRUNCATE);"], check=False,
                       capture_output=True)
        os.replace(part, cache)
    return cache


class App:
    """The app on a copy of a store, with a WebDriver session on its main page."""

    def __init__(self, exe, artifacts, store):
        self.env = Env(artifacts, development=True)
        os.makedirs(os.path.dirname(self.env.db), exist_ok=True)
        shutil.copy(store, self.env.db)
        self.wd = WebDriver(exe, self.env.env, artifacts)
        self.wd.switch_to_page("index.html")
        wait_page(self.wd)

    def close(self):
        self.wd.close()
        self.env.close()


# True when no left-out stretch of a long task list (class "rows-gap": a long
# list mounts only the rows near the visible part) shows in the main area:
# everything the user sees of the list is rows.
def no_gap_shows(scroller, gaps):
    """A script expression: no element matching gaps (the room of rows left
    out of a windowed list) shows in the view of the scroller."""
    return """(() => {
  const view = document.querySelector('%s').getBoundingClientRect();
  return ![...document.querySelectorAll('%s')].some((g) => {
    const r = g.getBoundingClientRect();
    return r.height > 0 && r.bottom > view.top && r.top < view.bottom;
  });
})()""" % (scroller, gaps)


ROWS_FILL_VIEW = no_gap_shows(".main", ".task-list .rows-gap")

# Scrolls the main area to arguments[0] (from the top; -1 for the end) and
# resolves, once rows fill the view, with [[id, title] of every mounted row
# in order, whether the end of the area shows].
SCROLL_TO = """
const done = arguments[arguments.length - 1];
const main = document.querySelector('.main');
main.scrollTop = arguments[0] < 0 ? main.scrollHeight : arguments[0];
const report = () => done([[...document.querySelectorAll('.task-list [data-task]')].map((w) =>
  [w.dataset.task, w.querySelector('.task-title')?.textContent ?? '']),
  main.scrollTop + main.clientHeight >= main.scrollHeight - 1]);
const look = (n) => (%s || n > 600 ? setTimeout(report, 0) : requestAnimationFrame(() => look(n + 1)));
requestAnimationFrame(() => look(0));
""" % ROWS_FILL_VIEW


def list_titles(wd):
    """Every task title of the list in order, read by scrolling the main area
    from top to bottom a view at a time; leaves it scrolled to the top."""
    height = wd.run("return document.querySelector('.main').clientHeight;")
    seen, titles, y = set(), [], 0
    while True:
        rows, at_end = wd.run_async(SCROLL_TO, y)
        for id_, title in rows:
            if id_ not in seen:
                seen.add(id_)
                titles.append(title)
        if at_end:
            break
        y += height
    wd.run_async(SCROLL_TO, 0)
    return titles


def summary(name, samples, target_ms):
    samples = sorted(samples)
    med = statistics.median(samples)
    verdict = "ok" if med <= target_ms else "OVER"
    print("%-44s median %7.1f ms  min %7.1f  max %7.1f  (n=%d, target <= %d ms: %s)"
          % (name, med, samples[0], samples[-1], len(samples), target_ms, verdict))
    return med
