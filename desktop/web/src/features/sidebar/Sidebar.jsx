// The sidebar: the left column beside Home or a list screen. (Placeholder
// until the sidebar is built: the brand, the search field and the lists.)
//
// Props the main screen passes:
//   side          the sidebar record (counts, contexts, areas, projects,
//                 undo, undo_id, last_seq, today, home); null until loaded
//   nav, home     the current view {kind, id?} and whether Home shows
//   go(view)      go to a view (clears the selection, hides Home)
//   goHome()      the brand button: show Home and refresh
//   act(change, {task, say}) → Promise<boolean>   see app/MainScreen.jsx
//   move(id, target)        move a task (toast "Already there, nothing changed")
//   foldProject(source, target)   fold a project into another
//   refresh()     reload the screen → Promise<sidebar record | null>
//   search, setSearch(text) the search field's text, held by the main screen
//   openSettings()          open the settings menu (the gear button)
//   children      the sync status, shown at the foot (class "side-foot")
// The search field has id "search" (Ctrl+F focuses it). The brand's text
// "Orvane" sits in an element with class "brand".
export function Sidebar({ side, nav, home, go, goHome, search, setSearch, children }) {
  const items = [
    ['inbox', 'Inbox', '📥'], ['today', 'Today', '🌞'], ['starred', 'Starred', '⭐'],
    ['next', 'Next Actions', '➡️'], ['waiting', 'Waiting For', '⏳'], ['scheduled', 'Scheduled', '📅'],
    ['someday', 'Someday/Maybe', '💭'], ['review', 'Weekly Review', '🔁'], ['logbook', 'Logbook', '✅'],
  ];
  const submit = (e) => {
    if (e.key === 'Enter' && search.trim()) go({ kind: 'search', id: search.trim() });
    if (e.key === 'Escape') setSearch('');
  };
  return (
    <nav className="sidebar">
      <button type="button" className={home ? 'brand-home on' : 'brand-home'} title="Home" onClick={goHome}>
        <span className="brand">Orvane</span>
      </button>
      <input id="search" className="search" placeholder="Search  (Ctrl+F)" value={search}
        onChange={(e) => setSearch(e.target.value)} onKeyDown={submit} />
      {items.map(([kind, label, icon]) => (
        <button type="button" key={kind} data-view={kind}
          className={!home && nav.kind === kind ? 'side-item active' : 'side-item'}
          onClick={() => go({ kind })}>
          {icon} {label} {side?.counts?.[kind] > 0 && <span className="badge">{side.counts[kind]}</span>}
        </button>
      ))}
      <div className="side-foot">{children}</div>
    </nav>
  );
}
