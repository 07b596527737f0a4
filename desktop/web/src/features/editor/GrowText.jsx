// A one-line text area that grows with its text: Enter inserts nothing and
// leaves the field. Whenever `value` or `loadKey` changes (give it something
// new with every load, such as the loaded record) it takes `value` unless it
// has the focus or holds typing not yet left, so a refresh never overwrites
// the text being typed, and a text that was left in it unsaved (a failed
// save) gives way to the stored one at the next load. onCommit(text,
// setText) runs when it is left after typing; a commit that saves nothing
// should put `value` back with setText. Left without typing it takes
// `value` (which may have changed elsewhere meanwhile) and commits nothing.
// Going away with typing not yet left (its editor closed before the field
// lost the focus), it commits when canSave() says the record still exists.
// onBlur, when given, runs after that on every leaving.
// With `sizedByParent` its first height is set by the parent, which sizes a
// whole list in one layout pass (growText below).
import { forwardRef, useImperativeHandle, useLayoutEffect, useRef } from 'react';
import { useDraft } from '../../lib/useDraft.js';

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
  { value, loadKey, onCommit, onKeyDown, onBlur, canSave, className, sizedByParent = false, ...rest }, outer,
) {
  const ref = useRef(null);
  const draft = useDraft(value, ref, loadKey);
  const { text, setText } = draft;
  useImperativeHandle(outer, () => ref.current);

  const latest = useRef(null);
  latest.current = { draft, onCommit, canSave };
  useLayoutEffect(() => () => {
    const l = latest.current;
    if (l.draft.typed() && l.canSave?.()) l.onCommit(l.draft.text, () => {});
  }, []);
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
      onChange={(e) => draft.type(e.target.value)}
      onKeyDown={(e) => {
        if (onKeyDown) onKeyDown(e, { setText });
        if (e.defaultPrevented) return;
        if (e.key === 'Enter') {
          e.preventDefault();
          e.currentTarget.blur();
        }
      }}
      onBlur={(e) => {
        const typed = draft.leave();
        if (typed !== null) onCommit(typed, setText);
        onBlur?.(e);
      }}
      {...rest}
    />
  );
});
