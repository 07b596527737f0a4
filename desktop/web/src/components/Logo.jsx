// The app's logo: a rounded square in the brand's diagonal gradient carrying
// a white badge with a green check mark. The style sheet sizes it.
export function Logo() {
  return (
    <svg className="logo" viewBox="0 0 1024 1024" aria-hidden="true">
      <defs>
        <linearGradient id="orvane-logo-fill" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#2f7d6d" />
          <stop offset="1" stopColor="#1d5b50" />
        </linearGradient>
      </defs>
      <rect x="64" y="64" width="896" height="896" rx="200" ry="200" fill="url(#orvane-logo-fill)" />
      <circle cx="512" cy="512" r="280" fill="#ffffff" />
      <path
        d="M382 520l94 94 176-196"
        fill="none"
        stroke="#2f7d6d"
        strokeWidth="72"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}
