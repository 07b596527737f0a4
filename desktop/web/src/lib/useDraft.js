// The text of a field that saves when it is left, kept apart from `value`,
// the stored text. It takes `value` whenever that (or `loadKey`) changes,
// except while the field has the focus or holds typing not yet left, so a
// refresh or a change made elsewhere never overwrites what is being typed.
//   value      the stored text
//   field      a ref to the field
//   loadKey    anything new with every load (such as the loaded record), so
//              that text left unsaved gives way to the stored text again
// → {text, setText, type(text): the person typed, typed(): the field holds
//    typing not yet left, leave(): → the typed text, to be saved as the
//    caller sees fit, or null when nothing was typed (the field then takes
//    `value`, which may have changed elsewhere meanwhile)}
import { useEffect, useRef, useState } from 'react';

export function useDraft(value, field, loadKey) {
  const [text, setText] = useState(value);
  const typed = useRef(false);

  useEffect(() => {
    if (document.activeElement !== field.current && !typed.current) setText(value);
  }, [value, loadKey, field]);

  const type = (t) => {
    typed.current = true;
    setText(t);
  };
  const leave = () => {
    if (!typed.current) {
      setText(value);
      return null;
    }
    typed.current = false;
    return text;
  };
  return { text, setText, type, typed: () => typed.current, leave };
}
