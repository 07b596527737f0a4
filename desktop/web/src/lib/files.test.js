import { describe, expect, it } from 'vitest';
import { attachName, dragHasFiles, filesOf, sizeText } from './files.js';

describe('file texts', () => {
  it.each([
    [0, '1 KB'],
    [10, '1 KB'],
    [1536, '2 KB'],
    [1048576, '1024 KB'],
    [1048577, '1.0 MB'],
    [2621440, '2.5 MB'],
    [52428800, '50.0 MB'],
  ])('%i bytes show as %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([
    ['image.png', '2024-05-01T14:03:22.450Z', 'picture-2024-05-01-14-03-22.png'],
    ['', '2026-12-31T23:59:59Z', 'picture-2026-12-31-23-59-59.png'],
    [undefined, '2027-01-01T00:00:00Z', 'picture-2027-01-01-00-00-00.png'],
    ['report.pdf', '2024-05-01T14:03:22Z', 'report.pdf'],
    ['Image.png', '2024-05-01T14:03:22Z', 'Image.png'],
  ])('a pasted %j at %s is named %s', (name, now, out) => {
    expect(attachName(name, new Date(now))).toBe(out);
  });

  it('files of a paste or drop, and drags that carry files', () => {
    expect(filesOf(null)).toEqual([]);
    expect(filesOf({ files: [] })).toEqual([]);
    expect(filesOf({ files: ['a', 'b'] })).toEqual(['a', 'b']);
    expect(dragHasFiles({ types: ['text/plain', 'Files'] })).toBe(true);
    expect(dragHasFiles({ types: ['text/plain'] })).toBe(false);
    expect(dragHasFiles({})).toBe(false);
  });
});
