// The header above a project, area or context view's tasks (project
// status, area, pin to Home, delete, notes). (Placeholder.)
//
// Props: nav {kind, id}, side, projectInfo (the project view's info, null
//        until loaded), go(view), act(change, opts), refresh().
export function ListHeader() {
  return null;
}
