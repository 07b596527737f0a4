import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act as flush, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { HomeScreen } from './HomeScreen.jsx';
import { api } from '../../lib/native/api.js';

vi.mock('../../lib/native/api.js', () => ({
  api: { capture: vi.fn(async () => 'new-id'), setHome: vi.fn(async () => null) },
}));

const counts = { inbox: 0, today: 0, starred: 0, next: 0, waiting: 0, scheduled: 0, someday: 0, overdue: 0 };
const fresh = { counts, projects: [], areas: [], contexts: [], home: null, today: '2026-05-10' };
const withItems = {
  ...fresh,
  projects: [{ id: 'p1', name: 'Car replaced', open: 0, status: 'active', stalled: true, icon: null }],
  areas: [{ id: 'a1', name: 'Health', open: 2, icon: null }],
};

let act;
let go;
beforeEach(() => {
  vi.clearAllMocks();
  act = vi.fn(async (change) => {
    await change();
    return true;
  });
  go = vi.fn();
});
afterEach(cleanup);

function home(side) {
  const undo = { title: 'Nothing to undo', disabled: true };
  return render(<HomeScreen side={side} go={go} act={act} undo={undo} onUndo={() => {}} onRedo={() => {}} />);
}

const cardsShown = (c) => [...c.querySelectorAll('.home-card')].map((el) => el.dataset.key);
const edit = () => fireEvent.click(document.querySelector('.home-edit'));

describe('Home screen', () => {
  it('a fresh start shows the nine standard cards; seven show 0, Logbook and Weekly Review none', () => {
    const { container } = home(fresh);
    expect(cardsShown(container)).toEqual(['inbox', 'today', 'starred', 'next', 'waiting', 'scheduled',
      'someday', 'logbook', 'review']);
    const counted = [...container.querySelectorAll('.home-card')].map((el) => el.querySelector('.home-count')?.textContent ?? null);
    expect(counted).toEqual(['0', '0', '0', '0', '0', '0', '0', null, null]);
    expect(container.querySelector('.home').className).toBe('home desk');
  });

  it('a card opens its view outside edit mode, with a click or Enter', () => {
    const { container } = home(withItems);
    fireEvent.click(container.querySelector('[data-key="next"]'));
    fireEvent.keyDown(container.querySelector('[data-key="inbox"]'), { key: 'Enter' });
    expect(go.mock.calls).toEqual([[{ kind: 'next' }], [{ kind: 'inbox' }]]);
  });

  it('capture sends the trimmed text to the Inbox and says so', async () => {
    home(fresh);
    const field = screen.getByPlaceholderText('Capture anything... (it goes to the Inbox)');
    fireEvent.change(field, { target: { value: ' Buy milk ' } });
    await flush(async () => fireEvent.submit(field.closest('form')));
    expect(act).toHaveBeenCalledWith(expect.any(Function), { say: 'Added to the Inbox: Buy milk' });
    expect(api.capture).toHaveBeenCalledWith('Buy milk', {});
    expect(field.value).toBe('');
    fireEvent.change(field, { target: { value: '   ' } });
    fireEvent.submit(field.closest('form'));
    expect(act).toHaveBeenCalledTimes(1);
  });

  it('edit mode on a standard layout offers no "Standard cards", and adds items by chip', async () => {
    const { container } = home(withItems);
    edit();
    expect(container.querySelector('.home').className).toBe('home desk editing');
    expect(document.querySelector('.home-edit').textContent).toBe('Done');
    expect(document.querySelector('.home-edit').title).toBe('Done arranging');
    expect(screen.queryByText('Standard cards')).toBeNull();
    expect([...container.querySelectorAll('.home-chip')].map((c) => c.textContent))
      .toEqual(['🚗 Car replaced', '🩺 Health']);
    await flush(async () => fireEvent.click(screen.getByText(/Health/).closest('button')));
    expect(api.setHome).toHaveBeenCalledWith([...cardsShown(container), 'area:a1'], 'Add "Health" to Home');
  });

  it('a fresh database in edit mode: everything is on Home', () => {
    home(fresh);
    edit();
    expect(screen.getByText('Everything is on Home.')).toBeTruthy();
  });

  it('removing a card sends the layout without it; a layout with a deleted project offers the standard cards', async () => {
    const layout = ['inbox', 'project:gone', 'today', 'starred', 'next', 'waiting', 'scheduled', 'someday', 'logbook', 'review'];
    const { container } = home({ ...fresh, home: JSON.stringify(layout) });
    expect(cardsShown(container)).not.toContain('project:gone');
    edit();
    await flush(async () => fireEvent.click(screen.getByLabelText('Remove Today from Home')));
    expect(api.setHome).toHaveBeenLastCalledWith(layout.filter((k) => k !== 'today'), 'Remove "Today" from Home');
    await flush(async () => fireEvent.click(screen.getByText('Standard cards')));
    expect(api.setHome).toHaveBeenLastCalledWith(['inbox', 'today', 'starred', 'next', 'waiting', 'scheduled',
      'someday', 'logbook', 'review'], 'Standard Home cards');
  });

  it('cards do not open in edit mode', () => {
    const { container } = home(fresh);
    edit();
    fireEvent.click(container.querySelector('[data-key="next"]'));
    expect(go).not.toHaveBeenCalled();
    expect(container.querySelector('[data-key="next"]').title).toBe('Drag to move');
  });
});

describe('dragging Home cards', () => {
  // Lays the cards out in one row of 100 px wide boxes.
  function layOut(container) {
    [...container.querySelectorAll('.home-card')].forEach((el, i) => {
      el.getBoundingClientRect = () => ({ left: i * 100, right: i * 100 + 90, top: 0, bottom: 80, width: 90, height: 80 });
    });
  }
  // jsdom has no PointerEvent; a MouseEvent of the pointer type carries the same fields.
  const pointer = (type, x, y) => fireEvent(window, new MouseEvent(type, { clientX: x, clientY: y, bubbles: true }));
  const press = (el, x, y, button = 0) =>
    fireEvent(el, new MouseEvent('pointerdown', { clientX: x, clientY: y, button, bubbles: true, cancelable: true }));

  it.each([
    ['a press and release without moving 6 px sends nothing', 0, 15, 15],
    ['a right-button press does not drag', 2, 250, 10],
  ])('%s', (_what, button, x, y) => {
    const { container } = home(fresh);
    edit();
    layOut(container);
    press(container.querySelector('[data-key="inbox"]'), 10, 10, button);
    pointer('pointermove', x, y);
    pointer('pointerup', x, y);
    expect(act).not.toHaveBeenCalled();
  });

  it('dragging a card onto another moves it there and arranges once', async () => {
    const { container } = home(fresh);
    edit();
    layOut(container);
    press(container.querySelector('[data-key="inbox"]'), 10, 10, 0);
    await flush(async () => pointer('pointermove', 30, 10));
    expect(container.querySelector('.home-card.dragging').dataset.key).toBe('inbox');
    layOut(container);
    await flush(async () => pointer('pointermove', 250, 10));
    expect(cardsShown(container).slice(0, 3)).toEqual(['today', 'starred', 'inbox']);
    await flush(async () => pointer('pointerup', 250, 10));
    expect(api.setHome).toHaveBeenCalledTimes(1);
    expect(api.setHome).toHaveBeenCalledWith(['today', 'starred', 'inbox', 'next', 'waiting', 'scheduled',
      'someday', 'logbook', 'review'], 'Arrange Home');
    expect(container.querySelector('.dragging')).toBeNull();
  });
});
