// One Home card: icon badge, number and label. Outside edit mode it opens
// its view; in edit mode it can be dragged and carries a remove button.
import { CardIcon } from './CardIcon.jsx';

// The badge tint: 18 % of the card's colour.
function tint(hex) {
  const n = Number.parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, 0.18)`;
}

export function HomeCard({ card, editing, dragging, onOpen, onRemove, onPointerDown }) {
  const cls = ['home-card', dragging && 'dragging'].filter(Boolean).join(' ');
  const open = () => {
    if (!editing) onOpen();
  };
  return (
    <div
      className={cls}
      data-key={card.key}
      role="button"
      tabIndex={0}
      title={editing ? 'Drag to move' : undefined}
      style={{ '--c': card.color, '--c-soft': tint(card.color) }}
      onClick={open}
      onKeyDown={(e) => {
        if (e.key === 'Enter') open();
      }}
      onPointerDown={editing ? onPointerDown : undefined}
    >
      {editing && (
        <button
          type="button"
          className="home-x"
          title="Remove from Home"
          aria-label={`Remove ${card.label} from Home`}
          onClick={(e) => {
            e.stopPropagation();
            onRemove();
          }}
        >
          ×
        </button>
      )}
      <span className="home-ico">
        <CardIcon card={card} />
      </span>
      {card.count !== null && <span className={card.alert ? 'home-count alert' : 'home-count'}>{card.count}</span>}
      <span className="home-label">{card.label}</span>
    </div>
  );
}
