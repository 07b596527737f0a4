// The settings gear: a toothed wheel around a hole, in the accent colour.
const TEETH = [0, 45, 90, 135, 180, 225, 270, 315];

export function GearIcon() {
  return (
    <svg className="gear-icon" width="1em" height="1em" viewBox="0 0 24 24" aria-hidden="true">
      <g fill="var(--accent)">
        {TEETH.map((deg) => (
          <rect key={deg} x="10.3" y="1.8" width="3.4" height="5" rx="0.8" transform={`rotate(${deg} 12 12)`} />
        ))}
      </g>
      <circle cx="12" cy="12" r="6.2" fill="none" stroke="var(--accent)" strokeWidth="3.2" />
    </svg>
  );
}
