import { configure } from '@testing-library/react';
import './leftovers.js';

// jsdom has no canvas: the badge pictures come out empty in tests instead
// of jsdom printing "Not implemented" for every refresh.
if (globalThis.HTMLCanvasElement) {
  globalThis.HTMLCanvasElement.prototype.getContext = () => null;
}

// jsdom has no PointerEvent: pointer events then lose their coordinates.
if (globalThis.window && !globalThis.window.PointerEvent) {
  globalThis.window.PointerEvent = class PointerEvent extends MouseEvent {};
}

// Waits on screen conditions get room for a busy machine (see the time
// limit in vite.config.js); they end as soon as the condition holds.
configure({ asyncUtilTimeout: 15000 });
