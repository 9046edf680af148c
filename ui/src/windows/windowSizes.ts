// Window sizes shared by every page, the main window's adaptive zoom and the
// settings window's remembered size.

export { BAR_SCALES, floatingWindowSize } from '../stores/barSize';
import { floatingWindowSize } from '../stores/barSize';

export interface Size {
  width: number;
  height: number;
}

export const WINDOW_SIZES = {
  splash: { width: 420, height: 280 },
  onboarding: { width: 600, height: 720, minWidth: 480, minHeight: 560 },
  floating: floatingWindowSize(1),
  settings: { width: 900, height: 700, minWidth: 600, minHeight: 400 },
  debounce: { validate: 1000, focus: 500, displayChange: 500 },
  /** Physical pixels a window size may differ by and still count as applied. */
  sizeTolerance: 10,
} as const;

/** The floating window's transparent margin around the visible bar. */
export const BAR_PADDING = { side: 28, top: 40, bottom: 20 } as const;

export const ADAPTIVE_ZOOM = { referenceWidth: 2560, minWidth: 1280, minZoom: 0.75, maxZoom: 1 } as const;

/** The page zoom for a monitor of this logical width: 0.75 at 1280 or less, 1 at 2560 or more. */
export function adaptiveZoomFor(logicalWidth: number): number {
  const { referenceWidth, minWidth, minZoom, maxZoom } = ADAPTIVE_ZOOM;
  if (!Number.isFinite(logicalWidth)) return minZoom;
  const clamped = Math.min(Math.max(logicalWidth, minWidth), referenceWidth);
  return minZoom + ((clamped - minWidth) / (referenceWidth - minWidth)) * (maxZoom - minZoom);
}

export const SETTINGS_SIZE_STORAGE_KEY = 'bv_settings_window_size';
const SETTINGS_MAX = { width: 1200, height: 1200 } as const;

type SizeStorage = Pick<Storage, 'getItem' | 'setItem'> | null;

/** The remembered settings window size, clamped; 900 x 700 when none or unreadable. */
export function readSettingsWindowSize(storage: SizeStorage): Size {
  const { width: defaultWidth, height: defaultHeight, minWidth, minHeight } = WINDOW_SIZES.settings;
  const fallback = { width: defaultWidth, height: defaultHeight };
  let stored: unknown;
  try {
    const text = storage?.getItem(SETTINGS_SIZE_STORAGE_KEY);
    if (!text) return fallback;
    stored = JSON.parse(text);
  } catch {
    return fallback;
  }
  if (typeof stored !== 'object' || stored === null) return fallback;
  const { width, height } = stored as Record<string, unknown>;
  if (typeof width !== 'number' || typeof height !== 'number' || !Number.isFinite(width) || !Number.isFinite(height)) {
    return fallback;
  }
  return {
    width: Math.max(minWidth, Math.min(width, SETTINGS_MAX.width)),
    height: Math.max(minHeight, Math.min(height, SETTINGS_MAX.height)),
  };
}

/** Remembers the settings window size; a failing write is ignored. */
export function writeSettingsWindowSize(storage: SizeStorage, size: Size): void {
  try {
    storage?.setItem(SETTINGS_SIZE_STORAGE_KEY, JSON.stringify({ width: size.width, height: size.height }));
  } catch {
    // Storage full or blocked: the next window opens at the default size.
  }
}
