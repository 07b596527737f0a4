// A one-line form led by "+": Home's capture field and the projects
// screen's new-project field. Submitting hands over the text as typed.
//
// Props: className (the form's own class), value, onChange(text),
//        onSubmit(), placeholder, label (the field's aria label), inputRef.
import './plus-field.css';

export function PlusField({ className, value, onChange, onSubmit, placeholder, label, inputRef }) {
  return (
    <form
      className={`plus-field ${className}`}
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit();
      }}
    >
      <span className="plus">+</span>
      <input
        ref={inputRef}
        value={value}
        placeholder={placeholder}
        aria-label={label}
        onChange={(e) => onChange(e.target.value)}
      />
    </form>
  );
}
