import { afterEach, describe, expect, it, vi } from 'vitest';
import { useRef } from 'react';
import { cleanup, fireEvent, render } from '@testing-library/react';
import { useOutsidePress } from './useOutsidePress.js';

afterEach(cleanup);

function Box({ active, onOutside, event }) {
  const ref = useRef(null);
  useOutsidePress(ref, active, onOutside, event);
  return (
    <div>
      <div ref={ref} className="box">
        <button type="button" className="inside">in</button>
      </div>
      <button type="button" className="outside">out</button>
    </div>
  );
}

describe('useOutsidePress', () => {
  it('calls back on a mouse press outside only, before the pressed element sees it', () => {
    const onOutside = vi.fn();
    const { container } = render(<Box active onOutside={onOutside} />);
    fireEvent.mouseDown(container.querySelector('.inside'));
    fireEvent.pointerDown(container.querySelector('.outside'));
    expect(onOutside).not.toHaveBeenCalled();
    const outside = container.querySelector('.outside');
    let seenFirst = null;
    outside.addEventListener('mousedown', () => {
      seenFirst ??= onOutside.mock.calls.length === 1;
    });
    fireEvent.mouseDown(outside);
    expect(onOutside).toHaveBeenCalledTimes(1);
    expect(seenFirst).toBe(true);
  });

  it('listens to the named press, and not at all while inactive', () => {
    const onOutside = vi.fn();
    const { container, rerender } = render(<Box active onOutside={onOutside} event="pointerdown" />);
    fireEvent.mouseDown(document.body);
    expect(onOutside).not.toHaveBeenCalled();
    fireEvent.pointerDown(document.body);
    expect(onOutside).toHaveBeenCalledTimes(1);
    rerender(<Box active={false} onOutside={onOutside} event="pointerdown" />);
    fireEvent.pointerDown(container.querySelector('.outside'));
    expect(onOutside).toHaveBeenCalledTimes(1);
  });
});
