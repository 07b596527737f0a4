import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { SortControl } from './SortControl.jsx';

afterEach(cleanup);

describe('sort control', () => {
  it('reads "Sort" in My order, with no reverse button', () => {
    const { container } = render(<SortControl sort={{ by: 'mine', rev: false }} onChange={() => {}} />);
    expect(screen.getByTitle('Sort this list').textContent).toBe('Sort ▾');
    expect(container.querySelector('.sort-btn').className).toBe('sort-btn');
    expect(container.querySelector('.sort-rev')).toBeNull();
  });

  it.each([
    [false, 'Reverse the order', 'sort-rev'],
    [true, 'Reversed: click for the usual order', 'sort-rev on'],
  ])('sorted by due, reversed %s', (rev, title, cls) => {
    const onChange = vi.fn();
    const { container } = render(<SortControl sort={{ by: 'due', rev }} onChange={onChange} />);
    expect(container.querySelector('.sort-btn.on').textContent).toBe('Sort: Due date ▾');
    const btn = screen.getByLabelText('Reverse the order');
    expect(btn.title).toBe(title);
    expect(btn.className).toBe(cls);
    fireEvent.click(btn);
    expect(onChange).toHaveBeenCalledWith({ by: 'due', rev: !rev });
  });

  it('lists the options with the list label for mine and a check on the current one', () => {
    const onChange = vi.fn();
    const { container } = render(
      <SortControl sort={{ by: 'title', rev: true }} onChange={onChange} options={['mine', 'starred', 'created', 'title']} fixed="By date" />,
    );
    fireEvent.click(screen.getByTitle('Sort this list'));
    const items = [...container.querySelectorAll('.sort-menu button')].map((b) => b.textContent);
    expect(items).toEqual(['By date', 'Starred first', 'Date created', '✓ A to Z']);
    fireEvent.click(screen.getByText('Starred first'));
    expect(onChange).toHaveBeenCalledWith({ by: 'starred', rev: false });
    expect(container.querySelector('.sort-menu')).toBeNull();
  });

  it('closes its menu on a press outside', () => {
    const { container } = render(<SortControl sort={{ by: 'mine', rev: false }} onChange={() => {}} />);
    fireEvent.click(screen.getByTitle('Sort this list'));
    expect(container.querySelector('.sort-menu')).not.toBeNull();
    fireEvent.pointerDown(document.body);
    expect(container.querySelector('.sort-menu')).toBeNull();
  });
});
