// Where each Microsoft To Do list goes: the seven choices of the import
// dialog and the rule each one stands for.

export const OPTION_KEYS = ['area', 'someday', 'inbox', 'waiting', 'context', 'projects', 'skip'];

// "@" and the list's name trimmed, in lower case, each run of white space
// made one "-".
export function contextNameFor(listName) {
  return '@' + String(listName).trim().toLowerCase().replace(/\s+/g, '-');
}

// The context a list's "context" choice uses: the proposed rule's own name
// when it proposes a context, else one made from the list's name.
export function contextOf(preview) {
  const rule = preview.rule ?? {};
  if (rule.as === 'context' && typeof rule.name === 'string') return rule.name;
  return contextNameFor(preview.name);
}

// The choice a list starts with, from its proposed rule.
export function preselect(rule) {
  if (!rule || typeof rule.as !== 'string') return 'inbox';
  if (rule.as === 'area') return rule.someday ? 'someday' : 'area';
  return OPTION_KEYS.includes(rule.as) ? rule.as : 'inbox';
}

export function optionLabel(key, preview) {
  const n = preview.name;
  switch (key) {
    case 'area': return `Next Actions, in area "${n}"`;
    case 'someday': return `Someday/Maybe, in area "${n}"`;
    case 'inbox': return 'Inbox';
    case 'waiting': return 'Waiting For';
    case 'context': return `Next Actions, context ${contextOf(preview)}`;
    case 'projects': return 'Projects (each task becomes a project)';
    default: return 'Leave out';
  }
}

export function ruleOf(key, preview) {
  switch (key) {
    case 'area': return { as: 'area', someday: false };
    case 'someday': return { as: 'area', someday: true };
    case 'context': return { as: 'context', name: contextOf(preview) };
    default: return { as: key };
  }
}

// The rules argument of mstodo_import: every list's name to its chosen rule.
export function rulesOf(previews, choice) {
  const rules = {};
  for (const p of previews) rules[p.name] = ruleOf(choice[p.name] ?? preselect(p.rule), p);
  return rules;
}

// The open tasks that an import with these choices brings in.
export function openToImport(previews, choice) {
  return previews.reduce((sum, p) => ((choice[p.name] ?? preselect(p.rule)) === 'skip' ? sum : sum + p.open), 0);
}

// The main screen's toast after an import.
export function importedText(r) {
  const base = `Imported ${r.tasks_open} open tasks, ${r.repeating} repeating, ${r.projects} projects`;
  return r.skipped_existing > 0 ? `${base} (${r.skipped_existing} already here)` : base;
}
