// The one-line quick capture page of the capture window: Enter puts the
// typed text into the Inbox, tells the main window, wakes sync and hides the
// window; Escape, an empty Enter or leaving the window hides it unsaved.
// However the window goes away (also by the window manager's close or
// minimise, which the page is not asked about) the typed text goes with it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { api } from '../../lib/native/api.js';
import { emit, hideWindow, listen } from '../../lib/native/shell.js';

export const PLACEHOLDER = 'Capture to the Inbox...  (Enter to save, Esc to cancel)';

export function QuickCapture() {
  const [text, setText] = useState('');
  const [message, setMessage] = useState(null);
  const field = useRef(null);
  // The typed text as of the last change. Keys come faster than the page
  // is drawn: an Enter handled right after a capture must see the emptied
  // text, not the text of the last drawing.
  const typed = useRef('');
  // Set while a capture is being stored: a further Enter then does nothing,
  // so a key pressed twice stores the task once.
  const saving = useRef(false);

  // Empties the field at once, so that neither a key nor the next showing
  // of the window meets the old text.
  const empty = useCallback(() => {
    typed.current = '';
    flushSync(() => {
      setText('');
      setMessage(null);
    });
  }, []);

  const close = useCallback(() => {
    empty();
    hideWindow().catch(() => {});
  }, [empty]);

  useEffect(() => {
    field.current?.focus();
    const off = listen('capture-open', () => {
      setMessage(null);
      setTimeout(() => field.current?.focus(), 30);
    });
    const onVisibility = () => {
      if (document.hidden) empty();
    };
    window.addEventListener('blur', close);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      off();
      window.removeEventListener('blur', close);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [close, empty]);

  const save = async () => {
    if (saving.current) return;
    const title = typed.current.trim();
    if (!title) {
      close();
      return;
    }
    saving.current = true;
    try {
      await store(title);
    } finally {
      saving.current = false;
    }
  };

  const store = async (title) => {
    try {
      await api.capture(title);
    } catch (e) {
      // The task was not stored: keep the text so Enter can try again.
      setMessage(String(e));
      return;
    }
    // The task is stored: never offer to store it twice. A failed emit only
    // delays the main window until the outside-change watcher notices.
    try {
      await emit('captured');
    } catch {
      // ignored
    }
    api.syncSoon().catch(() => {});
    close();
  };

  const onKeyDown = (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      close();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      save();
    }
  };

  return (
    <div className="quick-capture">
      <span className="qc-ico">📥</span>
      <input
        ref={field}
        autoFocus
        value={text}
        placeholder={message ?? PLACEHOLDER}
        onChange={(e) => {
          typed.current = e.target.value;
          setText(e.target.value);
        }}
        onKeyDown={onKeyDown}
        spellCheck={false}
      />
    </div>
  );
}
