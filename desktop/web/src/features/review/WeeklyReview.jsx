// The weekly review (the "review" view's content). (Placeholder.)
//
// Props: side, go(view).
export function WeeklyReview() {
  return <div className="review" />;
}
