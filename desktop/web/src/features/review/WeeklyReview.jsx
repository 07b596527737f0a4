// The weekly review: eight steps with live counts from the sidebar record and
// links to their lists. Ticks are kept on this device at every click.
import { useState } from 'react';
import { longDate } from '../../lib/dates.js';
import { Check } from '../../components/Check.jsx';
import { REVIEW_STEPS, allDone, finishReview, readProgress, toggleStep } from './progress.js';
import './review.css';

export function WeeklyReview({ side, go }) {
  const [progress, setProgress] = useState(readProgress);
  const intro = progress.last ? `Last review finished ${longDate(progress.last)}.` : 'No review finished yet.';
  return (
    <div className="review">
      <p className="muted review-intro">
        {intro}
        {' Work down the list; tick each step when done.'}
      </p>
      {REVIEW_STEPS.map((step, i) => {
        const done = progress.done.includes(i);
        const number = step.number ? step.number(side) : null;
        return (
          <div key={step.title} className={done ? 'review-step done' : 'review-step'}>
            <Check
              on={done}
              title={done ? `Untick ${step.title}` : `Tick ${step.title}`}
              onClick={() => setProgress((p) => toggleStep(p, i))}
            />
            <div className="review-text">
              <div className="review-title">
                {`${i + 1}. ${step.title}`}
                {number !== null && <span className="review-count">{number}</span>}
              </div>
              <div className="muted review-what">{step.what}</div>
            </div>
            {step.open && (
              <button type="button" className="link review-open" onClick={() => go(step.open)}>
                Open
              </button>
            )}
          </div>
        );
      })}
      <div className="review-finish">
        <button
          type="button"
          className="primary"
          disabled={!allDone(progress)}
          onClick={() => setProgress(finishReview())}
        >
          Finish review
        </button>
      </div>
    </div>
  );
}
