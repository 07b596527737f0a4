// The pin button of a project, area or context header: shows whether the
// item has a card on Home and puts it there or takes it off.
//
// Props: side (the sidebar record, for the layout), cardKey ("project:" and
//        the id, and so on), label (the item's name, for the undo label),
//        onChange({cards, label}) (the caller sends set_home through act).
import { pinChange, readLayout } from '../lib/home.js';

export function PinHome({ side, cardKey, label, onChange }) {
  const layout = readLayout(side?.home);
  const on = layout.includes(cardKey);
  return (
    <button
      type="button"
      className={on ? 'pin-home on' : 'pin-home'}
      title={on ? 'On Home: click to take it off' : 'Show it on Home as a card'}
      onClick={() => onChange(pinChange(layout, cardKey, label))}
    >
      {on ? '📌 On Home' : '📌 Add to Home'}
    </button>
  );
}
