import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { sendBadge } from './badge.js';

// A 2D context that records what is drawn and gives n × n × 4 bytes.
function fakeCanvas() {
  const drawn = [];
  const original = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function getContext() {
    const canvas = this;
    return {
      clearRect() {},
      beginPath() {},
      fill() {},
      arc: (x, y, r) => drawn.push({ edge: canvas.width, circle: [x, y, r] }),
      fillText: (text) => drawn.push({ edge: canvas.width, text }),
      getImageData: (x, y, w, h) => ({ data: new Uint8ClampedArray(w * h * 4) }),
    };
  };
  return { drawn, restore: () => { HTMLCanvasElement.prototype.getContext = original; } };
}

let canvas;
beforeEach(() => {
  canvas = fakeCanvas();
});
afterEach(() => {
  canvas.restore();
  vi.unstubAllGlobals();
});

// The badge remembers the last count it sent for the whole page, so the
// cases run as one sequence: each row is one refresh's count.
describe('the dock badge', () => {
  it('sends a changed count with its pictures, skips an unchanged one, sends 0 with empty pictures', () => {
    vi.stubGlobal('devicePixelRatio', 1);
    const send = vi.fn();
    const steps = [
      // [count, sent?, overlay bytes, corner bytes]
      [3, true, 16 * 16 * 4, 32 * 32 * 4],
      [3, false],
      [0, true, 0, 0],
      [0, false],
      [120, true, 16 * 16 * 4, 32 * 32 * 4],
    ];
    for (const [count, sent, overlay, corner] of steps) {
      send.mockClear();
      sendBadge(count, send);
      if (!sent) {
        expect(send, `count ${count}`).not.toHaveBeenCalled();
        continue;
      }
      expect(send, `count ${count}`).toHaveBeenCalledTimes(1);
      const [c, size, o, k] = send.mock.calls[0];
      expect([c, size, o.length, k.length]).toEqual([count, 16, overlay, corner]);
    }
    // 120 is sent as 120 but drawn as "99+", on both pictures
    expect(canvas.drawn.filter((d) => d.text).slice(-2).map((d) => d.text)).toEqual(['99+', '99+']);
  });

  it('at pixel ratio 2 the overlay is 32 × 32 with the badge of radius 15.75 in its middle', () => {
    vi.stubGlobal('devicePixelRatio', 2);
    const send = vi.fn();
    sendBadge(7, send);
    const [count, size, overlay, corner] = send.mock.calls[0];
    expect([count, size, overlay.length, corner.length]).toEqual([7, 32, 32 * 32 * 4, 32 * 32 * 4]);
    const circles = canvas.drawn.filter((d) => d.circle);
    expect(circles).toEqual([{ edge: 32, circle: [16, 16, 15.75] }, { edge: 32, circle: [21, 21, 11] }]);
  });

  it('a failed send is ignored', async () => {
    const send = vi.fn(() => Promise.reject('no badge here'));
    expect(() => sendBadge(9, send)).not.toThrow();
    await expect(send.mock.results[0].value).rejects.toBe('no badge here');
  });
});
