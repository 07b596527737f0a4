// The folder picture of a project without an icon: an accent-filled folder
// with a light band under its tab, one text height square.
export function ProjectIcon({ title }) {
  return (
    <svg className="project-icon" width="1em" height="1em" viewBox="0 0 24 24" aria-hidden={title ? undefined : 'true'} role={title ? 'img' : undefined}>
      {title && <title>{title}</title>}
      <path
        d="M3 6.5A1.5 1.5 0 0 1 4.5 5h4.6l2 2.2h8.4A1.5 1.5 0 0 1 21 8.7v9.8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z"
        fill="var(--accent)"
        stroke="var(--accent)"
        strokeWidth="1.4"
        strokeLinejoin="round"
      />
      <rect x="3.7" y="9.4" width="16.6" height="1.3" fill="var(--panel)" opacity="0.75" />
    </svg>
  );
}
