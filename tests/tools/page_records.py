#!/usr/bin/env python3
"""Writes the page's test records: the answers of the real desktop commands
on a small store, made with kiv_call, so the page's component tests answer
with what the native side really sends rather than hand-typed shapes.

    page_records.py KIV_CALL [OUT]

OUT defaults to desktop/web/src/test/records.json. The store holds two
areas, a project, a context and a handful of tasks spread over the lists,
with a due date of yesterday and of today, a repeating task, steps, notes,
a waiting-for text and a completed task. Dates are relative to the day the
file is made; the records carry that day as the sidebar's today.
"""
import datetime
import json
import os
import subprocess
import sys
import tempfile


def main():
    kiv_call = sys.argv[1]
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        here, "..", "..", "desktop", "web", "src", "test", "records.json")
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "kiv.db")

        def call(cmd, args=None):
            r = subprocess.run([kiv_call, db, cmd, json.dumps(args or {})], capture_output=True,
                               text=True, timeout=60, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
            if r.returncode != 0:
                raise SystemExit("%s failed: %s" % (cmd, r.stderr))
            return json.loads(r.stdout)

        def failure(cmd, args):
            """The error text of a call that must fail."""
            r = subprocess.run([kiv_call, db, cmd, json.dumps(args)], capture_output=True,
                               text=True, timeout=60, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
            if r.returncode != 1 or not r.stderr.startswith("error: "):
                raise SystemExit("%s did not fail: %s%s" % (cmd, r.stdout, r.stderr))
            return r.stderr[len("error: "):].rstrip("\n")

        today = datetime.date.today()
        day = lambda n: (today + datetime.timedelta(days=n)).isoformat()
        home = call("create_area", {"title": "Home"})
        work = call("create_area", {"title": "Work"})
        phone = call("create_context", {"name": "@phone"})
        project = call("create_project", {"title": "Renovate the kitchen"})
        call("update_project", {"id": project, "changes": {"area_id": work}})

        def task(title, placement, **changes):
            id = call("capture", {"title": title, "placement": placement})
            if changes:
                call("update_task", {"id": id, "changes": changes})
            return id

        plumber = task("Call the plumber", {"list": "next", "area_id": home}, due=day(-1))
        call("set_context", {"taskId": plumber, "contextId": phone, "on": True})
        task("Email Sam the figures", {"list": "next", "area_id": work}, due=day(0), important=True)
        task("Water the plants", {"list": "next"},
             recurrence=json.dumps({"kind": "weekly", "interval": 1, "daysOfWeek": ["monday"]}), due=day(3))
        paint = task("Choose the paint", {"project_id": project})
        call("update_task", {"id": paint, "changes": {"list": "next", "notes": "Satin, not gloss"}})
        call("add_step", {"taskId": paint, "title": "Get samples"})
        step = call("add_step", {"taskId": paint, "title": "Try them on the wall"})
        call("update_step", {"id": step, "done": True})
        task("Fix the gate", {"list": "next", "area_id": home})
        task("Book the venue", {"list": "next", "area_id": work})
        task("Tidy the desk", {"list": "next"})
        party = call("create_project", {"title": "Plan the party"})
        invite = task("Send the invitations", {"project_id": party})
        call("update_task", {"id": invite, "changes": {"list": "next"}})
        task("Contract from Alex", {"list": "waiting"}, waiting_for="Alex")
        task("Learn the cello", {"list": "someday"}, defer_until=day(10))
        inbox = task("Buy oat milk", {})
        done = task("File the tax return", {"list": "next"})
        call("complete", {"id": done})

        records = {
            "today": call("sidebar")["today"],
            "sidebar": call("sidebar"),
            "views": {k: call("view", {"view": {"kind": k}})
                      for k in ["inbox", "today", "next", "waiting", "someday", "scheduled", "starred", "logbook"]},
            "completed": {k: call("completed", {"view": {"kind": k}}) for k in ["inbox", "next"]},
            "project": call("project", {"id": project}),
            "projectView": call("view", {"view": {"kind": "project", "id": project}}),
            "task": call("task", {"id": paint}),
            "inboxTask": call("task", {"id": inbox}),
            "txnTask": call("txn_task", {"id": call("sidebar")["undo_id"]}),
        }
        # What the view of a deleted project, area or context answers.
        records["gone"] = {}
        for kind, create, args in [("project", "create_project", {"title": "Gone"}),
                                   ("area", "create_area", {"title": "Gone"}),
                                   ("context", "create_context", {"name": "@gone"})]:
            id = call(create, args)
            call("delete_item", {"kind": kind, "id": id})
            records["gone"][kind] = failure("view", {"view": {"kind": kind, "id": id}})
    with open(out, "w") as f:
        json.dump(records, f, indent=1, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
