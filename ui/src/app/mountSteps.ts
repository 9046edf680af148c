// What the root view does for its window when it mounts: the input-modality
// attribute, the window's stacking, the automated-run mode and showing the
// window for the views that appear at once.

import type { RootView } from './viewSelection';
import type { EngineCommandFn, InvokeFn } from '../lib/api';
import type { ShellArgs, ShellCommand } from '../lib/contract';
import { toAppError } from '../lib/api';

/** Keys that switch the page to keyboard navigation. */
export const KEYBOARD_NAVIGATION_KEYS: readonly string[] = [
  'Tab',
  'ArrowUp',
  'ArrowDown',
  'ArrowLeft',
  'ArrowRight',
  'Home',
  'End',
  'PageUp',
  'PageDown',
];

export const INPUT_MODALITY_ATTRIBUTE = 'data-input-modality';

/**
 * Keeps `data-input-modality` on `root`: "pointer" at first, "keyboard" after
 * a navigation key, "pointer" again on any pointer press. Returns the
 * function that stops watching.
 */
export function trackInputModality(
  root: { setAttribute(name: string, value: string): void },
  events: Pick<EventTarget, 'addEventListener' | 'removeEventListener'>,
): () => void {
  root.setAttribute(INPUT_MODALITY_ATTRIBUTE, 'pointer');
  const onKey = (e: Event) => {
    if (KEYBOARD_NAVIGATION_KEYS.includes((e as KeyboardEvent).key)) root.setAttribute(INPUT_MODALITY_ATTRIBUTE, 'keyboard');
  };
  const onPointer = () => root.setAttribute(INPUT_MODALITY_ATTRIBUTE, 'pointer');
  const capture = { capture: true };
  events.addEventListener('keydown', onKey, capture);
  events.addEventListener('pointerdown', onPointer, capture);
  return () => {
    events.removeEventListener('keydown', onKey, capture);
    events.removeEventListener('pointerdown', onPointer, capture);
  };
}

/** localStorage key a test run leaves to park windows: {until, x, y}. */
export const PARK_STORAGE_KEY = '__e2e_park';

export interface Park {
  x: number;
  y: number;
}

/** The park while `until` is later than `now` and x, y are finite numbers. */
export function validPark(raw: string | null, now: number): Park | null {
  if (raw === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object') return null;
  const { until, x, y } = value as Record<string, unknown>;
  if (typeof until !== 'number' || !(until > now)) return null;
  if (typeof x !== 'number' || typeof y !== 'number' || !Number.isFinite(x) || !Number.isFinite(y)) return null;
  return { x, y };
}

export interface MountDeps {
  invoke: InvokeFn;
  engineCommand: EngineCommandFn;
  storage: { getItem(key: string): string | null; removeItem(key: string): void } | null;
  now(): number;
  raiseAutomatedRun(): void;
  logWarn(message: string, context?: Record<string, unknown>): void;
}

/**
 * Automated-run mode: asks the back end; when it is on, or a test parked the
 * windows, this window never takes the focus and stays below the others,
 * and a valid park moves it. A stale park is removed. Answers whether the
 * mode is on (null when the back end did not say).
 */
export async function applyAutomatedRunMode(deps: MountDeps): Promise<boolean | null> {
  let active: boolean | null = null;
  try {
    const answer = await deps.engineCommand('get_e2e_mode');
    active = answer?.active === true;
  } catch {
    // Already logged by the engine client; the page runs as a normal one.
  }
  if (active) deps.raiseAutomatedRun();
  let raw: string | null = null;
  try {
    raw = deps.storage?.getItem(PARK_STORAGE_KEY) ?? null;
  } catch {
    raw = null;
  }
  const park = validPark(raw, deps.now());
  if (raw !== null && park === null) {
    try {
      deps.storage?.removeItem(PARK_STORAGE_KEY);
    } catch {
      // Blocked storage holds nothing to remove.
    }
  }
  if (active || park) {
    const step = <C extends ShellCommand>(cmd: C, args: ShellArgs<C>) =>
      deps.invoke(cmd, args as never).catch((e: unknown) =>
        deps.logWarn(`${cmd} failed: ${toAppError(e).message}`, { component: 'App' }),
      );
    await step('set_window_no_activate', { enabled: true });
    await step('plugin:window|set_always_on_bottom', { value: true });
    if (park) await step('plugin:window|set_position', { value: { x: park.x, y: park.y }, unit: 'physical' });
  }
  return active;
}

/** Views whose window shows as soon as they mount (settings and the bar show later). */
export const SHOWN_AT_MOUNT: readonly RootView[] = ['splash', 'result', 'about', 'licenses', 'transcribe'];
