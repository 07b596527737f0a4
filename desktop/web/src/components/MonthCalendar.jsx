// The Scheduled view's month calendar: the view's tasks laid out on their
// days (due date, else start date), three to a day, with the late ones
// counted in the head.
//
// Props: rows (the Scheduled rows in display order), today, day (the
//        chosen day, "YYYY-MM-DD"), onDay(day), onOpen(taskId, day).
import { useEffect, useState } from 'react';
import {
  calendarDay, isLate, isStarted, monthCells, monthOf, monthTitle, shiftMonth,
} from '../lib/dateChoices.js';
import './dates.css';

const DAY_NAMES = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
// Tasks shown in one day's cell before "+N more".
const PER_DAY = 3;

function taskText(row, started) {
  if (started) return `🚀 ${row.title}`;
  if (row.important) return `★ ${row.title}`;
  return row.title;
}

function CalendarTask({ row, today, onOpen }) {
  const late = isLate(row, today);
  const started = !late && isStarted(row, today);
  let cls = 'sched-cal-task';
  if (row.status !== 'open') cls += ' done';
  if (late) cls += ' late';
  else if (started) cls += ' started';
  return (
    <button
      type="button"
      className={cls}
      title={started ? `${row.title} (started)` : row.title}
      onClick={(e) => {
        e.stopPropagation();
        onOpen(row);
      }}
    >
      {taskText(row, started)}
    </button>
  );
}

export function MonthCalendar({ rows, today, day, onDay, onOpen }) {
  const chosen = day || today;
  const [month, setMonth] = useState(monthOf(chosen));
  useEffect(() => setMonth(monthOf(chosen)), [chosen]);

  const byDay = new Map();
  for (const row of rows) {
    const d = calendarDay(row);
    if (!d) continue;
    if (!byDay.has(d)) byDay.set(d, []);
    byDay.get(d).push(row);
  }
  const lateCount = rows.filter((r) => isLate(r, today)).length;
  const { lead, days, trail } = monthCells(month);

  return (
    <div className="sched-cal">
      <div className="sched-cal-head">
        <button type="button" title="Previous month" aria-label="Previous month"
          onClick={() => setMonth((m) => shiftMonth(m, -1))}>‹</button>
        <b>{monthTitle(month)}</b>
        <button type="button" title="Next month" aria-label="Next month"
          onClick={() => setMonth((m) => shiftMonth(m, 1))}>›</button>
        <button type="button" className="sched-cal-today" onClick={() => {
          setMonth(monthOf(today));
          onDay(today);
        }}>Today</button>
        {lateCount > 0 && <span className="sched-cal-late">{`${lateCount} late (on Today)`}</span>}
      </div>
      <div className="sched-cal-grid">
        {DAY_NAMES.map((n) => <div key={n} className="sched-cal-name">{n}</div>)}
        {Array.from({ length: lead }, (_, i) => <div key={`l${i}`} className="sched-cal-cell empty" />)}
        {days.map((d) => {
          const list = byDay.get(d) ?? [];
          let cls = 'sched-cal-cell';
          if (d === today) cls += ' today';
          if (d === chosen) cls += ' sel';
          if (list.some((r) => isLate(r, today))) cls += ' late';
          return (
            <div
              key={d}
              className={cls}
              data-day={d}
              tabIndex={0}
              onClick={() => onDay(d)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') onDay(d);
              }}
            >
              <div className="sched-cal-num">{Number(d.slice(8))}</div>
              {list.slice(0, PER_DAY).map((row) => (
                <CalendarTask key={row.id} row={row} today={today} onOpen={(r) => onOpen(r.id, d)} />
              ))}
              {list.length > PER_DAY && (
                <div className="sched-cal-more">{`+${list.length - PER_DAY} more`}</div>
              )}
            </div>
          );
        })}
        {Array.from({ length: trail }, (_, i) => <div key={`t${i}`} className="sched-cal-cell empty" />)}
      </div>
    </div>
  );
}
