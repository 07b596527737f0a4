// A one-line text area that grows with its text: Enter inserts nothing and
// leaves the field. Whenever `value` or `loadKey` changes (give it something
// new with every load, such as the loaded record) it takes `value` unless it
// has the focus, so a refresh never overwrites the text being typed, and a
// text that was left in it unsaved (a failed save) gives way to the stored
// one at the next load. onCommit(text, setText) runs when it loses the
// focus; a commit that saves nothing should put `value` back with setText.
// With `sizedByParent` its first height is set by the parent, which sizes a
// whole list in one layout pass (growText below).
import { forwardRef, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState } from 'react';

function grow(el) {
  if (!el) return;
  el.style.height = 'auto';
  el.style.height = `${el.scrollHeight + 2}px`;
}

// Sizes many text areas with one layout: every write first, then every
// read, then every write, instead of a layout per text area.
export function growText(areas) {
  for (const a of areas) a.style.height = 'auto';
  const heights = areas.map((a) => a.scrollHeight);
  areas.forEach((a, i) => {
    a.style.height = `${heights[i] + 2}px`;
  });
}

export const GrowText = forwardRef(function GrowText(
  { value, loadKey, onCommit, onKeyDown, className, sizedByParent = false, ...rest }, outer,
) {
  const ref = useRef(null);
  const [text, setText] = useState(value);
  useImperativeHandle(outer, () => ref.current);

  useEffect(() => {
    if (document.activeElement !== ref.current) setText(value);
  }, [value, loadKey]);
  const sized = useRef(sizedByParent);
  useLayoutEffect(() => {
    if (sized.current) {
      sized.current = false;
      return;
    }
    grow(ref.current);
  }, [text]);

  return (
    <textarea
      ref={ref}
      rows={1}
      className={className}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        if (onKeyDown) onKeyDown(e, { setText });
        if (e.defaultPrevented) return;
        if (e.key === 'Enter') {
          e.preventDefault();
          e.currentTarget.blur();
        }
      }}
      onBlur={() => onCommit(text, setText)}
      {...rest}
    />
  );
});
