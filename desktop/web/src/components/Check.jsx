// A round check mark button (class "check", "on" with "✓" when ticked).
//
// Props: on, title, onClick(event), size ("big" | "small" | none).
export function Check({ on, title, onClick, size }) {
  const cls = ['check', size, on && 'on'].filter(Boolean).join(' ');
  return (
    <button type="button" className={cls} title={title} aria-label={title} onClick={onClick}>
      {on ? '✓' : ''}
    </button>
  );
}
