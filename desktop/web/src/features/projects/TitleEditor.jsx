// The inline title editor of a project, area or context view's title.
// (Placeholder: shows the title.)
//
// Props: kind, item (the Named record in the sidebar), title (the shown
//        title), act(change, opts).
export function TitleEditor({ title }) {
  return <span className="title-text">{title}</span>;
}
