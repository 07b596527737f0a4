// The list screen's capture bar: submitting text that is not empty after
// trimming calls onCapture with the text as typed and empties the field.
//
// Props: placeholder, onCapture(text), inputRef (Ctrl+N focuses it).
import { useState } from 'react';

export function CaptureBar({ placeholder, onCapture, inputRef }) {
  const [text, setText] = useState('');
  const submit = (e) => {
    e.preventDefault();
    if (!text.trim()) return;
    const typed = text;
    setText('');
    onCapture(typed);
  };
  return (
    <form className="capture-bar" onSubmit={submit}>
      <input ref={inputRef} className="capture-input" value={text} placeholder={placeholder}
        onChange={(e) => setText(e.target.value)} />
    </form>
  );
}
