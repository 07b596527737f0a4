// The projects screen (the "projects" view's content). (Placeholder.)
//
// Props: side, go(view), act(change, opts), refresh(), foldProject(source,
//        target), help (the "projects" help card element to show when
//        there are no projects and the card is not open; may be null).
export function ProjectsScreen() {
  return <div className="projects" />;
}
