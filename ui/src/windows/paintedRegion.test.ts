import { describe, expect, it, vi } from 'vitest';
import type { InvokeFn } from '../lib/api';
import { opaqueRgb, reportPaintedRegion } from './paintedRegion';

describe('opaqueRgb', () => {
  it('reads the opaque colours CSS writes and refuses the rest', () => {
    const cases: [string, [number, number, number] | null][] = [
      ['#181b2e', [24, 27, 46]],
      [' #FFF ', [255, 255, 255]],
      ['rgb(8, 12, 24)', [8, 12, 24]],
      ['rgba(8, 12, 24, 1)', [8, 12, 24]],
      ['rgb(8 12 24 / 100%)', [8, 12, 24]],
      // Not opaque: the shell would paint a colour the page does not show.
      ['rgba(0, 0, 0, 0)', null],
      ['rgba(8, 12, 24, 0.92)', null],
      ['#191c2ceb', null],
      ['transparent', null],
      ['', null],
      ['linear-gradient(#000, #fff)', null],
      ['rgb(300, 0, 0)', null],
    ];
    for (const [text, rgb] of cases) expect(opaqueRgb(text), text).toEqual(rgb);
  });
});

describe('reportPaintedRegion', () => {
  /** A page whose window is hidden, then shown: no DOM, only what the report reads. */
  function hiddenPage() {
    const listeners = new Map<string, (() => void)[]>();
    const on = (name: string, listener: () => void) => listeners.set(name, [...(listeners.get(name) ?? []), listener]);
    const view = { innerWidth: 420, addEventListener: on, removeEventListener: () => {} };
    const doc = {
      defaultView: view,
      documentElement: {},
      visibilityState: 'hidden',
      addEventListener: on,
      removeEventListener: () => {},
    };
    const fire = (name: string) => (listeners.get(name) ?? []).forEach((listener) => listener());
    return { doc, view, fire };
  }

  it('reports again once its window shows, marked shown, though its boxes did not change', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('MutationObserver', class { observe() {} disconnect() {} });
    vi.stubGlobal('requestAnimationFrame', (callback: () => void) => setTimeout(callback, 16));
    try {
      const sent: unknown[] = [];
      const invoke = ((_cmd: string, args: unknown) => {
        sent.push(args);
        return Promise.resolve(null);
      }) as unknown as InvokeFn;
      const page = hiddenPage();
      const stop = reportPaintedRegion(invoke, { elements: () => [] }, page.doc as unknown as Document);
      expect(sent).toEqual([{ boxes: [], viewportWidth: 420, shown: false }]);
      page.doc.visibilityState = 'visible';
      page.fire('visibilitychange');
      // Not before the shown window has had its frames painted.
      expect(sent).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(200);
      expect(sent).toEqual([
        { boxes: [], viewportWidth: 420, shown: false },
        { boxes: [], viewportWidth: 420, shown: true },
      ]);
      stop();
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });
});
