// The Home screen: a grid of cards, one per list, project, area or context
// the user put there, each with its icon, name and number of tasks, and a
// capture field that sends to the Inbox. The layout is the synced setting
// "home"; every change to it is one undoable set_home.
//
// Props the main screen passes:
//   side          the sidebar record (its home layout, counts, items)
//   go(view), act(change, {task, say})
//   undo {title, disabled}, onUndo(), onRedo()   the toolbar's buttons
//   captureRef    a ref for the capture field (Ctrl+N focuses it)
import { useState } from 'react';
import { api } from '../../lib/native/api.js';
import {
  ARRANGE_LABEL, STANDARD_CARDS, STANDARD_LABEL, addLabel, addableCards, cardsOf, isStandard, readLayout,
  removeLabel, withKey, withoutKey,
} from '../../lib/home.js';
import { UndoRedo } from '../../components/UndoRedo.jsx';
import { PlusField } from '../../components/PlusField.jsx';
import { HomeCard } from './HomeCard.jsx';
import { CardIcon } from './CardIcon.jsx';
import { useCardDrag } from './useCardDrag.js';
import './home.css';

export const CAPTURE_PLACEHOLDER = 'Capture anything... (it goes to the Inbox)';

export function HomeScreen({ side, go, act, undo, onUndo, onRedo, captureRef }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const layout = readLayout(side?.home);

  const arrange = (cards, label) => act(() => api.setHome(cards, label));
  const drag = useCardDrag(layout, (order) => arrange(order, ARRANGE_LABEL));
  const shown = cardsOf(drag.order ?? layout, side);

  const capture = () => {
    const title = text.trim();
    if (!title) return;
    setText('');
    act(() => api.capture(title, {}), { say: `Added to the Inbox: ${title}` });
  };

  const cls = ['home', 'desk', editing && 'editing'].filter(Boolean).join(' ');
  return (
    <div className={cls}>
      <div className="home-head">
        <h1>Home</h1>
        <span className="home-tools">
          <button
            type="button"
            className={editing ? 'home-edit on' : 'home-edit'}
            title={editing ? 'Done arranging' : 'Add, remove or move the cards'}
            onClick={() => setEditing((on) => !on)}
          >
            {editing ? 'Done' : 'Edit'}
          </button>
          {undo && <UndoRedo undo={undo} onUndo={onUndo} onRedo={onRedo} />}
        </span>
      </div>
      <PlusField
        className="home-capture"
        value={text}
        onChange={setText}
        onSubmit={capture}
        placeholder={CAPTURE_PLACEHOLDER}
        label="Capture"
        inputRef={captureRef}
      />
      <div className="home-grid" ref={drag.gridRef}>
        {shown.map((card) => (
          <HomeCard
            key={card.key}
            card={card}
            editing={editing}
            dragging={drag.dragging === card.key}
            onOpen={() => go(card.nav)}
            onRemove={() => arrange(withoutKey(layout, card.key), removeLabel(card.label))}
            onPointerDown={(e) => drag.press(e, card.key)}
          />
        ))}
      </div>
      {editing && (
        <div className="home-more">
          <div className="home-more-head">
            <h2>Add to Home</h2>
            {!isStandard(layout) && (
              <button type="button" className="link" onClick={() => arrange([...STANDARD_CARDS], STANDARD_LABEL)}>
                Standard cards
              </button>
            )}
          </div>
          <AddChips layout={layout} side={side} onAdd={(card) => arrange(withKey(layout, card.key), addLabel(card.label))} />
        </div>
      )}
    </div>
  );
}

function AddChips({ layout, side, onAdd }) {
  const addable = addableCards(layout, side);
  if (addable.length === 0) return <p className="muted">Everything is on Home.</p>;
  return (
    <div className="home-chips">
      {addable.map((card) => (
        <button key={card.key} type="button" className="chip home-chip" onClick={() => onAdd(card)}>
          <CardIcon card={card} /> {card.label}
        </button>
      ))}
    </div>
  );
}
