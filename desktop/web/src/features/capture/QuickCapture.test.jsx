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
    const s = shell(() => {
      throw 'database is locked';
    });
    render(<QuickCapture />);
    const field = typeInto('Call the plumber');
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(field.placeholder).toBe('database is locked'));
    expect(field.value).toBe('Call the plumber');
    expect(s.hidden).toBe(0);
    expect(s.emitted).toEqual([]);
    // Enter tries again with the same text
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(s.calls.filter(([cmd]) => cmd === 'capture')).toHaveLength(2));
    expect(s.calls.at(-1)).toEqual(['capture', { title: 'Call the plumber' }]);
  });

  it('losing the focus closes it and drops the text and the message', async () => {
    const s = shell(() => {
      throw 'database is locked';
    });
    render(<QuickCapture />);
    const field = typeInto('Half typed');
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(field.placeholder).toBe('database is locked'));
    act(() => {
      window.dispatchEvent(new Event('blur'));
    });
    expect(s.hidden).toBe(1);
    expect(field.value).toBe('');
    expect(field.placeholder).toBe(PLACEHOLDER);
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
  });
});
