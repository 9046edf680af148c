import type { ListenFn } from '../lib/api';
import { eventPayload } from '../lib/contract';
import { toAppError } from '../lib/api';
// The splash's progress, status, error and completion. The bar catches up
// quickly with each step the back end reports and then creeps slowly, never
// past 95 before the back end reports 100.

export const SPLASH_TICK_MS = 50;
export const CATCH_UP_FACTOR = 0.15;
export const CATCH_UP_MIN_STEP = 0.5;
export const CREEP_AFTER_MS = 300;
export const CREEP_AHEAD = 45;
export const CREEP_CEILING = 95;
export const CREEP_FACTOR = 0.15;
export const CREEP_MIN_STEP_FACTOR = 0.3;
export const MIN_DISPLAY_MS = 1000;
export const SAFETY_TIMEOUT_MS = 300_000;
export const STALLED_AFTER_MS = 2000;
/** Between clearing the loading flag and handing over. */
export const HAND_OVER_DELAY_MS = 50;
export const STARTING_STATUS = 'Starting...';

export interface SplashDeps {
  listen: ListenFn;
  /** Sends `splash:ready`; the back end answers with its current state. */
  emitReady(): Promise<unknown>;
  /**
   * Calls handler once the page hears the back end's events (at once when it
   * already does) and again after every reconnect; returns the function that
   * ends the calls.
   */
  onEventsConnected(handler: () => void): () => void;
  openLogsFolder(): Promise<unknown>;
  exitApp(): Promise<unknown>;
  /** Ends the process through the shell when exit_app fails. */
  exitProcess(): Promise<unknown>;
  t(key: string, params?: Record<string, unknown>): string;
  log: {
    info(message: string): void;
    warn(message: string): void;
  };
  onComplete(): void;
}

/** Details of an error payload as JSON indented by two spaces; null when there are none. */
export function detailsText(details: unknown): string | null {
  if (details === undefined || details === null) return null;
  try {
    return JSON.stringify(details, null, 2) ?? null;
  } catch {
    return String(details);
  }
}

export function createSplash(deps: SplashDeps) {
  const state = $state({
    shown: 0,
    target: 0,
    status: STARTING_STATUS,
    loading: true,
    complete: false,
    leaving: false,
    entered: false,
    stalled: false,
    error: null as null | { message: string; details: string | null },
  });
  let lastTargetChange = 0;
  let startedAt = 0;
  let tick: ReturnType<typeof setInterval> | null = null;
  let safety: ReturnType<typeof setTimeout> | null = null;
  let stalledTimer: ReturnType<typeof setTimeout> | null = null;
  let releases: (() => void)[] = [];
  let stopped = false;

  function setShown(value: number): void {
    if (value === state.shown) return;
    state.shown = value;
    state.stalled = false;
    if (stalledTimer) clearTimeout(stalledTimer);
    stalledTimer = null;
    if (value < 100) stalledTimer = setTimeout(() => (state.stalled = true), STALLED_AFTER_MS);
  }

  function setTarget(value: number): void {
    if (!Number.isFinite(value)) return;
    const clamped = Math.min(100, Math.max(0, value));
    if (clamped !== state.target) {
      state.target = clamped;
      lastTargetChange = Date.now();
    }
    if (clamped >= 100) setShown(100);
  }

  function step(): void {
    const { shown, target } = state;
    if (shown < target) {
      setShown(Math.min(target, shown + Math.max(CATCH_UP_MIN_STEP, (target - shown) * CATCH_UP_FACTOR)));
      return;
    }
    if (Date.now() - lastTargetChange > CREEP_AFTER_MS && target < CREEP_CEILING) {
      const cap = Math.min(CREEP_CEILING, target + CREEP_AHEAD);
      if (shown < cap) setShown(Math.min(cap, shown + CREEP_FACTOR * Math.max(CREEP_MIN_STEP_FACTOR, (cap - shown) / CREEP_AHEAD)));
    }
  }

  function startTick(): void {
    stopTick();
    tick = setInterval(step, SPLASH_TICK_MS);
  }
  function stopTick(): void {
    if (tick) clearInterval(tick);
    tick = null;
  }

  function reset(): void {
    state.shown = 0;
    state.target = 0;
    state.status = STARTING_STATUS;
    state.loading = true;
    state.complete = false;
    state.leaving = false;
    state.stalled = false;
    state.error = null;
    lastTargetChange = Date.now();
    startedAt = Date.now();
  }

  function startSafetyTimer(): void {
    if (safety) clearTimeout(safety);
    safety = setTimeout(() => {
      if (state.complete) return;
      deps.log.warn('[Splash] Safety timeout reached (5 min) - forcing completion');
      state.status = deps.t('splash.still_working');
      setTarget(100);
      stopTick();
      complete();
    }, SAFETY_TIMEOUT_MS);
  }

  function complete(): void {
    state.complete = true;
    if (state.leaving) return;
    state.leaving = true;
    const remaining = Math.max(0, MIN_DISPLAY_MS - (Date.now() - startedAt));
    setTimeout(() => {
      state.loading = false;
      setTimeout(() => {
        if (!stopped) deps.onComplete();
      }, HAND_OVER_DELAY_MS);
    }, remaining);
  }

  function emitReady(): void {
    deps
      .emitReady()
      .then(() => deps.log.info('[Splash] splash:ready emitted — catching up to current progress'))
      .catch((e: unknown) => deps.log.warn(`[Splash] splash:ready emit failed: ${toAppError(e).message}`));
  }

  function start(): void {
    stopped = false;
    reset();
    startTick();
    releases = [
      deps.listen('splash:progress', (payload) => setTarget(Number(payload))),
      deps.listen('splash:status', (payload) => {
        const { key, model } = eventPayload('splash:status', payload);
        if (typeof key !== 'string') return;
        state.status = model === undefined || model === null ? deps.t(key) : deps.t(key, { model });
      }),
      deps.listen('bv:fully_ready', () => {
        deps.log.info('[Splash] Services fully initialized - marking complete');
        stopTick();
        complete();
      }),
      deps.listen('bv:error', (payload) => {
        const { message, details } = eventPayload('bv:error', payload);
        const text = typeof message === 'string' ? message : String(message ?? '');
        deps.log.warn(`[Splash] Engine error during startup: ${text}`);
        stopTick();
        state.error = { message: text, details: detailsText(details) };
      }),
      // Asked only once the page hears events: an answer sent before then
      // (a `bv:fully_ready` for a back end that is done already) would be lost
      // and leave the splash up. A stream that drops and comes back may have
      // missed the answer too, so it asks again.
      deps.onEventsConnected(() => {
        if (!state.complete) emitReady();
      }),
    ];
    startSafetyTimer();
  }

  /**
   * Starts over after a start-up error: asks the back end for its current
   * state again and arms a new safety timer, so a back end that stays silent
   * cannot leave the splash waiting for ever.
   */
  function retry(): void {
    deps.log.info('[Splash] Retrying initialization...');
    reset();
    startTick();
    emitReady();
    startSafetyTimer();
  }

  function openLogs(): void {
    deps.openLogsFolder().catch((e: unknown) =>
      deps.log.warn(`[Splash] open_logs_folder failed: ${toAppError(e).message}`),
    );
  }

  async function exit(): Promise<void> {
    deps.log.info('[Splash] User cancelled loading - exiting app');
    stop();
    try {
      await deps.exitApp();
    } catch (e) {
      deps.log.warn(`[Splash] exit_app failed: ${toAppError(e).message}, using process.exit fallback`);
      await deps.exitProcess();
    }
  }

  function stop(): void {
    stopped = true;
    stopTick();
    if (safety) clearTimeout(safety);
    if (stalledTimer) clearTimeout(stalledTimer);
    safety = null;
    stalledTimer = null;
    for (const release of releases) release();
    releases = [];
  }

  return {
    state,
    start,
    stop,
    retry,
    openLogs,
    exit,
    markEntered: () => (state.entered = true),
    /** Whether the bar glows (between 0 and 100). */
    get active() {
      return state.shown > 0 && state.shown < 100;
    },
  };
}

export type Splash = ReturnType<typeof createSplash>;
