// Where the tooltip window goes: its size by kind, its gap above the bar,
// its position over the pill (below it at a monitor's top, kept inside the
// monitor), and whether the page's content asks for another height.

import type { TooltipContent } from './tooltipContent';

export interface Size {
  width: number;
  height: number;
}

export const TOOLTIP_WIDTH = 240;
export const TOOLTIP_HEIGHT = 90;
/** Height while a model loads or downloads (percent, speed and time). */
export const TOOLTIP_BUSY_HEIGHT = 140;
export const PREVIEW_SIZES: Readonly<Record<string, Size>> = {
  small: { width: 240, height: 90 },
  normal: { width: 320, height: 120 },
  large: { width: 400, height: 150 },
};
/** Room above the pill for the timer chip when the live preview shows. */
export const PREVIEW_GAP_ABOVE_TIMER = 32;
export const TOOLTIP_GAP = 6;
/** Extra room under the content's lowest child when fitting the height. */
export const FIT_EXTRA_PX = 4;
/**
 * Height differences up to this many pixels leave the window alone: content
 * 3 px taller than the window keeps it, 5 px taller grows it.
 */
export const FIT_TOLERANCE_PX = 3;

export function tooltipSize(content: TooltipContent, livePreviewSize: unknown): Size {
  if (content.type === 'partial') {
    const name = typeof livePreviewSize === 'string' && Object.hasOwn(PREVIEW_SIZES, livePreviewSize) ? livePreviewSize : 'normal';
    return { ...PREVIEW_SIZES[name] };
  }
  const busy = content.type === 'loading' || content.type === 'downloading';
  return { width: TOOLTIP_WIDTH, height: busy ? TOOLTIP_BUSY_HEIGHT : TOOLTIP_HEIGHT };
}

export function tooltipGap(content: TooltipContent, timerPosition: unknown): number {
  return content.type === 'partial' && timerPosition === 'above_bar' ? PREVIEW_GAP_ABOVE_TIMER : TOOLTIP_GAP;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The bar window and its pill, in logical pixels; the pill relative to the window's top-left. */
export interface BarGeometry {
  window: Rect;
  pill: Rect | null;
}

export interface Point {
  x: number;
  y: number;
}

/** The pill's top, bottom and centre on the screen (logical). */
export function barAnchor({ window, pill }: BarGeometry): { top: number; bottom: number; centreX: number } {
  if (pill === null) {
    return { top: window.top, bottom: window.top + window.height, centreX: window.left + window.width / 2 };
  }
  return {
    top: window.top + pill.top,
    bottom: window.top + pill.top + pill.height,
    centreX: window.left + pill.left + pill.width / 2,
  };
}

/** The tooltip's top-left corner (logical); `monitor` is the bar's monitor in logical pixels, or null. */
export function placeTooltip(bar: BarGeometry, size: Size, gap: number, monitor: Rect | null): Point {
  const anchor = barAnchor(bar);
  let x = Math.round(anchor.centreX - size.width / 2);
  let y = Math.round(anchor.top - size.height - gap);
  if (monitor !== null) {
    if (y < monitor.top) y = Math.round(anchor.bottom + gap);
    x = Math.min(Math.max(x, monitor.left), monitor.left + monitor.width - size.width);
  } else if (y < 0) {
    y = Math.round(anchor.bottom + gap);
  }
  return { x, y };
}

/**
 * The window's new height and top when the content needs another height:
 * null while the difference is within the tolerance; else the needed height
 * with the bottom edge kept where it was.
 */
export function fitTooltipHeight(window: { top: number; height: number }, contentTop: number, lowestBottom: number): { top: number; height: number } | null {
  const needed = Math.ceil(lowestBottom - contentTop) + FIT_EXTRA_PX;
  if (Math.abs(needed - window.height) <= FIT_TOLERANCE_PX) return null;
  return { height: needed, top: window.top + window.height - needed };
}
