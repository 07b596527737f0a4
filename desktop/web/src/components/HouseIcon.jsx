// The Home picture: a house outline with a door, in the accent colour.
export function HouseIcon() {
  return (
    <svg className="house-icon" width="1em" height="1em" viewBox="0 0 24 24" aria-hidden="true">
      <path
        d="M3.5 11 12 4l8.5 7M5.8 9.3V20h4.4v-5.2h3.6V20h4.4V9.3"
        fill="none"
        stroke="var(--accent)"
        strokeWidth="2"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}
