import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, openFiles } from './shell.js';

afterEach(() => {
  delete window.webkit;
  vi.unstubAllGlobals();
});

function bridge(reply) {
  const postMessage = vi.fn(() => Promise.resolve(reply));
  window.webkit = { messageHandlers: { orvane: { postMessage }, shell: { postMessage } } };
  return postMessage;
}

describe('the native door', () => {
  it('posts file bytes as the body, the other arguments as JSON in the query', async () => {
    const post = bridge('{"ok":null}');
    const fetch = vi.fn(() => Promise.resolve({ json: () => Promise.resolve({ ok: ['id1'] }) }));
    vi.stubGlobal('fetch', fetch);
    const file = new Blob([new Uint8Array(1000)]);
    expect(await invoke('add_attachment_bytes', { taskId: 't1', name: 'a b&c?.png', bytes: file }))
      .toEqual(['id1']);
    const [url, init] = fetch.mock.calls[0];
    const [path, query] = url.split('?args=');
    expect(path).toBe('/command/add_attachment_bytes');
    expect(JSON.parse(decodeURIComponent(query))).toEqual({ taskId: 't1', name: 'a b&c?.png' });
    expect(init.method).toBe('POST');
    expect(init.body.byteLength).toBe(1000);
    expect(post).not.toHaveBeenCalled();
    for (const bytes of [new Uint8Array([1, 2]), new ArrayBuffer(2)]) {
      await invoke('add_attachment_bytes', { taskId: 't1', name: 'x', bytes });
    }
    expect(fetch).toHaveBeenCalledTimes(3);
  });

  it('a posted command fails with its error text; a list of numbers still goes by message', async () => {
    const post = bridge('{"ok":["id2"]}');
    vi.stubGlobal('fetch', () => Promise.resolve({ json: () => Promise.resolve({ error: 'Query returned no rows' }) }));
    await expect(invoke('add_attachment_bytes', { taskId: 'x', name: 'n', bytes: new Blob(['a']) }))
      .rejects.toBe('Query returned no rows');
    expect(await invoke('add_attachment_bytes', { taskId: 't', name: 'n', bytes: [1, 2] })).toEqual(['id2']);
    expect(post).toHaveBeenCalledWith({ cmd: 'add_attachment_bytes', args: { taskId: 't', name: 'n', bytes: [1, 2] } });
  });

  it('the open-file dialog answers paths or null', async () => {
    const post = bridge('["/home/u/a.txt"]');
    expect(await openFiles({ multiple: true, title: 'Attach files or pictures' })).toEqual(['/home/u/a.txt']);
    expect(post).toHaveBeenCalledWith({ op: 'openFiles', multiple: true, title: 'Attach files or pictures' });
    bridge('null');
    expect(await openFiles({ multiple: true, title: 'T' })).toBe(null);
  });
});
