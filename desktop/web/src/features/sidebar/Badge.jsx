// The number beside a sidebar entry; none for 0.
export function Badge({ n, kind, title }) {
  if (!n) return null;
  return (
    <span className={kind ? `badge ${kind}` : 'badge'} title={title}>
      {n}
    </span>
  );
}
