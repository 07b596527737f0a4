// The Home layout: an ordered list of card keys stored on the native side as
// the synced setting "home" (set_home), handed back by the sidebar record as
// JSON text. This module reads the layout, turns keys into cards and builds
// the new layouts and undo labels of every change the user can make.

export const STANDARD_CARDS = [
  'inbox', 'today', 'starred', 'next', 'waiting', 'scheduled', 'someday', 'logbook', 'review',
];

// The standard cards: icon, label, colour, the count they show (none for
// the Logbook and the Weekly Review).
const STANDARD = {
  inbox: { icon: '📥', label: 'Inbox', color: '#2f6fd6', count: 'inbox' },
  today: { icon: '🌞', label: 'Today', color: '#e8890c', count: 'today' },
  starred: { icon: '⭐', label: 'Starred', color: '#c9a200', count: 'starred' },
  next: { icon: '➡️', label: 'Next Actions', color: '#2f7d6d', count: 'next' },
  waiting: { icon: '⏳', label: 'Waiting For', color: '#8a55c9', count: 'waiting' },
  scheduled: { icon: '📅', label: 'Scheduled', color: '#d6453d', count: 'scheduled' },
  someday: { icon: '💭', label: 'Someday', color: '#6b7780', count: 'someday' },
  logbook: { icon: '✅', label: 'Logbook', color: '#3a9a5b', count: null },
  review: { icon: '🔁', label: 'Weekly Review', color: '#2f7d6d', count: null },
};

// Item cards: where the sidebar record keeps the items, and their colour.
const ITEM_KINDS = {
  project: { list: 'projects', color: '#2f7d6d' },
  area: { list: 'areas', color: '#6b7780' },
  context: { list: 'contexts', color: '#8a55c9' },
};

export const ARRANGE_LABEL = 'Arrange Home';
export const STANDARD_LABEL = 'Standard Home cards';
export const removeLabel = (label) => `Remove "${label}" from Home`;
export const addLabel = (label) => `Add "${label}" to Home`;

// The layout from the sidebar record's home text: the text elements of a
// JSON array, in order; the standard cards when the text is missing,
// unreadable or not an array.
export function readLayout(homeText) {
  if (typeof homeText !== 'string') return [...STANDARD_CARDS];
  let value;
  try {
    value = JSON.parse(homeText);
  } catch {
    return [...STANDARD_CARDS];
  }
  if (!Array.isArray(value)) return [...STANDARD_CARDS];
  return value.filter((k) => typeof k === 'string');
}

export function sameKeys(a, b) {
  return a.length === b.length && a.every((k, i) => k === b[i]);
}

export function isStandard(layout) {
  return sameKeys(layout, STANDARD_CARDS);
}

// The card for a key, or null when the key gives none (an unknown key, or an
// item that is not in the sidebar record: deleted, or a finished project).
// A card: {key, label, color, count (a number or null), alert, nav, and
// either icon (an emoji) or item {kind, id, name, icon} for item cards}.
export function cardFor(key, side) {
  const std = Object.prototype.hasOwnProperty.call(STANDARD, key) ? STANDARD[key] : null;
  if (std) {
    const counts = side?.counts ?? {};
    const count = std.count ? (counts[std.count] ?? 0) : null;
    return {
      key,
      icon: std.icon,
      label: std.label,
      color: std.color,
      count,
      alert: key === 'today' && (counts.overdue ?? 0) > 0,
      nav: { kind: key },
    };
  }
  const colon = key.indexOf(':');
  if (colon < 0) return null;
  const kind = key.slice(0, colon);
  const id = key.slice(colon + 1);
  const spec = Object.prototype.hasOwnProperty.call(ITEM_KINDS, kind) ? ITEM_KINDS[kind] : null;
  if (!spec) return null;
  const item = (side?.[spec.list] ?? []).find((it) => it.id === id);
  if (!item) return null;
  return {
    key,
    item: { kind, id, name: item.name, icon: item.icon ?? null },
    label: item.name,
    color: spec.color,
    count: item.open ?? 0,
    alert: false,
    nav: { kind, id },
  };
}

// The cards of a layout, skipping keys that give none.
export function cardsOf(layout, side) {
  return layout.map((k) => cardFor(k, side)).filter(Boolean);
}

// The keys that could still be added, in the order the add chips show them:
// the standard keys, then projects, areas and contexts of the sidebar
// record; never a key already in the layout or one that gives no card.
export function addableCards(layout, side) {
  const keys = [
    ...STANDARD_CARDS,
    ...(side?.projects ?? []).map((p) => `project:${p.id}`),
    ...(side?.areas ?? []).map((a) => `area:${a.id}`),
    ...(side?.contexts ?? []).map((c) => `context:${c.id}`),
  ];
  const taken = new Set(layout);
  return keys.filter((k) => !taken.has(k)).map((k) => cardFor(k, side)).filter(Boolean);
}

export function withoutKey(layout, key) {
  return layout.filter((k) => k !== key);
}

export function withKey(layout, key) {
  return [...layout, key];
}

// The working order of a drag: the dragged key taken out and put in at the
// place of the card under the pointer.
export function moveKey(order, dragged, over) {
  if (dragged === over) return order;
  const to = order.indexOf(over);
  if (to < 0 || !order.includes(dragged)) return order;
  const rest = order.filter((k) => k !== dragged);
  rest.splice(to, 0, dragged);
  return rest;
}

// The change a pin button makes for a key: {cards, label}.
export function pinChange(layout, key, label) {
  return layout.includes(key)
    ? { cards: withoutKey(layout, key), label: removeLabel(label) }
    : { cards: withKey(layout, key), label: addLabel(label) };
}
