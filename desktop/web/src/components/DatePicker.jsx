// A small month calendar that picks one day: the month of the value (or of
// today), with year and month steps, Sunday first.
import { useState } from 'react';
import { monthCells, monthOf, monthTitle, shiftMonth } from '../lib/dateChoices.js';

const INITIALS = ['S', 'M', 'T', 'W', 'T', 'F', 'S'];

export function DatePicker({ value, today, onPick }) {
  const [month, setMonth] = useState(monthOf(value || today));
  const { lead, days } = monthCells(month);
  const chosen = value ? String(value).slice(0, 10) : '';
  const step = (n) => setMonth((m) => shiftMonth(m, n));
  return (
    <div className="cal">
      <div className="cal-head">
        <button type="button" title="Previous year" onClick={() => step(-12)}>«</button>
        <button type="button" title="Previous month" onClick={() => step(-1)}>‹</button>
        <span className="cal-title">{monthTitle(month)}</span>
        <button type="button" title="Next month" onClick={() => step(1)}>›</button>
        <button type="button" title="Next year" onClick={() => step(12)}>»</button>
      </div>
      <div className="cal-grid">
        {INITIALS.map((d, i) => <span key={`h${i}`} className="cal-wd">{d}</span>)}
        {Array.from({ length: lead }, (_, i) => <span key={`e${i}`} />)}
        {days.map((day) => (
          <button
            type="button"
            key={day}
            className={`cal-day${day === today ? ' today' : ''}${day === chosen ? ' sel' : ''}`}
            onClick={() => onPick(day)}
          >
            {Number(day.slice(8))}
          </button>
        ))}
      </div>
    </div>
  );
}
