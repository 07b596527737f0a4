// Every command the page can send is a name the native command table knows.
// The table is read from the C++ source text wherever it lives under
// desktop/, so a move of that file does not hide a misspelt name.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { COMMANDS, DIRECT_COMMANDS } from './api.js';

const DESKTOP = resolve(__dirname, '../../../..');
const ROW = /\{\s*"([a-z_]+)"\s*,\s*Runs::/g;

function sourceFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    if (name === 'web' || name.startsWith('.')) continue;
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sourceFiles(path));
    else if (/\.(cpp|hpp|h|cc)$/.test(name)) out.push(path);
  }
  return out;
}

function nativeNames() {
  const names = new Set();
  for (const file of sourceFiles(DESKTOP)) {
    for (const m of readFileSync(file, 'utf8').matchAll(ROW)) names.add(m[1]);
  }
  return names;
}

describe('command client', () => {
  const native = nativeNames();

  it('finds the native command table', () => {
    expect(native.size).toBeGreaterThanOrEqual(50);
  });

  it.each(COMMANDS.map(([method, cmd]) => [method, cmd]))('%s sends %s, a native command', (_m, cmd) => {
    expect(native.has(cmd)).toBe(true);
  });

  it.each(DIRECT_COMMANDS)('direct command %s is a native command', (cmd) => {
    expect(native.has(cmd)).toBe(true);
  });

  it('never sends the three commands the page leaves alone', () => {
    const sent = new Set([...COMMANDS.map((c) => c[1]), ...DIRECT_COMMANDS]);
    for (const cmd of ['app_order', 'import_mstodo', 'sync_resume']) expect(sent.has(cmd)).toBe(false);
  });
});
