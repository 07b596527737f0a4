// A one-line text area that grows with its text: Enter inserts nothing and
// leaves the field. It shows `value` unless it has the focus, so a refresh
// never overwrites the text being typed.
import { forwardRef, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState } from 'react';

function grow(el) {
  if (!el) return;
  el.style.height = 'auto';
  el.style.height = `${el.scrollHeight + 2}px`;
}

export const GrowText = forwardRef(function GrowText(
  { value, onCommit, onKeyDown, className, ...rest }, outer,
) {
  const ref = useRef(null);
  const [text, setText] = useState(value);
  useImperativeHandle(outer, () => ref.current);

  useEffect(() => {
    if (document.activeElement !== ref.current) setText(value);
  }, [value]);
  useLayoutEffect(() => grow(ref.current));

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
