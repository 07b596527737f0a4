// The files attached to a task: a chip per file that opens it in its
// default application, and × to remove it (undoable).
import { fileIcon } from '../../lib/icons.js';
import { sizeText } from '../../lib/files.js';

export function Attachments({ files, act, api, onError }) {
  if (!files.length) return null;
  return (
    <div className="files-inline">
      {files.map((f) => (
        <span key={f.id} className="file">
          <button
            type="button"
            className="chip file-chip"
            title="Open"
            onClick={() => api.openAttachment(f.id).catch((e) => onError(String(e)))}
          >
            {`${fileIcon(f.name)} ${f.name} `}
            <span className="muted">{sizeText(f.size)}</span>
          </button>
          <button type="button" className="x small" title="Remove" onClick={() => act(() => api.removeAttachment(f.id))}>
            ×
          </button>
        </span>
      ))}
    </div>
  );
}
