// The text size: one of seven factors, stored per computer and applied as
// the root's --fs-user, which every font size of the style sheet multiplies.
import { useEffect, useState } from 'react';
import { TEXT_SCALES, textScale, writePref } from '../../lib/prefs.js';

export const SMALLEST = TEXT_SCALES[0];
export const BIGGEST = TEXT_SCALES[TEXT_SCALES.length - 1];

// The factor d places along the list from `current` (stopping at either
// end); d = 0 is back to 1. A current value off the list counts as 1.
export function stepScale(current, d) {
  if (d === 0) return 1;
  let i = TEXT_SCALES.indexOf(current);
  if (i < 0) i = TEXT_SCALES.indexOf(1);
  const j = Math.min(TEXT_SCALES.length - 1, Math.max(0, i + d));
  return TEXT_SCALES[j];
}

// "100%" for 1, "125%" for 1.25.
export function scaleLabel(factor) {
  return `${Math.round(factor * 100)}%`;
}

export function applyScale(factor) {
  globalThis.document?.documentElement.style.setProperty('--fs-user', String(factor));
}

const followers = new Set();

// Moves the stored text size d places (0 resets), applies and stores it;
// returns the new factor.
export function changeTextSize(d) {
  const next = stepScale(textScale(), d);
  applyScale(next);
  writePref('orvane.textScale', String(next));
  for (const f of [...followers]) f(next);
  return next;
}

// The current text size as React state, following every change.
export function useTextScale() {
  const [factor, setFactor] = useState(textScale);
  useEffect(() => {
    followers.add(setFactor);
    return () => followers.delete(setFactor);
  }, []);
  return factor;
}

// The text-size keys on the main window, inside fields too.
export function useTextSizeKeys() {
  useEffect(() => {
    const down = (e) => {
      const step = textSizeStep(e);
      if (step === null) return;
      e.preventDefault();
      changeTextSize(step);
    };
    window.addEventListener('keydown', down);
    return () => window.removeEventListener('keydown', down);
  }, []);
}

// The step of a text-size key: Control or Command without Alt, with "=" or
// "+" (+1), "-" (-1) or "0" (0); null for any other key.
export function textSizeStep(e) {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  if (e.key === '=' || e.key === '+') return 1;
  if (e.key === '-') return -1;
  if (e.key === '0') return 0;
  return null;
}
