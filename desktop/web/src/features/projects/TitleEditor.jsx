// The inline title editor of a project, area or context view: a one-line
// field exactly as wide as its text that renames the item when left.
//
// Props: kind ("project", "area", "context"), item (its record in the
//        sidebar), title (the shown title), act(change, opts).
import { useRef } from 'react';
import { api } from '../../lib/native/api.js';
import { useDraft } from '../../lib/useDraft.js';
import './projects.css';

export function TitleEditor({ kind, item, title, act }) {
  const saved = item?.name ?? title ?? '';
  const ref = useRef(null);
  // Follows the name when it changes elsewhere (a rename here, sync, undo),
  // except while the name is being typed: leaving the field then saves the
  // typed name, or takes the new one when nothing was typed.
  const draft = useDraft(saved, ref);
  const { text, setText } = draft;

  const leave = () => {
    const typed = draft.leave();
    if (typed === null) return;
    const name = typed.trim();
    if (!name || name === saved) {
      setText(saved);
      return;
    }
    act(() => (kind === 'project' ? api.updateProject(item.id, { title: name }) : api.rename(kind, item.id, name)));
  };

  const onKeyDown = (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      ref.current?.blur();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      setText(saved);
      // Leave after the saved name is back, so that leaving sees no change.
      setTimeout(() => ref.current?.blur(), 0);
    }
  };

  return (
    <span className="title-edit" data-v={text}>
      <textarea
        ref={ref}
        rows={1}
        value={text}
        spellCheck={false}
        title="Click to rename"
        aria-label="Name"
        onChange={(e) => draft.type(e.target.value.replace(/\r?\n/g, ' '))}
        onKeyDown={onKeyDown}
        onBlur={leave}
      />
    </span>
  );
}
