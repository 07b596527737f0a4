// The task menu of a right-clicked row: open, complete or reopen, make it a
// project, move to a list, a project or an area, add a context, delete.
// Every item closes the menu after acting.
//
// Props: row, x, y, side, onClose(), onOpen(id), act(change, opts),
//        api (complete, reopen, deleteTask), move(id, target),
//        makeProject(id).
import { Menu, MenuHeading, MenuItem, MenuSeparator } from '../../components/Menu.jsx';

const LISTS = [['inbox', 'Inbox'], ['next', 'Next Actions'], ['waiting', 'Waiting For'], ['someday', 'Someday/Maybe']];

export function TaskMenu({ row, x, y, side, onClose, onOpen, act, api, move, makeProject }) {
  const open = row.status === 'open';
  const opts = { task: row.id };
  const item = (fn) => () => {
    onClose();
    fn();
  };
  const projects = (side?.projects ?? []).filter((p) => p.status === 'active');
  const areas = side?.areas ?? [];
  const contexts = side?.contexts ?? [];
  // A heading and one move per item, disabled where the task already is.
  const group = (heading, items, kind, has) =>
    items.length > 0 && (
      <>
        <MenuHeading>{heading}</MenuHeading>
        {items.map((it) => (
          <MenuItem key={it.id} disabled={has(it)} onClick={item(() => move(row.id, { kind, id: it.id }))}>
            {it.name}
          </MenuItem>
        ))}
      </>
    );
  return (
    <Menu x={x} y={y} onClose={onClose}>
      <div className="menu-title">{row.title}</div>
      <MenuItem onClick={item(() => onOpen(row.id))}>Open details</MenuItem>
      {open ? (
        <MenuItem onClick={item(() => act(() => api.complete(row.id), opts))}>Complete</MenuItem>
      ) : (
        <MenuItem onClick={item(() => act(() => api.reopen(row.id), opts))}>Reopen</MenuItem>
      )}
      {open && (
        <MenuItem
          title="Needs more than one step? Make it a project; its steps become the project's actions."
          onClick={item(() => makeProject(row.id))}
        >
          Make it a project
        </MenuItem>
      )}
      <MenuHeading>Move to</MenuHeading>
      {LISTS.map(([kind, label]) => (
        <MenuItem key={kind} disabled={row.list === kind} onClick={item(() => move(row.id, { kind }))}>
          {label}
        </MenuItem>
      ))}
      <MenuItem onClick={item(() => move(row.id, { kind: 'today' }))}>Today</MenuItem>
      {group('Project', projects, 'project', (p) => row.project_id === p.id)}
      {group('Area', areas, 'area', (a) => row.area_id === a.id)}
      {group('Add context', contexts, 'context', (c) => (row.contexts ?? []).includes(c.name))}
      <MenuSeparator />
      <MenuItem danger onClick={item(() => act(() => api.deleteTask(row.id), opts))}>
        Delete
      </MenuItem>
    </Menu>
  );
}
