// The floating bar's scale and window size from the setting floating_bar_size.

export const BAR_SCALES: Readonly<Record<string, number>> = { mini: 0.85, normal: 1, large: 1.2 };
const BAR_WIDTH = 120;
const BAR_HEIGHT = 46;
const BAR_SIDE_MARGIN = 28;
const BAR_TOP_MARGIN = 40;
const BAR_BOTTOM_MARGIN = 20;

/** The scale of a size name: normal when absent, 1 for a name not in the table. */
export function barScaleOf(size: unknown): number {
  if (size === undefined || size === null) return BAR_SCALES.normal;
  return typeof size === 'string' && Object.hasOwn(BAR_SCALES, size) ? BAR_SCALES[size] : 1;
}

/** The bar window's logical size at a scale (halves round up). */
export function floatingWindowSize(scale: number): { width: number; height: number } {
  return {
    width: Math.round(BAR_WIDTH * scale) + 2 * BAR_SIDE_MARGIN,
    height: Math.round(BAR_HEIGHT * scale) + BAR_TOP_MARGIN + BAR_BOTTOM_MARGIN,
  };
}
