// The text-size control: A-, the size in percent (which resets it), A+.
import { BIGGEST, SMALLEST, changeTextSize, scaleLabel, useTextScale } from './textScale.js';

export function TextSize() {
  const factor = useTextScale();
  return (
    <span className="text-size" title="Text size (Ctrl+plus / Ctrl+minus)">
      <button type="button" aria-label="Smaller text" disabled={factor <= SMALLEST}
        onClick={() => changeTextSize(-1)}>
        A-
      </button>
      <button type="button" className="text-size-now" title="Back to normal"
        onClick={() => changeTextSize(0)}>
        {scaleLabel(factor)}
      </button>
      <button type="button" aria-label="Bigger text" disabled={factor >= BIGGEST}
        onClick={() => changeTextSize(1)}>
        A+
      </button>
    </span>
  );
}
