import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { IconPicker } from './IconPicker.jsx';

afterEach(cleanup);

function open(props) {
  const onPick = vi.fn();
  const view = render(<IconPicker kind="context" id="c1" name="@calls" onPick={onPick} {...props} />);
  fireEvent.click(screen.getByTitle('Change the icon'));
  return { onPick, ...view };
}

describe('icon picker', () => {
  it('offers automatic, the 48 choices in eight columns and a typed emoji', () => {
    const { container } = open({ icon: '⭐' });
    expect(screen.getByText(/Automatic \(from the name\)/).textContent).toBe('📞 Automatic (from the name)');
    expect(container.querySelector('.icon-auto').className).toBe('icon-auto');
    const grid = container.querySelectorAll('.icon-grid button');
    expect(grid).toHaveLength(48);
    expect(container.querySelector('.icon-grid button.on').textContent).toBe('⭐');
    expect(screen.getByPlaceholderText('Or type any emoji').maxLength).toBe(16);
    expect(screen.getByText('Use').disabled).toBe(true);
  });

  it('shows the folder when a project has no automatic icon', () => {
    const { container } = open({ kind: 'project', name: 'Carpool', icon: null });
    expect(container.querySelector('.icon-btn .project-icon')).not.toBeNull();
    expect(container.querySelector('.icon-auto').textContent).toBe('📁 Automatic (from the name)');
    expect(container.querySelector('.icon-auto').classList.contains('on')).toBe(true);
  });

  it('reports a grid choice and closes', () => {
    const { onPick, container } = open({ icon: null });
    fireEvent.click(screen.getByText('🔥'));
    expect(onPick).toHaveBeenCalledWith('🔥');
    expect(container.querySelector('.icon-menu')).toBeNull();
  });

  it.each([
    ['  🦄 ', '⭐', ['🦄']],
    ['⭐', '⭐', []], // equal to the current icon: nothing sent
  ])('typing %s with icon %s reports %j', (text, icon, calls) => {
    const { onPick } = open({ icon });
    fireEvent.change(screen.getByPlaceholderText('Or type any emoji'), { target: { value: text } });
    fireEvent.click(screen.getByText('Use'));
    expect(onPick.mock.calls.map((c) => c[0])).toEqual(calls);
  });

  it('automatic clears a chosen icon but reports nothing when there is none', () => {
    const a = open({ icon: '⭐' });
    fireEvent.click(screen.getByText(/Automatic/));
    expect(a.onPick).toHaveBeenCalledWith(null);
    cleanup();
    const b = open({ icon: null });
    fireEvent.click(screen.getByText(/Automatic/));
    expect(b.onPick).not.toHaveBeenCalled();
  });

  it('the layer behind the menu closes it', () => {
    const { container, onPick } = open({});
    fireEvent.click(container.querySelector('.menu-back'));
    expect(container.querySelector('.icon-menu')).toBeNull();
    expect(onPick).not.toHaveBeenCalled();
  });
});
