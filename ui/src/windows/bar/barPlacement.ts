import { toAppError } from '../../lib/api';
// Where the bar window sits: snapping the visible pill to monitor and
// work-area edges while it is dragged, saving the place (per monitor when the
// bar follows the cursor), restoring it when it is still visible, moving to
// the cursor's monitor, and letting clicks through the transparent margins.

export const SNAP_DISTANCE_PX = 25;
export const EDGE_GAP_PX = 3;
/** The bar window's transparent margins around the pill, logical pixels. */
export const BAR_MARGINS = { side: 28, top: 40, bottom: 20 } as const;
export const SAVE_DEBOUNCE_MS = 500;
/** A saved place is used when at least this share of the pill lies on one monitor. */
export const VISIBLE_SHARE = 0.3;
export const CURSOR_POLL_MS = 120;
export const CURSOR_TOLERANCE_PX = 4;

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Monitor {
  position: { x: number; y: number };
  size: { width: number; height: number };
  scale_factor?: number;
  workArea?: Rect | null;
}

export interface Point {
  x: number;
  y: number;
}

const monitorRect = (m: Monitor): Rect => ({
  left: m.position.x,
  top: m.position.y,
  right: m.position.x + m.size.width,
  bottom: m.position.y + m.size.height,
});

export const monitorKey = (m: { x: number; y: number }): string => `${m.x}_${m.y}`;

export function monitorAt(monitors: readonly Monitor[], point: Point): Monitor | undefined {
  return monitors.find((m) => {
    const r = monitorRect(m);
    return point.x >= r.left && point.x < r.right && point.y >= r.top && point.y < r.bottom;
  });
}

/** The nearer of the low and high candidates within the snap distance (ties go low), else `value`. */
function snapAxis(value: number, low: number[], high: number[]): number {
  const nearest = (candidates: number[]) => {
    let best: number | null = null;
    for (const c of candidates) {
      const d = Math.abs(c - value);
      if (d <= SNAP_DISTANCE_PX && (best === null || d < Math.abs(best - value))) best = c;
    }
    return best;
  };
  const a = nearest(low);
  const b = nearest(high);
  if (a !== null && b !== null) return Math.abs(b - value) < Math.abs(a - value) ? b : a;
  return a ?? b ?? value;
}

/**
 * The window's top-left after snapping the pill to the monitor's edges and
 * its work area's, for a window of `size` physical pixels at `position`.
 */
export function snapPosition(position: Point, size: { width: number; height: number }, monitor: Monitor): Point {
  const f = monitor.scale_factor ?? 1;
  const m = Math.round(BAR_MARGINS.side * f);
  const t = Math.round(BAR_MARGINS.top * f);
  const b = Math.round(BAR_MARGINS.bottom * f);
  const r = monitorRect(monitor);
  const work = monitor.workArea ?? null;
  const left = [r.left + EDGE_GAP_PX - m];
  const right = [r.right - size.width + m - EDGE_GAP_PX];
  if (work && work.left > r.left) left.push(work.left + EDGE_GAP_PX - m);
  if (work && work.right < r.right) right.push(work.right - size.width + m - EDGE_GAP_PX);
  const top = [r.top + EDGE_GAP_PX - t];
  if (work && work.top > r.top) top.push(work.top + EDGE_GAP_PX - t);
  const bottom = work && work.bottom < r.bottom ? [work.bottom - size.height] : [r.bottom - size.height + b - EDGE_GAP_PX];
  return { x: snapAxis(position.x, left, right), y: snapAxis(position.y, top, bottom) };
}

/** Whether a bar window at `position` shows at least 30 % of its pill on one monitor. */
export function pillVisible(position: Point, size: { width: number; height: number }, monitors: readonly Monitor[]): boolean {
  if (monitors.length === 0) return false;
  const f = (monitorAt(monitors, position) ?? monitors[0]).scale_factor ?? 1;
  const pill: Rect = {
    left: position.x + Math.round(BAR_MARGINS.side * f),
    top: position.y + Math.round(BAR_MARGINS.top * f),
    right: position.x + size.width - Math.round(BAR_MARGINS.side * f),
    bottom: position.y + size.height - Math.round(BAR_MARGINS.bottom * f),
  };
  const area = Math.max(0, pill.right - pill.left) * Math.max(0, pill.bottom - pill.top);
  if (area === 0) return false;
  return monitors.some((m) => {
    const r = monitorRect(m);
    const w = Math.min(r.right, pill.right) - Math.max(r.left, pill.left);
    const h = Math.min(r.bottom, pill.bottom) - Math.max(r.top, pill.top);
    return w > 0 && h > 0 && (w * h) / area >= VISIBLE_SHARE;
  });
}

type Context = Record<string, unknown>;

export interface PlacementDeps {
  outerPosition(): Promise<Point>;
  /** The bar window's current size in physical pixels. */
  physicalSize(): Promise<{ width: number; height: number }>;
  setPosition(position: Point): Promise<unknown>;
  center(): Promise<unknown>;
  monitors(): Promise<Monitor[]>;
  cursorMonitorCenter(size: { width: number; height: number }): Promise<{ x: number; y: number; monitorX: number; monitorY: number }>;
  settings(): Record<string, unknown> | null;
  bulkUpdate(updates: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to the window's moved event; answers the unsubscribe function. */
  onMoved(handler: () => void): () => void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  log: { warn(message: string, context?: Context): void; error(message: string, context?: Context): void };
}
const finiteNumber = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

export function createBarPlacement(deps: PlacementDeps) {
  let stopMoved: (() => void) | null = null;
  let pendingSave: unknown = null;

  async function savePosition(): Promise<void> {
    try {
      const raw = await deps.outerPosition();
      const position = { x: Math.round(raw.x), y: Math.round(raw.y) };
      const updates: Record<string, unknown> = { floating_bar_x: position.x, floating_bar_y: position.y };
      const settings = deps.settings();
      if (settings?.floating_bar_position_mode === 'follow_cursor') {
        const size = await deps.physicalSize();
        const monitor = monitorAt(await deps.monitors(), { x: position.x + size.width / 2, y: position.y + size.height / 2 });
        if (monitor) {
          const stored = settings.floating_bar_monitor_positions;
          const positions = stored !== null && typeof stored === 'object' ? { ...(stored as Record<string, unknown>) } : {};
          positions[monitorKey(monitor.position)] = position;
          updates.floating_bar_monitor_positions = positions;
        }
      }
      await deps.bulkUpdate(updates);
    } catch (e) {
      deps.log.error('Failed to save position', { error: toAppError(e).message });
    }
  }

  function cancelPendingSave(): void {
    if (pendingSave !== null) deps.clearTimer(pendingSave);
    pendingSave = null;
  }

  function stopPositionTracking(): void {
    stopMoved?.();
    stopMoved = null;
    cancelPendingSave();
  }

  function startPositionTracking(): void {
    stopPositionTracking();
    stopMoved = deps.onMoved(() => {
      cancelPendingSave();
      pendingSave = deps.setTimer(() => {
        pendingSave = null;
        void savePosition();
      }, SAVE_DEBOUNCE_MS);
    });
  }

  function savePositionNow(): Promise<void> {
    cancelPendingSave();
    return savePosition();
  }

  async function restorePosition(): Promise<boolean> {
    try {
      const settings = deps.settings();
      const x = finiteNumber(settings?.floating_bar_x);
      const y = finiteNumber(settings?.floating_bar_y);
      const monitors = x === null || y === null ? [] : await deps.monitors();
      if (x === null || y === null || monitors.length === 0 || !pillVisible({ x, y }, await deps.physicalSize(), monitors)) {
        await deps.center();
        return false;
      }
      await deps.setPosition({ x, y });
      return true;
    } catch (e) {
      deps.log.error('Failed to restore position', { error: toAppError(e).message });
      await deps.center().catch(() => {
        // Nowhere better to put it.
      });
      return false;
    }
  }

  async function placeOnCursorMonitor(): Promise<void> {
    try {
      const target = await deps.cursorMonitorCenter(await deps.physicalSize());
      const stored = deps.settings()?.floating_bar_monitor_positions;
      const saved =
        stored !== null && typeof stored === 'object' ? (stored as Record<string, unknown>)[monitorKey({ x: target.monitorX, y: target.monitorY })] : undefined;
      const place = saved as Partial<Point> | undefined;
      const x = finiteNumber(place?.x);
      const y = finiteNumber(place?.y);
      await deps.setPosition(x !== null && y !== null ? { x, y } : { x: target.x, y: target.y });
    } catch (e) {
      deps.log.error('Failed to center on cursor monitor', { error: toAppError(e).message });
    }
  }

  return { savePosition, savePositionNow, startPositionTracking, stopPositionTracking, restorePosition, placeOnCursorMonitor };
}

export type BarPlacement = ReturnType<typeof createBarPlacement>;

export interface ClickThroughDeps {
  setIgnoreCursor(on: boolean): Promise<unknown>;
  /** The cursor in the window's CSS pixels, or null when it cannot be read. */
  cursorInWindow(): Promise<Point | null>;
  /** The pill's rectangle in the window's CSS pixels, or null when it is gone. */
  pillRect(): Rect | null;
  windowSize(): { width: number; height: number };
  dragging(): boolean;
  setRepeating(fn: () => void, ms: number): unknown;
  clearRepeating(timer: unknown): void;
  log: { warn(message: string, context?: Context): void };
}

/**
 * A screen point (physical pixels) in the page's CSS pixels, for a window
 * whose client area starts at `origin`. One CSS pixel is the window's physical
 * size over its CSS viewport, which holds the monitor scale and the webview
 * zoom together (the bar's page is zoomed out on small monitors). Null when
 * either size is empty.
 */
export function screenToPage(
  point: Point,
  origin: Point,
  physical: { width: number; height: number },
  css: { width: number; height: number },
): Point | null {
  if (!(physical.width > 0 && physical.height > 0 && css.width > 0 && css.height > 0)) return null;
  return { x: ((point.x - origin.x) * css.width) / physical.width, y: ((point.y - origin.y) * css.height) / physical.height };
}

const inside = (p: Point, r: Rect, grow = 0) => p.x >= r.left - grow && p.x <= r.right + grow && p.y >= r.top - grow && p.y <= r.bottom + grow;

/**
 * The transparent margins let clicks through: a pointer over the window but
 * outside the pill makes the window ignore the cursor; a poll then watches
 * for the cursor to come back over the pill (or leave the window) and takes
 * the cursor again.
 */
export function createClickThrough(deps: ClickThroughDeps) {
  let ignoring = false;
  let poll: unknown = null;

  function release(): void {
    if (poll !== null) deps.clearRepeating(poll);
    poll = null;
    if (!ignoring) return;
    ignoring = false;
    deps.setIgnoreCursor(false).catch((e: unknown) => deps.log.warn('Cursor pass-through failed', { error: toAppError(e).message }));
  }

  async function check(): Promise<void> {
    const pill = deps.pillRect();
    const cursor = await deps.cursorInWindow().catch(() => null);
    const { width, height } = deps.windowSize();
    const outsideWindow = cursor !== null && (cursor.x < 0 || cursor.y < 0 || cursor.x > width || cursor.y > height);
    if (pill === null || cursor === null || outsideWindow || inside(cursor, pill, CURSOR_TOLERANCE_PX)) release();
  }

  function onPointerMove(point: Point): void {
    if (ignoring || deps.dragging()) return;
    const pill = deps.pillRect();
    if (pill === null || inside(point, pill)) return;
    ignoring = true;
    deps.setIgnoreCursor(true).catch((e: unknown) => deps.log.warn('Cursor pass-through failed', { error: toAppError(e).message }));
    poll = deps.setRepeating(() => void check(), CURSOR_POLL_MS);
  }

  return { onPointerMove, release, get ignoring() {
    return ignoring;
  } };
}
