// A date menu: a button showing the date as a day label, and a popover with
// quick choices and a date picker. In time mode the value is a local date
// and time ("YYYY-MM-DDTHH:MM") and a day picked without touching the time
// gets 09:00.
import { useState } from 'react';
import { dayLabel } from '../lib/dates.js';
import { DEFAULT_TIME, quickChoices, timeOf } from '../lib/dateChoices.js';
import { usePopover } from '../lib/usePopover.js';
import { DatePicker } from './DatePicker.jsx';
import './dates.css';

export function DateMenu({ icon, empty, prefix, value, today, time = false, pastOk = false,
  onChange, now }) {
  const [pick, setPick] = useState(false);
  const [clock, setClock] = useState(DEFAULT_TIME);
  const { open, setOpen, wrapRef, popRef } = usePopover(pick);

  const day = value ? String(value).slice(0, 10) : '';
  const overdue = !!value && !time && !pastOk && day < today;
  const label = value ? (time ? `${dayLabel(day, today)} ${timeOf(value)}` : dayLabel(day, today)) : '';

  const toggle = () => {
    if (open) {
      setOpen(false);
      return;
    }
    setPick(false);
    setClock(time ? timeOf(value) : DEFAULT_TIME);
    setOpen(true);
  };
  const choose = (v) => {
    setOpen(false);
    setPick(false);
    onChange(v);
  };
  const choices = open ? quickChoices({ today, now: now ? now() : new Date(), time }) : [];

  return (
    <span className="datemenu" ref={wrapRef}>
      <button
        type="button"
        className={`datebtn${value ? ' set' : ''}${overdue ? ' overdue' : ''}`}
        onClick={toggle}
      >
        {icon} {value ? `${prefix} ${label}` : empty}
      </button>
      {value && (
        <button type="button" className="x small" title="Remove" onClick={() => onChange('')}>×</button>
      )}
      {open && (
        <div className="popover" ref={popRef}>
          {choices.map((c) => (
            <button type="button" key={c.label} className="pop-item" onClick={() => choose(c.value)}>
              <span>{c.label}</span>
              {c.hint && <span className="hint">{c.hint}</span>}
            </button>
          ))}
          {!pick && (
            <button type="button" className="pop-item pick" onClick={() => setPick(true)}>
              {`Pick a date${time ? ' and time' : ''}...`}
            </button>
          )}
          {pick && time && (
            <label className="cal-time-row">
              {'Time '}
              <input
                type="time"
                className="cal-time"
                value={clock}
                onChange={(e) => setClock(e.target.value || DEFAULT_TIME)}
              />
            </label>
          )}
          {pick && (
            <DatePicker value={value} today={today} onPick={(d) => choose(time ? `${d}T${clock}` : d)} />
          )}
        </div>
      )}
    </span>
  );
}
