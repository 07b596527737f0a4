// Icons of areas, projects and contexts: the one the user chose, else one
// derived from the name; and icons of attached files by their extension.

// Context names are matched by plain substrings: "@carpool" is about a car.
// The first rule with a hit wins.
const CONTEXT_RULES = [
  [['call', 'phone'], '📞'],
  [['shop', 'store', 'buy', 'grocer'], '🛍️'],
  [['errand', 'out', 'car', 'town'], '🚗'],
  [['computer', 'pc', 'online', 'web', 'laptop'], '💻'],
  [['email', 'mail'], '✉️'],
  [['home', 'house'], '🏠'],
  [['office', 'work'], '🏢'],
  [['agenda', 'meet', 'talk'], '👥'],
  [['read'], '📖'],
  [['wait'], '⏳'],
];
const CONTEXT_FALLBACK = '📍';

// Areas and projects: the first row with a matching keyword gives the icon.
export const KEYWORD_ROWS = [
  ['💸', ['refund', 'return']],
  ['📈', ['invest', 'stock', 'trading', 'retire']],
  ['💰', ['money', 'finance', 'budget', 'bank', 'tax', 'taxes', 'savings']],
  ['🧾', ['bill', 'payment', 'invoice', 'rent']],
  ['✈️', ['travel', 'trip', 'flight', 'vacation', 'hotel', 'booking']],
  ['🦷', ['dentist', 'dental', 'teeth', 'tooth']],
  ['🩺', ['doctor', 'health', 'medical', 'hospital', 'medicine', 'pharmacy']],
  ['👪', ['family', 'kids', 'mom', 'dad', 'parents']],
  ['🏠', ['house', 'home', 'apartment', 'repair', 'yard']],
  ['🎬', ['movie', 'film', 'tv']],
  ['🎷', ['music', 'jazz', 'band', 'gig', 'concert', 'song', 'sax', 'piano']],
  ['⚖️', ['law', 'legal', 'court', 'claim', 'claims', 'lawyer', 'lawsuit']],
  ['🖥️', ['server', 'backup', 'network']],
  ['💻', ['computer', 'software', 'code', 'app', 'website', 'site']],
  ['📱', ['mobile', 'phone']],
  ['🚗', ['car', 'vehicle', 'auto']],
  ['💼', ['work', 'job', 'office', 'business', 'client', 'clients']],
  ['👤', ['personal', 'me', 'self']],
  ['🛍️', ['shop', 'shopping', 'buy', 'grocery', 'groceries']],
  ['🎁', ['gift', 'birthday', 'christmas', 'holiday', 'party', 'wedding']],
  ['📚', ['school', 'learn', 'study', 'course', 'class']],
  ['📖', ['book', 'books', 'read', 'reading']],
  ['🏋️', ['fitness', 'gym', 'exercise', 'workout', 'run', 'running']],
  ['🍳', ['food', 'cook', 'cooking', 'recipe', 'meal', 'dinner']],
  ['🐾', ['pet', 'dog', 'cat', 'vet']],
  ['🌱', ['garden', 'plant', 'plants']],
  ['🧹', ['clean', 'cleaning', 'organize', 'declutter']],
  ['📦', ['move', 'moving', 'storage']],
  ['🛡️', ['insurance']],
  ['🗓️', ['upcoming', 'later', 'plan', 'plans']],
];
const AREA_FALLBACK = '🗂️';

// Short keywords would hit inside unrelated words ("car" in "carpool"), so
// below this length a keyword must be the whole token or the token plus "s".
const WHOLE_TOKEN_BELOW = 5;

// The icon picker's choices: every keyword icon, then a few general ones.
export const ICON_CHOICES = [
  ...KEYWORD_ROWS.map(([icon]) => icon),
  '📞', '✉️', '🏢', '👥', '📍', '🚀', '⭐', '❤️', '🔧', '🎨', '📷', '⚽', '🏖️', '🎓', '💡',
  '🔥', '✅', '🗂️',
];

export const ICON_KINDS = ['project', 'area', 'context'];

// The runs of letters a-z and digits 0-9 of the lower-case name.
export function nameTokens(name) {
  return String(name ?? '').toLowerCase().match(/[a-z0-9]+/g) ?? [];
}

// The keyword table as lookups: short keywords by their exact text, long ones
// as a list to search inside tokens; each with the index of its row, so that
// the lowest index of a hit is the first matching row.
const SHORT_KEYWORDS = new Map();
const LONG_KEYWORDS = [];
KEYWORD_ROWS.forEach(([, keywords], row) => {
  for (const k of keywords) {
    if (k.length >= WHOLE_TOKEN_BELOW) LONG_KEYWORDS.push([k, row]);
    else if (!SHORT_KEYWORDS.has(k)) SHORT_KEYWORDS.set(k, row);
  }
});

// The lower of before and the first row hit by one token: the token itself or the token
// less a final "s" is a short keyword, or a long keyword is inside it.
function tokenRow(token, before) {
  let best = Math.min(before, SHORT_KEYWORDS.get(token) ?? before);
  if (token.endsWith('s')) best = Math.min(best, SHORT_KEYWORDS.get(token.slice(0, -1)) ?? best);
  for (const [k, row] of LONG_KEYWORDS) {
    if (row >= best) break;
    if (token.includes(k)) best = row;
  }
  return best;
}

// The keyword table's icon for an area or project name, or null.
export function keywordIcon(name) {
  let best = Infinity;
  for (const token of nameTokens(name)) best = tokenRow(token, best);
  return best === Infinity ? null : KEYWORD_ROWS[best][0];
}

export function contextIcon(name) {
  const lower = String(name ?? '').toLowerCase();
  for (const [words, icon] of CONTEXT_RULES) {
    if (words.some((w) => lower.includes(w))) return icon;
  }
  return CONTEXT_FALLBACK;
}

function deriveIcon(kind, name) {
  if (kind === 'context') return contextIcon(name);
  if (kind === 'area') return keywordIcon(name) ?? AREA_FALLBACK;
  return keywordIcon(name);
}

// Names are few and drawn again on every render of the sidebar and the
// lists, so derived icons are kept; the bound only stops a long session of
// renames from growing it without end.
const derived = new Map();
const DERIVED_KEPT = 5000;

// The icon derived from the name; null for a project that matches nothing
// (it is drawn with the folder picture).
export function autoIcon(kind, name) {
  const key = `${kind}:${name ?? ''}`;
  let icon = derived.get(key);
  if (icon === undefined) {
    if (derived.size >= DERIVED_KEPT) derived.clear();
    icon = deriveIcon(kind, name);
    derived.set(key, icon);
  }
  return icon;
}

const SIDEBAR_GROUPS = [
  ['project', 'projects'],
  ['area', 'areas'],
  ['context', 'contexts'],
];

// The chosen icons of a sidebar record, under kind#id and kind:lower-name.
// Of two items of a kind with the same name, the later one keeps the name.
export function iconCache(side) {
  const cache = new Map();
  for (const [kind, field] of SIDEBAR_GROUPS) {
    for (const item of side?.[field] ?? []) {
      if (!item?.icon) continue;
      cache.set(`${kind}#${item.id}`, item.icon);
      cache.set(`${kind}:${String(item.name ?? '').toLowerCase()}`, item.icon);
    }
  }
  return cache;
}

// The cache of the last sidebar record the main screen rendered with, so
// that places knowing only a name (task-row chips) find the chosen icon.
let current = new Map();

export function rememberIcons(side) {
  current = iconCache(side);
}

// The icon of an item: chosen by id, chosen by name, else automatic; null
// means the folder picture.
export function iconOf(kind, name, id, cache = current) {
  if (id !== undefined && id !== null) {
    const byId = cache.get(`${kind}#${id}`);
    if (byId) return byId;
  }
  const byName = cache.get(`${kind}:${String(name ?? '').toLowerCase()}`);
  if (byName) return byName;
  return autoIcon(kind, name);
}

const FILE_ICONS = [
  [['png', 'jpg', 'jpeg', 'gif', 'webp', 'heic', 'bmp'], '🖼️'],
  [['pdf'], '📕'],
  [['doc', 'docx', 'txt', 'rtf', 'md'], '📄'],
  [['xls', 'xlsx', 'csv'], '📊'],
];

export function fileIcon(fileName) {
  const ext = String(fileName ?? '').split('.').pop().toLowerCase();
  for (const [exts, icon] of FILE_ICONS) {
    if (exts.includes(ext)) return icon;
  }
  return '📎';
}
