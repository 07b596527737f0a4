import { describe, expect, it } from 'vitest';
import {
  ICON_CHOICES,
  KEYWORD_ROWS,
  autoIcon,
  fileIcon,
  iconCache,
  iconOf,
  keywordIcon,
  nameTokens,
} from './icons.js';

describe('keyword table', () => {
  it('has its thirty rows in order', () => {
    expect(KEYWORD_ROWS).toHaveLength(30);
    expect(KEYWORD_ROWS[0]).toEqual(['💸', ['refund', 'return']]);
    expect(KEYWORD_ROWS[29][0]).toBe('🗓️');
  });

  it('splits names into runs of letters and digits', () => {
    expect(nameTokens('Taxes 2024 — Q1/Q2')).toEqual(['taxes', '2024', 'q1', 'q2']);
    expect(nameTokens('')).toEqual([]);
  });

  it.each([
    ['Taxes 2024', '💰'], // taxes is a keyword of its own
    ['Retirement', '📈'], // a long keyword inside a token
    ['Cats', '🐾'], // a short keyword plus s
    ['Carpool', null], // a short keyword needs the whole token
    ['Car', '🚗'],
    ['Returned parcel', '💸'], // long keyword inside a token
    ['Tax return', '💸'], // the earlier row wins over tax
    ['Home office', '🏠'], // house row comes before the work row
    ['Metals', null], // "me" is short: not inside "metals"
    ['me', '👤'],
    ['TV', '🎬'],
    ['tvs', '🎬'],
    ['Nothing here', null],
  ])('%s gives %s', (name, icon) => {
    expect(keywordIcon(name)).toBe(icon);
  });
});

// The table's rule read literally: the first row with a keyword that
// matches a token, a short keyword matching the whole token or the token
// less a final "s".
function firstRowIcon(name) {
  const tokens = nameTokens(name);
  const hits = (k, t) => (k.length >= 5 ? t.includes(k) : t === k || t === `${k}s`);
  const row = KEYWORD_ROWS.find(([, keywords]) => keywords.some((k) => tokens.some((t) => hits(k, t))));
  return row ? row[0] : null;
}

describe('keyword lookup', () => {
  const keywords = KEYWORD_ROWS.flatMap(([, ks]) => ks);
  // every keyword alone, plus s, inside a word, before and after another
  const names = keywords.flatMap((k) => [k, `${k}s`, `x${k}x`, `${k}es`, `The ${k}`, `${k} tax`, `Rent ${k}`]);
  names.push('Metals', 'Carpool', 'ss', 's', '', 'Cars and gifts', 'Q3 refund vs tax', 'ÉCOLE', '2024');

  it('gives the first matching row for every keyword in every position', () => {
    for (const name of names) expect(keywordIcon(name), name).toBe(firstRowIcon(name));
  });

  it('gives the same icon again from its memory', () => {
    for (const [kind, name] of [['area', 'Taxes 2024'], ['context', '@calls'], ['project', 'Carpool']]) {
      expect(autoIcon(kind, name)).toBe(autoIcon(kind, name));
    }
    expect(autoIcon('project', 'Carpool')).toBeNull();
    expect(autoIcon('area', 'Carpool')).toBe('🗂️'); // kinds are kept apart
    expect(autoIcon('context', undefined)).toBe('📍');
  });
});

describe('automatic icons', () => {
  it.each([
    ['context', '@calls', '📞'],
    ['context', '@carpool', '🚗'], // context words are plain substrings
    ['context', '@computer', '💻'],
    ['context', '@anywhere', '📍'],
    ['context', '@PHONE', '📞'],
    ['area', 'Taxes 2024', '💰'],
    ['area', 'Zzz', '🗂️'],
    ['project', 'Carpool', null],
    ['project', 'Vacation in Spain', '✈️'],
  ])('%s %s gives %s', (kind, name, icon) => {
    expect(autoIcon(kind, name)).toBe(icon);
  });
});

describe('icon cache', () => {
  const side = {
    projects: [
      { id: 'p1', name: 'Garden', icon: '🌻' },
      { id: 'p2', name: 'Carpool', icon: null },
    ],
    areas: [{ id: 'a1', name: 'Work', icon: null }],
    contexts: [
      { id: 'c1', name: '@Calls', icon: '⭐' },
      { id: 'c2', name: '@calls', icon: '🔥' },
    ],
  };
  const cache = iconCache(side);

  it('keys chosen icons by kind#id and kind:lower-name, the later name winning', () => {
    expect(cache.get('project#p1')).toBe('🌻');
    expect(cache.get('project:garden')).toBe('🌻');
    expect(cache.get('context#c1')).toBe('⭐');
    expect(cache.get('context:@calls')).toBe('🔥');
    expect(cache.has('project#p2')).toBe(false);
    expect(cache.size).toBe(5);
  });

  it.each([
    ['context', '@Calls', 'c1', '⭐'], // by id first
    ['context', '@CALLS', undefined, '🔥'], // a chip knows only the name
    ['project', 'garden', undefined, '🌻'],
    ['project', 'Carpool', 'p2', null], // folder picture
    ['area', 'Work', 'a1', '💼'],
    ['context', '@errands', undefined, '🚗'],
  ])('icon of %s %s (%s) is %s', (kind, name, id, icon) => {
    expect(iconOf(kind, name, id, cache)).toBe(icon);
  });

  it('reads an empty record as no chosen icons', () => {
    expect(iconCache(null).size).toBe(0);
  });
});

describe('file icons', () => {
  it.each([
    ['photo.JPG', '🖼️'],
    ['scan.heic', '🖼️'],
    ['report.pdf', '📕'],
    ['notes.final.md', '📄'],
    ['sheet.csv', '📊'],
    ['archive.zip', '📎'],
    ['README', '📎'],
    ['', '📎'],
  ])('%s gives %s', (name, icon) => {
    expect(fileIcon(name)).toBe(icon);
  });
});

describe('icon choices', () => {
  it('are the 30 row icons then 18 more, 48 without repeats', () => {
    expect(ICON_CHOICES).toHaveLength(48);
    expect(new Set(ICON_CHOICES).size).toBe(48);
    expect(ICON_CHOICES.slice(0, 30)).toEqual(KEYWORD_ROWS.map(([i]) => i));
    expect(ICON_CHOICES.slice(30, 32)).toEqual(['📞', '✉️']);
    expect(ICON_CHOICES[47]).toBe('🗂️');
  });
});
