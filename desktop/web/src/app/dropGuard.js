// A file dragged over the window outside a drop zone must neither navigate
// the web view nor open the file: the document takes every drag-over and
// drop that no zone took, and refuses it.
export function guardStrayDrops(doc = document) {
  const over = (e) => {
    if (e.defaultPrevented) return; // a drop zone accepted it
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'none';
  };
  const drop = (e) => e.preventDefault();
  doc.addEventListener('dragover', over);
  doc.addEventListener('drop', drop);
  return () => {
    doc.removeEventListener('dragover', over);
    doc.removeEventListener('drop', drop);
  };
}
