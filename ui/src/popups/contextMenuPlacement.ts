// Where the context menu window goes once its page has measured itself, in
// physical pixels: at the click's x (moved inside the work area), above the
// bar when it fits, else below, else pinned inside on the roomier side.

export interface Edges {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface MenuPlacement {
  clickX: number;
  clickY: number;
  bar: Edges;
  workArea: Edges;
  scale: number;
  shown: boolean;
}

/** The menu window's creation size (logical), before it measures itself. */
export const MENU_WIDTH = 280;
export const MENU_HEIGHT = 560;
/** Gap between the bar and the menu, and the menu's distance from the work area's edges (physical). */
export const MENU_GAP = 8;
export const MENU_EDGE_MARGIN = 8;
/** The work area assumed right and below the click when the monitor is unknown. */
export const FALLBACK_WORK_AREA_SPAN = 2000;

export interface MenuRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The window's rectangle for a measured size (logical, as the page reports it). */
export function placeMenu(placement: MenuPlacement, measured: { width: number; height: number }): MenuRect {
  const { bar, workArea, scale } = placement;
  const width = Math.round(measured.width * scale);
  const margin = Math.round(MENU_EDGE_MARGIN * scale);
  const height = Math.min(Math.round(measured.height * scale), workArea.bottom - workArea.top - 2 * margin);

  let left = placement.clickX;
  if (left + width > workArea.right) left = workArea.right - width - MENU_EDGE_MARGIN;
  if (left < workArea.left) left = workArea.left + MENU_EDGE_MARGIN;

  const above = bar.top - workArea.top;
  const below = workArea.bottom - bar.bottom;
  let top: number;
  if (height + MENU_GAP <= above) top = bar.top - height - MENU_GAP;
  else if (height + MENU_GAP <= below) top = bar.bottom + MENU_GAP;
  else if (above >= below) top = workArea.top + MENU_EDGE_MARGIN;
  else top = workArea.bottom - height - MENU_EDGE_MARGIN;
  if (top < workArea.top) top = workArea.top + MENU_EDGE_MARGIN;
  if (top + height > workArea.bottom) top = workArea.bottom - height - MENU_EDGE_MARGIN;

  return { x: Math.round(left), y: Math.round(top), width, height };
}

/** The work area of the click's monitor, or a 2000 px square right and below the click. */
export function workAreaOrFallback(area: Edges | null, clickX: number, clickY: number): Edges {
  return area ?? { left: 0, top: 0, right: clickX + FALLBACK_WORK_AREA_SPAN, bottom: clickY + FALLBACK_WORK_AREA_SPAN };
}
