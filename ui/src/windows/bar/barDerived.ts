// What the floating bar shows, derived from the stores and settings: its
// state, the model activity, the readiness message, the mic's title, the
// hotkey label, the timers and the recording glow. Pure functions, so the
// bar and its tooltip read the same answers.

export type BarState = 'idle' | 'recording' | 'processing';
export type BusyKind = 'error' | 'downloading' | 'loading';
export type TimerPosition = 'in_bar' | 'above_bar' | 'off';
type Translate = (key: string, params?: Record<string, unknown>) => string;

/** Model activity that ends is shown this much longer, so short gaps do not flicker. */
export const MODEL_ACTIVITY_FALL_MS = 600;
/** The readiness hint is raised once, this long after the message appeared. */
export const READINESS_HINT_DELAY_MS = 2500;
export const READINESS_HINT_MS = 6000;
export const SUCCESS_FLASH_MS = 500;
export const COPIED_MS = 1200;
export const LLM_STUCK_MS = 120_000;
export const DEFAULT_TIMER_POSITION: TimerPosition = 'above_bar';
/** The label of a recording hotkey that has no keys. */
export const EMPTY_HOTKEY_LABEL = 'Ctrl+Alt';

/** The transcribing flag wins, then the recording flag. */
export function deriveBarState(isRecording: boolean, isTranscribing: boolean): BarState {
  if (isTranscribing) return 'processing';
  return isRecording ? 'recording' : 'idle';
}

const KEY_LABELS: Readonly<Record<string, string>> = {
  ctrl: 'Ctrl',
  control: 'Ctrl',
  alt: 'Alt',
  shift: 'Shift',
  win: 'Win',
  meta: 'Win',
  super: 'Win',
  caps_lock: 'CapsLock',
  capslock: 'CapsLock',
  caps: 'CapsLock',
  space: 'Space',
  tab: 'Tab',
  enter: 'Enter',
  return: 'Enter',
  esc: 'Esc',
  escape: 'Esc',
  mouse4: 'Mouse 4',
  mouse5: 'Mouse 5',
  middlemouse: 'Middle Mouse',
};

/** The recording hotkey as the bar names it ("Ctrl + Alt + Space"). */
export function hotkeyLabel(keys: unknown): string {
  if (!Array.isArray(keys) || keys.length === 0) return EMPTY_HOTKEY_LABEL;
  return keys
    .map((key) => {
      const name = String(key).trim().toLowerCase();
      return Object.hasOwn(KEY_LABELS, name) ? KEY_LABELS[name] : name.charAt(0).toUpperCase() + name.slice(1);
    })
    .join(' + ');
}

export interface ModelActivityInput {
  loadingModel: boolean;
  downloads: Record<string, { percent: number }>;
  loadError: unknown;
  modelBusy: boolean;
  loadingProgress: { percent: number } | null;
}

export const rawModelActivity = (m: ModelActivityInput): boolean =>
  m.loadingModel || Object.keys(m.downloads).length > 0 || m.loadError !== null || m.modelBusy;

export function busyKind(m: ModelActivityInput): BusyKind | null {
  if (m.loadError !== null) return 'error';
  if (Object.keys(m.downloads).length > 0) return 'downloading';
  if (m.loadingModel || m.modelBusy) return 'loading';
  return null;
}

export function busyPercent(m: ModelActivityInput): number | null {
  const first = Object.values(m.downloads)[0];
  if (first) return Math.round(first.percent);
  return m.loadingProgress ? Math.round(m.loadingProgress.percent) : null;
}

const BUSY_TITLE_KEYS: Record<BusyKind, string> = {
  error: 'floating_bar.model_load_failed',
  downloading: 'floating_bar.model_downloading_wait',
  loading: 'floating_bar.model_loading_wait',
};

export const busyTitle = (kind: BusyKind | null, t: Translate): string => (kind ? t(BUSY_TITLE_KEYS[kind]) : '');

export interface ReadinessInput {
  modelReady: boolean;
  micReady: boolean;
  hotkeyReady: boolean;
  canRecord: boolean;
}

/** Why the user cannot dictate now, or null. */
export function readinessMessage(r: ReadinessInput, modelActivity: boolean, t: Translate): string | null {
  if (r.canRecord) return null;
  if (!r.micReady) return t('floating_bar.not_ready_mic');
  if (!r.hotkeyReady) return t('floating_bar.not_ready_hotkey');
  if (!r.modelReady && !modelActivity) return t('floating_bar.not_ready_model');
  return null;
}

export function micTitle(input: { readiness: string | null; sleeping: boolean; gpuFallback: boolean; hotkey: string }, t: Translate): string {
  if (input.readiness) return input.readiness;
  if (input.sleeping) return t('floating_bar.model_sleeping');
  const hint = t('floating_bar.coach_text', { hotkey: input.hotkey });
  return input.gpuFallback ? `${hint} · ${t('floating_bar.cpu_fallback_hint')}` : hint;
}

/**
 * Whether nobody can see the bar, so its looping animations stand still: its
 * window hidden, the screen unseen (saver on, blanked, session locked), or a
 * full-screen window over its monitor while it is idle (an idle bar hides
 * under one; a busy one stays shown over it).
 */
export const barUnseen = (v: { pageHidden: boolean; screenUnseen: boolean; fullscreenOver: boolean; state: BarState }): boolean =>
  v.pageHidden || v.screenUnseen || (v.fullscreenOver && v.state === 'idle');

export const stopButtonWanted = (state: BarState, showStopButton: unknown, stopOnRelease: boolean): boolean =>
  state === 'recording' && showStopButton !== false && !stopOnRelease;

export const timerPosition = (value: unknown): TimerPosition =>
  value === 'in_bar' || value === 'above_bar' || value === 'off' ? value : DEFAULT_TIMER_POSITION;

/** Whole seconds as minutes, a colon and two-digit seconds (0:07, 1:23). */
export function formatTimer(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

/** The pill's glow while recording at level L (0..1). */
export function recordingGlow(level: number): { blurPx: number; shadowOpacity: string; borderOpacity: string; style: string } {
  const l = Math.min(1, Math.max(0, Number.isFinite(level) ? level : 0));
  const blurPx = Math.round(10 + 16 * l);
  const shadowOpacity = (0.25 + 0.5 * l).toFixed(3);
  const borderOpacity = (0.4 + 0.45 * l).toFixed(3);
  return {
    blurPx,
    shadowOpacity,
    borderOpacity,
    style: `box-shadow: 0 0 ${blurPx}px rgba(239, 68, 68, ${shadowOpacity}); border-color: rgba(239, 68, 68, ${borderOpacity});`,
  };
}

/** How long the pill's glow takes to ease in after a recording starts, ms (its CSS transition). */
export const GLOW_ENTRY_MS = 300;
/** The time constant the glow follows the level with, ms: as quick as the pill's 300 ms transition. */
export const GLOW_EASE_MS = 100;

/** The glow's level `elapsedMs` after it stood at `current`, moving toward `target`; it lands once within 0.005. */
export function easeGlowLevel(current: number, target: number, elapsedMs: number): number {
  const next = current + (target - current) * (1 - Math.exp(-Math.max(0, elapsedMs) / GLOW_EASE_MS));
  return Math.abs(target - next) < 0.005 ? target : next;
}

/**
 * A flag that rises at once and falls only after it stayed false for
 * `fallMs` (the bar's model activity).
 */
export function createDelayedFall(
  fallMs: number,
  onChange: (value: boolean) => void,
  timers: { set(fn: () => void, ms: number): unknown; clear(t: unknown): void },
) {
  let value = false;
  let pending: unknown = null;
  return {
    update(raw: boolean): void {
      if (raw) {
        if (pending !== null) timers.clear(pending);
        pending = null;
        if (!value) onChange((value = true));
        return;
      }
      if (!value || pending !== null) return;
      pending = timers.set(() => {
        pending = null;
        onChange((value = false));
      }, fallMs);
    },
    dispose(): void {
      if (pending !== null) timers.clear(pending);
      pending = null;
    },
  };
}
