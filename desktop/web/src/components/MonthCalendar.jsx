// The Scheduled view's month calendar. (Placeholder until it is built.)
//
// Props: rows (the Scheduled rows in display order), today, day (the
//        chosen day, "YYYY-MM-DD"), onDay(day), onOpen(taskId, day).
export function MonthCalendar() {
  return <div className="month-cal" />;
}
