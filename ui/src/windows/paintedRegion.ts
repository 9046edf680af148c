// A transparent window's page tells the shell which boxes it paints (its
// card or pill, with their rounded corners): on a desktop without a
// compositing manager the shell cuts the window to them, so nothing around
// them shows black. Reported again whenever the painted elements change
// size, place or kind, and once each transition or animation ends.

import type { PaintedBox } from '../lib/contract';
import type { InvokeFn } from '../lib/api';
import { afterFrames } from '../lib/frames';

/** The CSS property through which an element with a gradient names the plain colour it paints. */
export const PAINTED_FILL_PROPERTY = '--painted-fill';

/** [red, green, blue] of an opaque CSS colour written as #rgb, #rrggbb, rgb() or rgba(); null otherwise. */
export function opaqueRgb(text: string): [number, number, number] | null {
  const value = text.trim().toLowerCase();
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/.exec(value);
  if (hex) {
    const digits = hex[1].length === 3 ? [...hex[1]].map((d) => d + d) : [hex[1].slice(0, 2), hex[1].slice(2, 4), hex[1].slice(4, 6)];
    return digits.map((d) => Number.parseInt(d, 16)) as [number, number, number];
  }
  const fn = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)(?:\s*[,/]\s*([\d.]+%?))?\s*\)$/.exec(value);
  if (!fn) return null;
  const alpha = fn[4] === undefined ? 1 : fn[4].endsWith('%') ? Number.parseFloat(fn[4]) / 100 : Number.parseFloat(fn[4]);
  if (alpha < 1) return null;
  const channels = [fn[1], fn[2], fn[3]].map((c) => Math.round(Number.parseFloat(c)));
  return channels.every((c) => c >= 0 && c <= 255) ? (channels as [number, number, number]) : null;
}

/**
 * One painted element: its box in the page's CSS pixels, its corner radius
 * and the plain colour it paints, when it has one (its opaque background
 * colour, or the colour its --painted-fill names): the shell shows the box in
 * that colour until the page's first frame reaches the screen.
 */
export function paintedBox(element: Element, diamond = false): PaintedBox | null {
  const rect = element.getBoundingClientRect();
  if (rect.width <= 0 || rect.height <= 0) return null;
  const box = { x: rect.left, y: rect.top, width: rect.width, height: rect.height };
  if (diamond) return { ...box, radius: 0, diamond: true };
  // The computed radius is in the element's own (unzoomed) pixels.
  const own = element instanceof HTMLElement && element.offsetWidth > 0 ? element.offsetWidth : rect.width;
  const zoom = rect.width / own;
  const style = getComputedStyle(element);
  const radius = Number.parseFloat(style.borderTopLeftRadius) || 0;
  const fill = opaqueRgb(style.getPropertyValue(PAINTED_FILL_PROPERTY)) ?? opaqueRgb(style.backgroundColor);
  return { ...box, radius: Math.min(radius * zoom, rect.width / 2, rect.height / 2), ...(fill ? { fill } : {}) };
}

/**
 * An element with this attribute changes only how it is painted when its
 * inline style changes (an opacity stepped by script), never a box's size,
 * place or kind.
 */
export const PAINT_ONLY_ATTRIBUTE = 'data-paint-only';

const paintOnly = (record: MutationRecord) =>
  record.type === 'attributes' &&
  record.attributeName === 'style' &&
  record.target instanceof Element &&
  record.target.hasAttribute(PAINT_ONLY_ATTRIBUTE);

export interface PaintedSource {
  /** The elements painted now; a turned square is given as { element, diamond: true }. */
  elements(): (Element | { element: Element; diamond: true } | null | undefined)[];
}

export function paintedBoxes(source: PaintedSource): PaintedBox[] {
  const boxes: PaintedBox[] = [];
  for (const item of source.elements()) {
    if (!item) continue;
    const box = item instanceof Element ? paintedBox(item) : paintedBox(item.element, true);
    if (box) boxes.push(box);
  }
  return boxes;
}

const rounded = (boxes: PaintedBox[]) =>
  JSON.stringify(
    boxes.map((b) => [...[b.x, b.y, b.width, b.height, b.radius].map((v) => Math.round(v * 2) / 2), b.diamond === true, b.fill ?? null]),
  );

/**
 * Reports the page's painted boxes through `invoke` now and on every change
 * of the document (size, class or style, elements added or removed, ends of
 * transitions and animations); a report equal to the last one is not sent
 * again. Answers the function that stops it. The last report stays: a
 * window's next view (the main window turns from the bar into the wizard)
 * reports its own boxes, and a window shown whole meanwhile would show its
 * unpainted pixels black.
 */
export function reportPaintedRegion(invoke: InvokeFn, source: PaintedSource, doc: Document = document): () => void {
  const view = doc.defaultView ?? window;
  let last = '';
  let queued = false;
  let stopped = false;
  const send = () => {
    queued = false;
    if (stopped) return;
    const boxes = paintedBoxes(source);
    // Measured in a shown window after the change was painted (all but the
    // first report of a hidden window): the shell shows a window it just
    // showed or resized only on such a report, made at the window's size.
    const shown = doc.visibilityState === 'visible';
    const key = `${rounded(boxes)}@${view.innerWidth}@${shown}`;
    if (key === last) return;
    last = key;
    void invoke('set_window_painted_region', { boxes, viewportWidth: view.innerWidth, shown }).catch(() => {
      // A shell that cannot cut windows shows them whole.
      last = '';
    });
  };
  // Several changes in one turn make one report, sent once the change has
  // been painted (two frames, or FRAME_WAIT_MS in a hidden window, which
  // gets none): the window is not cut to new boxes the screen does not show
  // painted yet. The first report goes at once, before the window is shown.
  const schedule = () => {
    if (queued || stopped) return;
    queued = true;
    void afterFrames(2).then(send);
  };
  const sizes = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(schedule);
  sizes?.observe(doc.documentElement);
  const observed = new Set<Element>();
  const observeElements = () => {
    for (const item of source.elements()) {
      const element = item instanceof Element ? item : item?.element;
      if (element && !observed.has(element)) {
        observed.add(element);
        sizes?.observe(element);
      }
    }
  };
  const ended = () => {
    observeElements();
    schedule();
  };
  // A style change of an element marked PAINT_ONLY_ATTRIBUTE (the idle
  // mic's glow stepping its opacity) moves no box: it makes no report, and
  // no two frames drawn only to wait for one.
  const mutations = new MutationObserver((records) => {
    if (records.some((record) => !paintOnly(record))) ended();
  });
  mutations.observe(doc.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['class', 'style'] });
  const events = ['transitionend', 'animationend', 'transitioncancel'] as const;
  for (const name of events) doc.addEventListener(name, ended, true);
  view.addEventListener('resize', schedule);
  // A window shown again waits for a report made once it shows painted,
  // even when its boxes did not change while it was hidden.
  const visibility = () => {
    void afterFrames(2).then(() => {
      last = '';
      send();
    });
  };
  doc.addEventListener('visibilitychange', visibility);
  observeElements();
  send();
  return () => {
    stopped = true;
    mutations.disconnect();
    sizes?.disconnect();
    for (const name of events) doc.removeEventListener(name, ended, true);
    view.removeEventListener('resize', schedule);
    doc.removeEventListener('visibilitychange', visibility);
  };
}
