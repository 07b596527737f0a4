// The method guide: the five steps of Getting Things Done and what each list
// is for. Opens from the settings menu and from a help card's link.
import { GLANCE, METHOD_STEPS } from './help.js';
import './review.css';

export function MethodGuide({ onClose }) {
  // Only a press on the veil itself closes; presses inside the dialog bubble here too.
  const onBackdrop = (e) => {
    if (e.target === e.currentTarget) onClose();
  };
  return (
    <div className="dialog-back" onMouseDown={onBackdrop}>
      <div className="dialog how-kiv" role="dialog" aria-label="How KIV works">
        <div className="dialog-body">
          <h2>How KIV works</h2>
          <p className="muted">
            {'Getting Things Done is a way to keep track of everything you need to do, so your mind can stay on the task in front of you. '}
            {'Orvane'}
            {' is built around its five steps.'}
          </p>
          <ol className="how-steps">
            {METHOD_STEPS.map(([name, text]) => (
              <li key={name}>
                <b>{name}.</b> {text}
              </li>
            ))}
          </ol>
          <h3>The lists at a glance</h3>
          <dl className="glance">
            {GLANCE.map(([name, line]) => (
              <div key={name} className="glance-row">
                <dt>{name}</dt>
                <dd>{line}</dd>
              </div>
            ))}
          </dl>
          <p className="muted">Each list has its own explanation: click the ? next to its title.</p>
        </div>
        <div className="dialog-buttons">
          <button type="button" className="primary" onClick={onClose}>
            Done
          </button>
        </div>
      </div>
    </div>
  );
}
