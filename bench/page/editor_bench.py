#!/usr/bin/env python3
"""Figures of the task editor inside the real web view:

  editor_open_ms   from a click on a task's title to the filled editor of a
                   task with 50 steps and 20 attachments (target <= 100 ms);
  attach_50mb_ms   from dropping a 50 MB file on the editor to its chip
                   (target <= 2000 ms);
  page_growth_mb   the web processes' peak resident memory during that
                   attach, above their resident memory once the dropped
                   file exists (target < 200 MB); also shown above their
                   memory before the file was made.

Run: xvfb-run -a dbus-run-session -- bench/page/editor_bench.py --exe ORVANE
(ORVANE: a build of the executable, such as build/release/orvane).
"""
import os
import statistics
import threading
import time

from harness import args
from kiv_e2e import Env, WebDriver, check, show_list, wait_for, wait_page

STEPS = 50
FILES = 20
OPENS = 15
SETTLE_S = 0.5
BIG = 50 * 1024 * 1024

# Clicks the title of the task's row and resolves with the milliseconds
# until the editor shows every step and every file.
OPEN = """
const [task, steps, files] = arguments;
const done = arguments[arguments.length - 1];
const t0 = performance.now();
document.querySelector(`[data-task="${task}"] .task-title`).click();
const filled = () => document.querySelectorAll('.detail .step[data-step]').length === steps
  && document.querySelectorAll('.detail .files-inline .file-chip').length === files;
const poll = () => (filled() ? done(performance.now() - t0) : requestAnimationFrame(poll));
poll();
"""

CLOSE = """
const done = arguments[arguments.length - 1];
document.querySelector('.detail .x[title="Close (Esc)"]').click();
const poll = () => (document.querySelector('.detail') ? requestAnimationFrame(poll) : done(true));
poll();
"""

MAKE_BIG = """
const bytes = new Uint8Array(arguments[0]);
for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i & 255;
window.__big = new DataTransfer();
window.__big.items.add(new File([bytes], 'big.bin'));
return true;
"""

# Drops the file and resolves with the milliseconds until its chip shows.
DROP = """
const done = arguments[arguments.length - 1];
const box = document.querySelector('.detail');
const t0 = performance.now();
box.dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: window.__big}));
window.__big = null;
const shown = () => [...document.querySelectorAll('.files-inline .file-chip')].some(c => c.textContent.includes('big.bin'));
const poll = () => (shown() ? done(performance.now() - t0) : requestAnimationFrame(poll));
poll();
"""


def children(pid):
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(name))
        except OSError:
            pass
    return out


def web_processes(driver_pid):
    found = []
    todo = children(driver_pid)
    while todo:
        pid = todo.pop()
        todo.extend(children(pid))
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().startswith("WebKitWebProces"):
                    found.append(pid)
        except OSError:
            pass
    return found


def rss_mb(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024.0


def main():
    a = args()
    env = Env(a.artifacts, development=True)
    wd = WebDriver(a.exe, env.env, a.artifacts)
    try:
        wd.switch_to_page("index.html")
        wait_page(wd)
        task = wd.command("capture", {"title": "Heavy task", "placement": {"list": "next"}})["ok"]
        for i in range(STEPS):
            check("ok" in wd.command("add_step", {"taskId": task, "title": "Step %d" % (i + 1)}), "add_step")
        for i in range(FILES):
            check("ok" in wd.command("add_attachment_bytes",
                                     {"taskId": task, "name": "file-%02d.pdf" % i, "bytes": [i] * 2000}),
                  "add_attachment_bytes")
        show_list(wd, '{"kind":"next"}', "Next Actions")
        wait_for(lambda: wd.run("return !!document.querySelector('[data-task=\"%s\"]')" % task), "the row")

        times = []
        for _ in range(OPENS):
            # Closing the editor refreshes the list; let that settle so the
            # task's read does not queue behind it.
            time.sleep(SETTLE_S)
            times.append(wd.run_async(OPEN, task, STEPS, FILES))
            wd.run_async(CLOSE)
            wait_for(lambda: wd.run("return !!document.querySelector('[data-task=\"%s\"] .task-title')" % task),
                     "the row back")
        times.sort()
        print("editor_open_ms median=%.1f p90=%.1f max=%.1f (50 steps, 20 files, %d opens)"
              % (statistics.median(times), times[int(len(times) * 0.9) - 1], times[-1], OPENS))

        wd.run_async(OPEN, task, STEPS, FILES)
        web = web_processes(wd.proc.pid)
        check(web, "the web processes")
        empty = rss_mb(web)
        wd.run(MAKE_BIG, BIG)
        before = rss_mb(web)
        peak = [before]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak.append(rss_mb(web))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            took = wd.run_async(DROP)
        finally:
            stop.set()
            sampler.join()
        print("attach_50mb_ms %.0f" % took)
        print("page_growth_mb %.0f (web processes %.0f MB without the file, %.0f MB with it, %.0f MB at the peak)"
              % (max(peak) - before, empty, before, max(peak)))
    finally:
        wd.close()
        env.close()


if __name__ == "__main__":
    main()
