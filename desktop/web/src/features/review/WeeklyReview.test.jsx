import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { WeeklyReview } from './WeeklyReview.jsx';
import { MethodGuide } from './MethodGuide.jsx';
import { HelpCard } from './HelpCard.jsx';

const side = {
  counts: { inbox: 2, next: 0, waiting: 1, scheduled: 3, someday: 0 },
  projects: [{ id: 'p', stalled: true }],
};

beforeEach(() => localStorage.clear());
afterEach(cleanup);

const finish = () => screen.getByText('Finish review');
const ticks = () => [...document.querySelectorAll('.review-step .check')];

describe('weekly review', () => {
  it('a fresh device: nothing finished, nothing ticked, finish disabled', () => {
    const { container } = render(<WeeklyReview side={side} go={() => {}} />);
    expect(container.querySelector('.review-intro').textContent)
      .toBe('No review finished yet. Work down the list; tick each step when done.');
    expect(container.querySelectorAll('.review-step')).toHaveLength(8);
    expect(container.querySelectorAll('.review-step.done')).toHaveLength(0);
    expect(finish().disabled).toBe(true);
  });

  it('shows the counts, zero included, and opens the lists', () => {
    const go = vi.fn();
    const { container } = render(<WeeklyReview side={side} go={go} />);
    const titles = [...container.querySelectorAll('.review-title')].map((t) => t.textContent);
    expect(titles).toEqual(['1. Collect loose ends', '2. Empty the Inbox2', '3. Review Next Actions0',
      '4. Review Waiting For1', '5. Review Projects1', '6. Look ahead3', '7. Review Someday/Maybe0', '8. Get creative']);
    const opens = screen.getAllByText('Open');
    expect(opens).toHaveLength(6);
    fireEvent.click(opens[3]);
    expect(go).toHaveBeenCalledWith({ kind: 'projects' });
  });

  it('ticks are stored at once and kept over a reload; finishing stamps the date', () => {
    const first = render(<WeeklyReview side={side} go={() => {}} />);
    ticks().slice(0, 7).forEach((b) => fireEvent.click(b));
    expect(finish().disabled).toBe(true);
    first.unmount();

    const { container } = render(<WeeklyReview side={side} go={() => {}} />);
    expect(container.querySelectorAll('.review-step.done')).toHaveLength(7);
    fireEvent.click(ticks()[7]);
    expect(finish().disabled).toBe(false);
    fireEvent.click(finish());
    expect(container.querySelectorAll('.review-step.done')).toHaveLength(0);
    expect(container.querySelector('.review-intro').textContent).toMatch(/^Last review finished .+\. Work down/);
    expect(JSON.parse(localStorage.getItem('kiv.review')).done).toEqual([]);
  });
});

describe('help cards and the method guide', () => {
  it('a card with close and the guide link', () => {
    const onClose = vi.fn();
    const onHow = vi.fn();
    const { container } = render(<HelpCard kind="waiting" onClose={onClose} onHow={onHow} />);
    expect(container.querySelector('b').textContent).toBe('Waiting For: things other people owe you');
    expect(container.querySelectorAll('li')).toHaveLength(3);
    expect(container.querySelector('.help-example')).not.toBeNull();
    fireEvent.click(screen.getByLabelText('Close help'));
    fireEvent.click(screen.getByText('New to KIV? How it works'));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onHow).toHaveBeenCalledTimes(1);
  });

  it('a card standing in for an empty list has no close button; search has no card', () => {
    const { container } = render(<HelpCard kind="today" />);
    expect(container.querySelector('.help-close')).toBeNull();
    expect(container.querySelector('.help-example')).toBeNull();
    cleanup();
    expect(render(<HelpCard kind="search" />).container.innerHTML).toBe('');
  });

  it('the guide closes on Done and on the veil, not inside', () => {
    const onClose = vi.fn();
    const { container } = render(<MethodGuide onClose={onClose} />);
    expect(container.querySelector('.how-kiv h2').textContent).toBe('How KIV works');
    expect(container.querySelectorAll('.how-steps li')).toHaveLength(5);
    expect(container.querySelectorAll('.glance dt')).toHaveLength(7);
    fireEvent.mouseDown(container.querySelector('.how-kiv'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(container.querySelector('.dialog-back'));
    fireEvent.click(screen.getByText('Done'));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
