// The icon of a Home card: the list's emoji, or the item's own icon.
import { ItemIcon } from '../../components/ItemIcon.jsx';

export function CardIcon({ card }) {
  if (card.item) {
    const { kind, id, name, icon } = card.item;
    return <ItemIcon kind={kind} id={id} name={name} icon={icon ?? undefined} />;
  }
  return <span className="item-icon">{card.icon}</span>;
}
