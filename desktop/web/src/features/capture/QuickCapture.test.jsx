import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setShell } from '../../lib/native/shell.js';
import { PLACEHOLDER, QuickCapture } from './QuickCapture.jsx';

afterEach(() => {
  cleanup();
  setShell(null);
});

// The capture window's shell: commands answered by `capture`, the window's
// own requests recorded.
function shell(capture) {
  const s = {
    calls: [],
    emitted: [],
    hidden: 0,
    invoke: async (cmd, args) => {
      s.calls.push([cmd, args]);
      return cmd === 'capture' ? capture(args) : null;
    },
    emit: async (event) => s.emitted.push(event),
    hide: async () => {
      s.hidden += 1;
    },
  };
  setShell(s);
  return s;
}

function typeInto(text) {
  const field = document.querySelector('.quick-capture input');
  fireEvent.change(field, { target: { value: text } });
  return field;
}

// The page after Enter on text whose capture failed: the text kept, the
// failure as the placeholder.
async function failedCapture(text) {
  const s = shell(() => {
    throw 'database is locked';
  });
  render(<QuickCapture />);
  const field = typeInto(text);
  fireEvent.keyDown(field, { key: 'Enter' });
  await waitFor(() => expect(field.placeholder).toBe('database is locked'));
  return { s, field };
}

// The document hidden, as the web view reports a window that was hidden or
// minimised by anyone, the window manager included.
function hideDocument() {
  const hidden = vi.spyOn(document, 'hidden', 'get').mockReturnValue(true);
  try {
    document.dispatchEvent(new Event('visibilitychange'));
  } finally {
    hidden.mockRestore();
  }
}

describe('the quick capture page', () => {
  it('Enter stores the trimmed text, tells the main window, wakes sync and hides', async () => {
    const s = shell(() => 'new-id');
    render(<QuickCapture />);
    const field = typeInto('  Buy oat milk ');
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(s.hidden).toBe(1));
    expect(s.calls).toContainEqual(['capture', { title: 'Buy oat milk' }]);
    expect(s.calls.map(([cmd]) => cmd)).toContain('sync_soon');
    expect(s.emitted).toEqual(['captured']);
    expect(field.value).toBe('');
  });

  it('a failed capture keeps the window and the text; the failure shows once the field is empty', async () => {
    const { s, field } = await failedCapture('Call the plumber');
    expect(field.value).toBe('Call the plumber');
    expect(s.hidden).toBe(0);
    expect(s.emitted).toEqual([]);
    // Enter tries again with the same text
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(s.calls.filter(([cmd]) => cmd === 'capture')).toHaveLength(2));
    expect(s.calls.at(-1)).toEqual(['capture', { title: 'Call the plumber' }]);
  });

  // How the window goes away: leaving it makes the page hide it; the window
  // manager's close or minimise hides it without asking the page.
  it.each([
    ['losing the focus hides the window', () => window.dispatchEvent(new Event('blur')), 1],
    ['the window hidden by anything else', hideDocument, 0],
  ])('%s: the text and the message go at once', async (_, leave, hideRequests) => {
    const { s, field } = await failedCapture('Half typed');
    act(leave);
    expect(s.hidden).toBe(hideRequests);
    expect(field.value).toBe('');
    expect(field.placeholder).toBe(PLACEHOLDER);
    // shown again: what is typed now is all that Enter stores
    s.invoke = async (cmd, args) => {
      s.calls.push([cmd, args]);
      return 'new-id';
    };
    fireEvent.keyDown(typeInto('Buy milk'), { key: 'Enter' });
    await waitFor(() => expect(s.hidden).toBe(hideRequests + 1));
    expect(s.calls.filter(([cmd]) => cmd === 'capture').at(-1)).toEqual(['capture', { title: 'Buy milk' }]);
  });

  it('Escape and an empty Enter hide it without storing anything', () => {
    const s = shell(vi.fn());
    render(<QuickCapture />);
    fireEvent.keyDown(typeInto('Not this'), { key: 'Escape' });
    fireEvent.keyDown(typeInto('   '), { key: 'Enter' });
    expect(s.hidden).toBe(2);
    expect(s.calls).toEqual([]);
  });

  it('a second Enter while the capture is being stored does nothing: one task', async () => {
    let stored;
    const s = shell(() => new Promise((resolve) => {
      stored = resolve;
    }));
    render(<QuickCapture />);
    const field = typeInto('QC x0');
    fireEvent.keyDown(field, { key: 'Enter' });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(stored).toBeTypeOf('function'));
    fireEvent.keyDown(field, { key: 'Enter' });
    stored('new-id');
    await waitFor(() => expect(s.hidden).toBe(1));
    expect(s.calls.filter(([cmd]) => cmd === 'capture')).toEqual([['capture', { title: 'QC x0' }]]);
    expect(s.emitted).toEqual(['captured']);
    // the next capture is taken again
    fireEvent.keyDown(typeInto('QC x1'), { key: 'Enter' });
    await waitFor(() => expect(s.calls.filter(([cmd]) => cmd === 'capture')).toHaveLength(2));
    // settled, so that the page's command queue is free for what follows
    stored('other-id');
    await waitFor(() => expect(s.hidden).toBe(2));
  });

  it('an Enter handled after a capture, before the page has drawn itself again, stores nothing more', async () => {
    let field;
    let pressed = false;
    const s = shell(() => 'new-id');
    // The window is hidden once the capture is stored; the next Enter comes
    // a few promise turns later (the capture's own ending has run by then),
    // but before any task of the page: the way a key queued in the web
    // view meets a page that has not drawn itself since the capture.
    s.hide = async () => {
      s.hidden += 1;
      if (pressed) return;
      pressed = true;
      let later = Promise.resolve();
      for (let i = 0; i < 10; i += 1) later = later.then(() => {});
      later.then(() => fireEvent.keyDown(field, { key: 'Enter' }));
    };
    render(<QuickCapture />);
    field = typeInto('QC once');
    fireEvent.keyDown(field, { key: 'Enter' });
    // the late Enter finds the field empty: it only hides the window again
    await waitFor(() => expect(s.hidden).toBe(2));
    expect(s.calls.filter(([cmd]) => cmd === 'capture')).toEqual([['capture', { title: 'QC once' }]]);
    expect(field.value).toBe('');
  });
});
