// The icon of an area, project or context wherever it is shown: its emoji,
// or the folder picture when it has none.
import { iconOf } from '../lib/icons.js';
import { ProjectIcon } from './ProjectIcon.jsx';

export function ItemIcon({ kind, name, id, icon }) {
  const shown = icon ?? iconOf(kind, name, id);
  if (!shown) return <ProjectIcon />;
  return <span className="item-icon">{shown}</span>;
}
