#!/usr/bin/env python3
"""The main screen on a store of 10,000 tasks, 2,000 of them in Next
Actions, timed inside the real web view:

- first list paint after start: from the page's navigation start to the
  frame after the first Next Actions rows were committed (the page marks it
  "orvane-first-list"); one sample per page load;
- a tick to the re-rendered list: from the end of the 450 ms the row stays
  ticked on purpose (the list marks "orvane-complete-sent" when its timer
  fires and the completion goes out) to the list without that row; a timer
  that fires late on a busy machine is not counted as the list's time;
- a refresh after an outside change: from the "synced" event (as the
  outside-change watcher sends it) to the list showing the task that the
  assistant server added meanwhile (at the end of the list, which is
  scrolled to its end for these samples).

The list mounts only the rows near the visible part: it is read once by
scrolling to make sure it holds all 2,000 rows, and a tick sample counts only
when rows fill the view at the moment it is taken.
"""
import sys

from harness import (ROWS_FILL_VIEW, SCROLL_TO, App, Failure, args, cached_store, check, list_titles, mcp_batch,
                     summary, wait_for)

LOADS = 7
TICKS = 7
OUTSIDE = 7


def store_calls():
    counts = [("next", 2000), ("inbox", 2000), ("waiting", 2000), ("someday", 4000)]
    return [("add_task", {"title": "%s task %d" % (lst, i), "list": lst})
            for lst, n in counts for i in range(n)]


NEXT = '{"kind":"next"}'

# The mark of the page loaded after the reload (the old page carries a flag).
FIRST_LIST = ("if (window.__benchOld) return null;"
              "const e = performance.getEntriesByName('orvane-first-list');"
              "return e.length ? e[0].startTime : null;")

# Clicks the check of the first row and resolves with [the milliseconds from
# the completion sent until that row has left the list, whether rows filled
# the view then].
TICK = """
const done = arguments[arguments.length - 1];
const row = document.querySelector('.task-list [data-task]');
const id = row.dataset.task;
const t0 = performance.now();
const gone = () => !document.querySelector('[data-task="' + id + '"]');
const obs = new MutationObserver(() => {
  if (!gone()) return;
  obs.disconnect();
  const sent = performance.getEntriesByName('orvane-complete-sent').filter((e) => e.startTime > t0);
  done([sent.length ? performance.now() - sent[0].startTime : -1, %s]);
});
obs.observe(document.querySelector('.main'), {childList: true, subtree: true});
row.querySelector('.check').click();
""" % ROWS_FILL_VIEW


# Sends "synced" 1 as the watcher does and resolves with the milliseconds
# until a row titled arguments[0] is on screen.
OUTSIDE_CHANGE = """
const title = arguments[0];
const done = arguments[arguments.length - 1];
const shown = () => [...document.querySelectorAll('.task-title')].some(e => e.textContent === title);
if (shown()) { done(-1); return; }
const t0 = performance.now();
const obs = new MutationObserver(() => {
  if (shown()) { obs.disconnect(); done(performance.now() - t0); }
});
obs.observe(document.querySelector('.main'), {childList: true, subtree: true});
window.__orvaneEvent('synced', 1);
"""


def first_list(wd):
    try:
        return wd.run(FIRST_LIST)
    except Failure:  # the page is between two documents
        return None


def main():
    a = args()
    store = cached_store(a.exe, "10k", store_calls)
    app = App(a.exe, a.artifacts, store)
    wd = app.wd
    try:
        wd.run("localStorage.setItem('orvane.openAt', 'last'); localStorage.setItem('orvane.home', '0');"
               "localStorage.setItem('orvane.nav', arguments[0]);", NEXT)
        loads = []
        for _ in range(LOADS):
            wd.run("window.__benchOld = true; location.reload();")
            loads.append(wait_for(lambda: first_list(wd), "the first list", 60))
        wait_for(lambda: wd.try_run("return document.querySelectorAll('.task-list [data-task]').length > 0"),
                 "the rows of Next Actions", 60)
        titles = list_titles(wd)
        check(len(titles) == 2000, "%d rows in Next Actions, not 2000" % len(titles))

        ticks, unfilled = [], 0
        for _ in range(TICKS):
            ms, filled = wd.run_async(TICK)
            check(ms >= 0, "the list marked the completion sent")
            if filled:
                ticks.append(ms)
            else:
                unfilled += 1
        check(ticks, "no tick sample with rows filling the view")

        outside = []
        for i in range(OUTSIDE):
            title = "outside change %d" % i
            # The assistant server writes on the same file while the app runs;
            # a sample the watcher's own refresh beat is dropped.
            wd.run_async(SCROLL_TO, -1)
            mcp_batch(a.exe, app.env.db, [("add_task", {"title": title, "list": "next"})])
            ms = wd.run_async(OUTSIDE_CHANGE, title)
            if ms >= 0:
                outside.append(ms)
        check(outside, "no refresh measured before the watcher's own")
    finally:
        app.close()

    print("== page_main_bench (10,000 tasks, 2,000 in Next Actions)")
    summary("first list paint after start", loads, 500)
    summary("tick to re-rendered list (after its 450 ms)", ticks, 100)
    if unfilled:
        print("  (%d tick samples dropped: rows did not fill the view yet)" % unfilled)
    summary("refresh after an outside change", outside, 150)


if __name__ == "__main__":
    sys.exit(main())
