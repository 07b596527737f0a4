import { cleanup, fireEvent, render } from '@testing-library/react';
import { createElement, useRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fieldUndoKey, isTextField, keepFieldUndo } from './fieldUndo.js';
import { useDraft } from './useDraft.js';

// The web view's editor as far as these keys see it: one undo history for
// the whole page, whose steps change a field as typing does (beforeinput,
// which may refuse the step, then input) and may belong to any field.
function fakeEditor() {
  const undos = [];
  const redos = [];
  const setValue = (el, v) => Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set.call(el, v);
  // A refused step is dropped, as the web view drops it.
  const apply = (step, inputType, value, onto) => {
    const go = fireEvent(step.el, new InputEvent('beforeinput', { bubbles: true, cancelable: true, inputType }));
    if (!go) return;
    setValue(step.el, step[value]);
    fireEvent(step.el, new InputEvent('input', { bubbles: true, inputType }));
    onto.push(step);
  };
  return {
    // Typing: one step of the history.
    type(el, text) {
      undos.push({ el, before: el.value, after: text });
      redos.length = 0;
      fireEvent.input(el, { target: { value: text }, inputType: 'insertText' });
    },
    execCommand: vi.fn((command) => {
      const undo = command === 'undo';
      const step = (undo ? undos : redos).pop();
      if (!step) return false;
      if (undo) apply(step, 'historyUndo', 'before', redos);
      else apply(step, 'historyRedo', 'after', undos);
      return true;
    }),
  };
}

let editor;
let remove;
beforeEach(() => {
  editor = fakeEditor();
  document.execCommand = editor.execCommand;
  remove = keepFieldUndo(document);
});
afterEach(() => {
  remove();
  delete document.execCommand;
  cleanup();
  document.body.replaceChildren();
});

const field = (tag = 'input', value = '') => {
  const el = document.createElement(tag);
  el.value = value;
  document.body.append(el);
  return el;
};
// → whether the page left the key to others (not prevented)
const press = (el, key, mods = {}) => fireEvent.keyDown(el, { key, ctrlKey: true, ...mods });

describe('the keys', () => {
  it.each([
    [{ key: 'z', ctrlKey: true }, 'undo'],
    [{ key: 'z', metaKey: true }, 'undo'],
    [{ key: 'Z', ctrlKey: true, shiftKey: true }, 'redo'],
    [{ key: 'y', ctrlKey: true }, 'redo'],
    [{ key: 'Y', ctrlKey: true, shiftKey: true }, null],
    [{ key: 'z' }, null],
    [{ key: 'z', ctrlKey: true, altKey: true }, null],
  ])('%j → %s', (e, want) => {
    expect(fieldUndoKey(e)).toBe(want);
  });

  it.each([
    ['textarea', null, true], ['input', null, true], ['input', 'search', true], ['input', 'time', false],
    ['input', 'number', false], ['input', 'checkbox', false], ['select', null, false], ['div', null, false],
  ])('%s %s is a text field: %s', (tag, type, want) => {
    const el = document.createElement(tag);
    if (type) el.setAttribute('type', type);
    expect(isTextField(el)).toBe(want);
  });
});

describe('undo in a text field', () => {
  it('undoes and redoes the typing since the field took the focus, and goes no further', () => {
    const a = field('textarea', 'Call');
    a.focus();
    editor.type(a, 'Call then');
    editor.type(a, 'Call then now');
    expect(press(a, 'z')).toBe(false);
    expect(a.value).toBe('Call then');
    press(a, 'z');
    expect(a.value).toBe('Call');
    // back at the text it had when it took the focus: nothing more
    press(a, 'z');
    expect(editor.execCommand).toHaveBeenCalledTimes(2);
    press(a, 'z', { shiftKey: true });
    expect(a.value).toBe('Call then');
    press(a, 'y');
    expect(a.value).toBe('Call then now');
    press(a, 'y'); // nothing undone is left to redo
    expect(editor.execCommand).toHaveBeenCalledTimes(4);
    // new typing ends what could be redone
    press(a, 'z');
    editor.type(a, 'Call then later');
    press(a, 'y');
    expect([a.value, editor.execCommand.mock.calls.length]).toEqual(['Call then later', 5]);
  });

  it('never reaches the typing of a field left earlier, nor the typing before the focus', () => {
    const a = field('input', 'Title');
    const b = field('textarea', '');
    a.focus();
    editor.type(a, 'Title typed');
    b.focus();
    // focused without typing: the history's top is the other field's
    expect(press(b, 'z')).toBe(false);
    editor.type(b, 'Notes');
    press(b, 'z');
    press(b, 'z');
    expect([a.value, b.value, document.activeElement]).toEqual(['Title typed', '', b]);
    // the same field, focused again: what it had is its start
    a.focus();
    press(a, 'z');
    expect(a.value).toBe('Title typed');
    expect(editor.execCommand).toHaveBeenCalledTimes(1);
  });

  it('keeps the typing of a field moved with its editor (the focus given back without a focusout)', () => {
    const a = field('textarea', 'Plan the trip');
    a.focus();
    editor.type(a, 'Plan the trip to Rome');
    fireEvent.focusIn(a);
    press(a, 'z');
    expect(a.value).toBe('Plan the trip');
  });

  it('refuses a step of the history that belongs to another element', () => {
    const a = field('input', '');
    const b = field('input', '');
    a.focus();
    editor.type(a, 'elsewhere');
    b.focus();
    // typing that the history did not record as its own step
    fireEvent.input(b, { target: { value: 'here' }, inputType: 'insertText' });
    press(b, 'z');
    expect(editor.execCommand).toHaveBeenCalledWith('undo');
    expect([a.value, b.value]).toEqual(['elsewhere', 'here']);
    // outside an undo of ours the page leaves the history alone
    const other = new InputEvent('beforeinput', { bubbles: true, cancelable: true, inputType: 'historyUndo' });
    expect(fireEvent(a, other)).toBe(true);
  });

  it('leaves the keys alone outside text fields', () => {
    const box = field('input');
    box.setAttribute('type', 'checkbox');
    box.focus();
    expect(press(box, 'z')).toBe(true);
    expect(press(document.body, 'z')).toBe(true);
    expect(press(document.body, 'y')).toBe(true);
    expect(editor.execCommand).not.toHaveBeenCalled();
  });

  // A field whose text the page holds, saved when left (useDraft).
  function Notes({ saved }) {
    const ref = useRef(null);
    const draft = useDraft('stored', ref, null);
    return createElement('textarea', {
      ref,
      value: draft.text,
      onChange: (e) => draft.type(e.target.value),
      onBlur: () => {
        const typed = draft.leave();
        if (typed !== null) saved(typed);
      },
    });
  }

  it('the page\'s text follows the undo, and leaving saves what the field shows', () => {
    const saved = vi.fn();
    const { container } = render(createElement(Notes, { saved }));
    const notes = container.querySelector('textarea');
    notes.focus();
    editor.type(notes, 'stored, typed');
    editor.type(notes, 'stored, typed more');
    press(notes, 'z');
    expect(notes.value).toBe('stored, typed');
    fireEvent.blur(notes);
    expect(saved).toHaveBeenCalledWith('stored, typed');
  });
});
