#!/usr/bin/env python3
"""List sorting and the sidebar, timed inside the real web view:

- a sort change of a 2,000-task list (Starred, which keeps dated tasks):
  from the click on a choice of the sort
  menu until React has committed the new order, the browser has laid it out
  and the page's event loop has moved on to its next task; the list mounts
  only the rows near the visible part, so a sample counts only when at that
  moment rows fill the whole view (no left-out stretch shows; dropped ones
  are reported), and the list is read once by scrolling to make sure it
  holds all 2,000 rows;
- the sidebar with 300 projects, 50 areas and 50 contexts: unfolding its
  three groups at once, and re-rendering the sidebar when the projects sort
  changes (its own input), timed the same way until the page shows the
  change with items filling the sidebar's view (a long sidebar mounts only
  the items near its visible part; no left-out stretch may show); the
  sidebar is then read once by scrolling to make sure it holds every item.
"""
import sys

from harness import (ROWS_FILL_VIEW, App, args, cached_store, check, list_titles, no_gap_shows, reload_page, summary,
                     wait_for)

RUNS = 9
ROWS = 2000

# Runs the action, then resolves with the milliseconds until the next task
# of the page's event loop after a forced layout (React commits in a
# microtask after the event that changed its state). The page's content
# policy allows no eval, so the action is written into the script itself.
TIMED = """
const done = arguments[arguments.length - 1];
const channel = new MessageChannel();
const t0 = performance.now();
channel.port1.onmessage = () => {
  void document.body.offsetHeight;
  done(performance.now() - t0);
};
%s
Promise.resolve().then(() => channel.port2.postMessage(0));
"""


def timed(wd, action):
    return wd.run_async(TIMED % action)


# The same clock, stopped at the first task of the page's event loop in which
# the condition holds (then after a forced layout): an update that React
# renders in a scheduler task of its own can come after the next task, and
# the clock must not stop before it. Resolves -1 if it never holds.
TIMED_UNTIL = """
const done = arguments[arguments.length - 1];
const ready = () => { %s };
const channel = new MessageChannel();
const t0 = performance.now();
channel.port1.onmessage = () => {
  if (!ready()) {
    if (performance.now() - t0 < 5000) channel.port2.postMessage(0);
    else done(-1);
    return;
  }
  void document.body.offsetHeight;
  done(performance.now() - t0);
};
%s
Promise.resolve().then(() => channel.port2.postMessage(0));
"""


def timed_until(wd, action, condition):
    ms = wd.run_async(TIMED_UNTIL % (condition, action))
    check(ms >= 0, "the page never showed the change")
    return ms


# TIMED for a sort change; resolves with [ms, whether rows filled the view
# at that moment, the first ten titles].
TIMED_SORT = TIMED.replace("done(performance.now() - t0);", """const ms = performance.now() - t0;
  done([ms, %s, [...document.querySelectorAll('.task-list .task-title')].slice(0, 10).map((e) => e.textContent)]);
""" % ROWS_FILL_VIEW)

SORT_CHOICES = ["Due date", "A to Z", "Date created"]


def list_store():
    # one in three without a due date, the others spread over a year
    return [("add_task", {"title": "Task %04d" % i, "list": "next", "starred": True,
                          **({"due": "2031-%02d-%02d" % (1 + i % 12, 1 + i % 28)} if i % 3 else {})})
            for i in range(ROWS)]


def sidebar_store():
    return ([("create_project", {"title": "Project %03d" % i}) for i in range(300)]
            + [("create_area", {"name": "Area %02d" % i}) for i in range(50)]
            + [("create_context", {"name": "@place%02d" % i}) for i in range(50)])


def open_view(wd, nav, ready, what):
    reload_page(wd, "localStorage.setItem('orvane.openAt', 'last'); localStorage.setItem('orvane.home', '0');"
                "localStorage.removeItem('orvane.sort.starred'); localStorage.removeItem('orvane.sort.projects');"
                "localStorage.setItem('orvane.nav', arguments[0])", nav)
    wait_for(lambda: wd.try_run(ready), what, 120)


def bench_sort(a):
    app = App(a.exe, a.artifacts, cached_store(a.exe, "starred2000", list_store))
    wd = app.wd
    try:
        open_view(wd, '{"kind":"starred"}', "return document.querySelectorAll('.task-list .task').length > 0;",
                  "the first rows")
        titles = list_titles(wd)
        check(len(titles) == ROWS and len(set(titles)) == ROWS, "%d rows in the list, not %d" % (len(titles), ROWS))
        times, unfilled = [], 0
        for i in range(RUNS):
            wd.run("document.querySelector('.sort-btn').click();")
            wait_for(lambda: wd.run("return !!document.querySelector('.sort-menu');"), "the sort menu", 5)
            label = SORT_CHOICES[i % len(SORT_CHOICES)]
            ms, filled, first = wd.run_async(TIMED_SORT % (
                "[...document.querySelectorAll('.sort-menu button')]"
                ".find(b => b.textContent.replace('✓ ', '') === %r).click();" % label))
            if label == "A to Z":
                check(first == ["Task %04d" % i for i in range(10)], "A to Z starts with Task 0000: %s" % first)
            if filled:
                times.append(ms)
            else:
                unfilled += 1
            check(wd.run("return document.querySelector('.sort-btn').textContent") == "Sort: %s ▾" % label,
                  "sorted by " + label)
        check(times, "no sort sample with rows filling the view")
        summary("sort and re-render 2,000 rows", times, 50)
        if unfilled:
            print("  (%d sort samples dropped: rows did not fill the view yet)" % unfilled)
    finally:
        app.close()


# Whether items fill the sidebar's view: its groups are open and no stretch
# of left-out items shows.
SIDE_FILLED = ("(document.querySelectorAll('.side .side-group.folded').length === 0"
               " && document.querySelectorAll('.side .side-item.sub').length > 0 && %s)"
               % no_gap_shows(".side", ".side .side-gap"))

# Scrolls the sidebar to arguments[0] and resolves, once items fill its view,
# with [kind, name] of every item in view in order and whether its end shows.
SIDE_SCROLL_TO = """
const done = arguments[arguments.length - 1];
const side = document.querySelector('.side');
side.scrollTop = arguments[0];
const t0 = performance.now();
const look = () => {
  if (!%s && performance.now() - t0 < 5000) { requestAnimationFrame(look); return; }
  const box = side.getBoundingClientRect();
  const inView = (e) => { const r = e.getBoundingClientRect(); return r.bottom > box.top && r.top < box.bottom; };
  done([[...side.querySelectorAll('.side-item.sub')].filter(inView).map((e) =>
      [e.closest('[data-group]').dataset.group, e.querySelector('.side-name').textContent]),
    side.scrollTop + side.clientHeight >= side.scrollHeight - 1]);
};
requestAnimationFrame(look);
""" % SIDE_FILLED


def side_names(wd):
    """{kind: [names in order]} of every sidebar item, read by scrolling the
    sidebar a view at a time; leaves it scrolled to the top."""
    height = wd.run("return document.querySelector('.side').clientHeight;")
    seen, names, y = set(), {}, 0
    while True:
        items, at_end = wd.run_async(SIDE_SCROLL_TO, y)
        for kind, name in items:
            if (kind, name) not in seen:
                seen.add((kind, name))
                names.setdefault(kind, []).append(name)
        if at_end:
            break
        y += height // 2
    wd.run_async(SIDE_SCROLL_TO, 0)
    return names


def bench_sidebar(a):
    app = App(a.exe, a.artifacts, cached_store(a.exe, "sidebar400", sidebar_store))
    wd = app.wd
    filled = "return %s;" % SIDE_FILLED
    first_project = "document.querySelector('.side [data-group=\"project\"] .side-name')?.textContent"
    try:
        open_view(wd, '{"kind":"logbook"}', filled, "the sidebar's items")
        unfold, resort = [], []
        for i in range(RUNS):
            wd.run("for (const t of ['Fold projects', 'Fold contexts', 'Fold areas'])"
                   " document.querySelector('.side [title=\"' + t + '\"]').click();")
            wait_for(lambda: wd.run("return document.querySelectorAll('.side .side-item.sub').length;") == 0,
                     "the groups folded", 5)
            unfold.append(timed_until(wd, "for (const t of ['Show projects', 'Show contexts', 'Show areas'])"
                                          " document.querySelector('.side [title=\"' + t + '\"]').click();",
                                      filled))
            rev = i % 2 == 0  # My order shows Project 000 first already
            sort = '{"by":"title","rev":%s}' % ("true" if rev else "false")
            resort.append(timed_until(wd, "localStorage.setItem('orvane.sort.projects', %r);"
                                          "window.dispatchEvent(new CustomEvent('orvane-sort-set',"
                                          " {detail: 'projects'}));" % sort,
                                      "return %s === %r && %s;"
                                      % (first_project, "Project 299" if rev else "Project 000", SIDE_FILLED)))
        names = side_names(wd)
        check([len(names.get(k, [])) for k in ("project", "context", "area")] == [300, 50, 50],
              "the sidebar holds every item")
        check(names["project"] == sorted(names["project"], reverse=RUNS % 2 == 1), "the projects in their sort")
        summary("sidebar 400 items: unfold the groups", unfold, 30)
        summary("sidebar 400 items: re-render on a sort", resort, 30)
    finally:
        app.close()


def main():
    a = args()
    bench_sort(a)
    bench_sidebar(a)
    return 0


if __name__ == "__main__":
    sys.exit(main())
