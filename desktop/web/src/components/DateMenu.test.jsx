import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { DateMenu } from './DateMenu.jsx';
import { MonthCalendar } from './MonthCalendar.jsx';

afterEach(cleanup);

const TODAY = '2026-05-13'; // a Wednesday
const clock = (hh, mm) => () => new Date(2026, 4, 13, hh, mm);

function menu(props = {}) {
  const onChange = vi.fn();
  const view = render(
    <DateMenu icon="📅" empty="Add due date" prefix="Due" today={TODAY} onChange={onChange}
      now={clock(13, 10)} {...props} />,
  );
  return { onChange, view };
}

describe('date menu', () => {
  it('offers Today, Tomorrow and next Monday, and closes on a choice', () => {
    const { onChange, view } = menu();
    fireEvent.click(screen.getByText(/Add due date/));
    expect([...view.container.querySelectorAll('.pop-item')].map((b) => b.textContent))
      .toEqual(['Today', 'Tomorrow', 'Next weekMon', 'Pick a date...']);
    fireEvent.click(screen.getByText('Next week'));
    expect(onChange).toHaveBeenCalledWith('2026-05-18');
    expect(view.container.querySelector('.popover')).toBe(null);
  });

  it('a past due date is overdue, a past start date is not', () => {
    const due = menu({ value: '2026-05-12' }).view.container.querySelector('.datebtn');
    expect(due.className).toBe('datebtn set overdue');
    expect(due.textContent).toBe('📅 Due Yesterday');
    cleanup();
    const start = menu({ value: '2026-05-12', pastOk: true, prefix: 'Started' }).view.container
      .querySelector('.datebtn');
    expect(start.className).toBe('datebtn set');
  });

  it('× removes the value', () => {
    const { onChange } = menu({ value: '2026-05-20' });
    fireEvent.click(screen.getByTitle('Remove'));
    expect(onChange).toHaveBeenCalledWith('');
  });

  it('reminders: later today by the clock, and a picked day at 09:00 or at the set time', () => {
    const { onChange, view } = menu({ time: true, empty: 'Remind me', prefix: 'Remind' });
    fireEvent.click(screen.getByText(/Remind me/));
    expect(screen.getByText('Later today').nextSibling.textContent).toBe('16:00');
    fireEvent.click(screen.getByText('Pick a date and time...'));
    expect(view.container.querySelector('.cal-time').value).toBe('09:00');
    fireEvent.click(screen.getByText('20'));
    expect(onChange).toHaveBeenCalledWith('2026-05-20T09:00');
    cleanup();

    const late = menu({ time: true, value: '2026-05-14T18:30', now: clock(22, 30) });
    fireEvent.click(late.view.container.querySelector('.datebtn'));
    expect(screen.queryByText('Later today')).toBe(null);
    fireEvent.click(screen.getByText('Pick a date and time...'));
    expect(late.view.container.querySelector('.cal-time').value).toBe('18:30');
    fireEvent.click(screen.getByText('21'));
    expect(late.onChange).toHaveBeenCalledWith('2026-05-21T18:30');
  });

  it('Escape closes the popover and goes no further; so does a press outside', () => {
    const outer = vi.fn();
    window.addEventListener('keydown', outer);
    const { view } = menu();
    fireEvent.click(screen.getByText(/Add due date/));
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(view.container.querySelector('.popover')).toBe(null);
    expect(outer).not.toHaveBeenCalled();
    window.removeEventListener('keydown', outer);
    fireEvent.click(screen.getByText(/Add due date/));
    fireEvent.mouseDown(document.body);
    expect(view.container.querySelector('.popover')).toBe(null);
  });

  it('the picker steps through months and years', () => {
    const { view } = menu({ value: '2026-12-31' });
    fireEvent.click(view.container.querySelector('.datebtn'));
    fireEvent.click(screen.getByText('Pick a date...'));
    expect(view.container.querySelector('.cal-title').textContent).toBe('December 2026');
    expect(view.container.querySelector('.cal-day.sel').textContent).toBe('31');
    fireEvent.click(screen.getByTitle('Next month'));
    expect(view.container.querySelector('.cal-title').textContent).toBe('January 2027');
    fireEvent.click(screen.getByTitle('Previous year'));
    expect(view.container.querySelector('.cal-title').textContent).toBe('January 2026');
  });
});

describe('month calendar', () => {
  const row = (id, extra) => ({ id, title: `Task ${id}`, status: 'open', due: null,
    defer_until: null, important: false, ...extra });

  it('lays tasks on their days, three to a cell, and counts every late row', () => {
    const rows = [
      row('a', { due: '2026-03-02' }), // late, another month
      row('b', { due: '2026-05-12' }), // late
      ...['c', 'd', 'e', 'f', 'g'].map((id) => row(id, { due: '2026-05-20' })),
      row('h', { defer_until: '2026-05-10' }), // started
      row('i', { due: '2026-05-21', important: true }),
    ];
    const onDay = vi.fn();
    const onOpen = vi.fn();
    const { container } = render(
      <MonthCalendar rows={rows} today={TODAY} day={null} onDay={onDay} onOpen={onOpen} />,
    );
    expect(container.querySelector('.sched-cal-late').textContent).toBe('2 late (on Today)');
    expect(container.querySelectorAll('.sched-cal-cell.empty').length).toBe(5 + 6); // May 2026
    const busy = container.querySelector('[data-day="2026-05-20"]');
    expect(busy.querySelectorAll('.sched-cal-task').length).toBe(3);
    expect(busy.querySelector('.sched-cal-more').textContent).toBe('+2 more');
    expect(container.querySelector('[data-day="2026-05-12"]').className).toBe('sched-cal-cell late');
    expect(container.querySelector('[data-day="2026-05-13"]').className).toBe('sched-cal-cell today sel');
    const started = container.querySelector('.sched-cal-task.started');
    expect([started.textContent, started.title]).toEqual(['🚀 Task h', 'Task h (started)']);
    expect(container.querySelector('[data-day="2026-05-21"] .sched-cal-task').textContent).toBe('★ Task i');
    fireEvent.click(started);
    expect(onOpen).toHaveBeenCalledWith('h', '2026-05-10');
    expect(onDay).not.toHaveBeenCalled();
    fireEvent.keyDown(busy, { key: 'Enter' });
    expect(onDay).toHaveBeenCalledWith('2026-05-20');
    fireEvent.click(screen.getByTitle('Previous month'));
    expect(container.querySelector('.sched-cal-head b').textContent).toBe('April 2026');
  });

  it('follows the chosen day to its month', () => {
    const { container, rerender } = render(
      <MonthCalendar rows={[]} today={TODAY} day="2026-05-02" onDay={() => {}} onOpen={() => {}} />,
    );
    rerender(<MonthCalendar rows={[]} today={TODAY} day="2027-01-09" onDay={() => {}} onOpen={() => {}} />);
    expect(container.querySelector('.sched-cal-head b').textContent).toBe('January 2027');
    expect(container.querySelector('.sched-cal-late')).toBe(null);
  });
});
