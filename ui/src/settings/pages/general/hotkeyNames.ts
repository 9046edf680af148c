// The hotkey section's rules on key names: how a stored combination reads,
// how a shown one is stored, which captured combinations the page refuses
// before the back end sees them, and the short-tap threshold's bounds.

export type CaptureTarget = 'record' | 'repeat' | 'cancel';
export type HotkeyMode = 'hold' | 'toggle' | 'hybrid';

export const HOTKEY_MODES: readonly HotkeyMode[] = ['hold', 'toggle', 'hybrid'];
/** The recording combination when none is stored (or the stored list is empty). */
export const DEFAULT_COMBINATION = 'Ctrl+Alt';
export const PRESETS: readonly string[] = ['Ctrl+Alt', 'Ctrl+Shift', 'Alt+Shift', 'Ctrl+Space', 'CapsLock'];
export const MODIFIER_NAMES: readonly string[] = ['Ctrl', 'Alt', 'Shift', 'Win', 'CapsLock'];

/** Short-tap threshold of the hybrid mode, in ms. */
export const TAP_MS_DEFAULT = 300;
export const TAP_MS_MIN = 100;
export const TAP_MS_MAX = 1000;
export const TAP_MS_STEP = 50;

/** Stored names whose display form is not just the first letter upper-cased. */
const DISPLAY_NAMES: Readonly<Record<string, string>> = {
  capslock: 'CapsLock',
  win: 'Win',
  mouse4: 'Mouse4',
  mouse5: 'Mouse5',
  middlemouse: 'MiddleMouse',
};

/** "ctrl" → "Ctrl", "capslock" → "CapsLock". */
export function displayName(stored: string): string {
  return DISPLAY_NAMES[stored] ?? stored.charAt(0).toUpperCase() + stored.slice(1);
}

/** The stored `hotkey_combination` as its display string ("Ctrl+Alt" when missing or empty). */
export function combinationToDisplay(stored: unknown): string {
  if (!Array.isArray(stored)) return DEFAULT_COMBINATION;
  const names = stored.filter((name): name is string => typeof name === 'string' && name !== '');
  return names.length === 0 ? DEFAULT_COMBINATION : names.map(displayName).join('+');
}

/** The display string as `hotkey_combination` stores it: lower-cased, split at "+". */
export function displayToStored(display: string): string[] {
  return display.toLowerCase().split('+');
}

/** The names of a display string, for its badges and the advisory ("" has none). */
export function namesOf(display: string): string[] {
  return display === '' ? [] : display.split('+');
}

export interface CaptureResult {
  keys?: unknown;
  hotkey?: unknown;
  cancelled?: unknown;
}

/**
 * What the page does with a capture's result: nothing (cancelled or empty),
 * an error (its dictionary key) or applying the combination.
 */
export type CaptureOutcome = { kind: 'none' } | { kind: 'error'; key: string } | { kind: 'apply'; hotkey: string };

export const NEED_MODIFIER_KEY = 'settings.hotkeys.error_need_modifier';
export const NEED_KEY_KEY = 'settings.hotkeys.error_need_key';

export function judgeCapture(target: CaptureTarget, result: CaptureResult): CaptureOutcome {
  const keys = Array.isArray(result.keys) ? result.keys.filter((k): k is string => typeof k === 'string') : [];
  if (result.cancelled === true || keys.length === 0) return { kind: 'none' };
  const modifiers = keys.filter((k) => MODIFIER_NAMES.includes(k));
  if (modifiers.length === 0) return { kind: 'error', key: NEED_MODIFIER_KEY };
  if (target !== 'record' && modifiers.length === keys.length) return { kind: 'error', key: NEED_KEY_KEY };
  return { kind: 'apply', hotkey: typeof result.hotkey === 'string' ? result.hotkey : keys.join('+') };
}

/** The threshold as entered: empty or 0 gives the default; rounded and kept within bounds. */
export function normaliseTapMs(entered: string | number): number {
  const value = typeof entered === 'number' ? entered : entered.trim() === '' ? 0 : Number(entered);
  if (!Number.isFinite(value) || value === 0) return TAP_MS_DEFAULT;
  return Math.min(TAP_MS_MAX, Math.max(TAP_MS_MIN, Math.round(value)));
}

/** A stored threshold as the page shows it (300 when missing or not a number). */
export function storedTapMs(stored: unknown): number {
  return typeof stored === 'number' && Number.isFinite(stored) ? normaliseTapMs(stored) : TAP_MS_DEFAULT;
}
