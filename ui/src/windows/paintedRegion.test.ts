import { describe, expect, it, vi } from 'vitest';
import type { InvokeFn } from '../lib/api';
import { opaqueRgb, PAINT_ONLY_ATTRIBUTE, reportPaintedRegion } from './paintedRegion';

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

  it('draws no frames and measures nothing when a paint-only element changes its style, but does for any other change', async () => {
    vi.useFakeTimers();
    class FakeElement {
      constructor(private readonly attributes: string[]) {}
      hasAttribute(name: string) {
        return this.attributes.includes(name);
      }
    }
    let observed: ((records: unknown[]) => void) | null = null;
    let frames = 0;
    vi.stubGlobal('Element', FakeElement);
    vi.stubGlobal(
      'MutationObserver',
      class {
        constructor(callback: (records: unknown[]) => void) {
          observed = callback;
        }
        observe() {}
        disconnect() {}
      },
    );
    vi.stubGlobal('requestAnimationFrame', (callback: () => void) => {
      frames += 1;
      return setTimeout(callback, 16);
    });
    try {
      const page = hiddenPage();
      page.doc.visibilityState = 'visible';
      const stop = reportPaintedRegion((() => Promise.resolve(null)) as unknown as InvokeFn, { elements: () => [] }, page.doc as unknown as Document);
      const glow = new FakeElement([PAINT_ONLY_ATTRIBUTE]);
      const pill = new FakeElement([]);
      const cases: [string, unknown[], boolean][] = [
        ['the glow steps its opacity', [{ type: 'attributes', attributeName: 'style', target: glow }], false],
        ['two steps in one turn', [{ type: 'attributes', attributeName: 'style', target: glow }, { type: 'attributes', attributeName: 'style', target: glow }], false],
        ['the glow changes its class', [{ type: 'attributes', attributeName: 'class', target: glow }], true],
        ['the pill changes its style', [{ type: 'attributes', attributeName: 'style', target: pill }], true],
        ['the glow steps while the pill changes', [{ type: 'attributes', attributeName: 'style', target: glow }, { type: 'attributes', attributeName: 'style', target: pill }], true],
        ['an element is added', [{ type: 'childList', target: pill }], true],
      ];
      for (const [what, records, measured] of cases) {
        frames = 0;
        observed!(records);
        await vi.advanceTimersByTimeAsync(200);
        expect(frames > 0, what).toBe(measured);
      }
      stop();
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });
});
