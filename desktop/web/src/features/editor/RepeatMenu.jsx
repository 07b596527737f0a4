// The repeat menu of the task editor: the rule's description on a button,
// and a popover that builds daily, weekly, monthly and yearly rules from the
// task's due date. Imported relative rules (the second Tuesday of a month)
// stay relative while only their interval changes.
//
// Props: rec (the rule or null), label (the row's repeats text), due (the
// due date, or today), onChange(rule | null); control ({open, setOpen},
// optional) holds the popover's open flag outside, for an editor that draws
// the menu elsewhere once it has a rule.
import { usePopover } from '../../lib/usePopover.js';
import {
  MAX_INTERVAL, MODES, UNITS, WEEKDAYS, buildRule, isRelative, readInterval, relativeLine,
  repeatLabel, repeatMode, toggleDay,
} from '../../lib/repeat.js';

export function RepeatMenu({ rec, label, due, onChange, control }) {
  const { open, toggle, wrapRef, popRef } = usePopover(JSON.stringify(rec ?? null), control);
  const mode = repeatMode(rec);
  const interval = rec?.interval || 1;
  const days = rec?.daysOfWeek ?? [];

  return (
    <span className="datemenu" ref={wrapRef}>
      <button type="button" className={`datebtn${rec ? ' set' : ''}`} title="Repeat" onClick={toggle}>
        {rec ? `↻ ${repeatLabel(label)}` : '↻ Repeat'}
      </button>
      {rec && (
        <button type="button" className="x small" title="Stop repeating" onClick={() => onChange(null)}>
          ×
        </button>
      )}
      {open && (
        <div className="popover repeat-pop" ref={popRef}>
          <div className="field repeat">
            <div className="repeat-row">
              <select
                value={mode}
                aria-label="Repeat"
                onChange={(e) => onChange(buildRule(e.target.value, 1, null, due, rec))}
              >
                {MODES.map(([value, text]) => <option key={value} value={value}>{text}</option>)}
              </select>
              {rec && (
                <>
                  <span>every</span>
                  <input
                    type="number"
                    className="repeat-n"
                    min={1}
                    max={MAX_INTERVAL}
                    value={interval}
                    onChange={(e) => onChange(buildRule(mode, readInterval(e.target.value), days, due, rec))}
                  />
                  <span>{UNITS[mode]}</span>
                </>
              )}
            </div>
            {mode === 'weekly' && (
              <div className="repeat-days">
                {WEEKDAYS.map((day) => (
                  <button
                    type="button"
                    key={day}
                    title={day}
                    className={`repeat-day${days.includes(day) ? ' on' : ''}`}
                    onClick={() => {
                      const next = toggleDay(rec, day);
                      if (next) onChange(next);
                    }}
                  >
                    {day.charAt(0).toUpperCase()}
                  </button>
                ))}
              </div>
            )}
            {isRelative(rec) && <div className="muted">{relativeLine(rec)}</div>}
            {rec && <div className="muted">Repeats from the due date. Ticking it off moves it to the next one.</div>}
          </div>
        </div>
      )}
    </span>
  );
}
