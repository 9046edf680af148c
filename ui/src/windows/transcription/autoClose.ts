// The result window's auto-close: counts down while the window is neither
// under the pointer nor focused, pauses (keeping what is left) while it is,
// and ends for good on any interaction.

import type { LockClock as Clock } from './fileTranscriptionLock';

export function createAutoClose(deps: { clock: Clock; close(): void }) {
  let active = false;
  let remainingMs = 0;
  let startedAt = 0;
  let timer: unknown = null;
  let pointerOver = false;
  let focused = false;

  function stopTimer(): void {
    if (timer === null) return;
    deps.clock.clearTimeout(timer);
    timer = null;
    remainingMs = Math.max(0, remainingMs - (deps.clock.now() - startedAt));
  }

  function evaluate(): void {
    if (!active) return;
    if (pointerOver || focused) {
      stopTimer();
      return;
    }
    if (timer !== null) return;
    if (remainingMs <= 0) {
      active = false;
      deps.close();
      return;
    }
    startedAt = deps.clock.now();
    timer = deps.clock.setTimeout(() => {
      timer = null;
      active = false;
      deps.close();
    }, remainingMs);
  }

  return {
    /** Starts the countdown of `seconds` (0 or less: never closes). */
    start(seconds: number, hasFocus: boolean): void {
      if (!(seconds > 0)) return;
      remainingMs = seconds * 1000;
      focused = hasFocus;
      active = true;
      evaluate();
    },
    setPointerOver(on: boolean): void {
      pointerOver = on;
      evaluate();
    },
    setFocused(on: boolean): void {
      focused = on;
      evaluate();
    },
    /** Any key, press, typing or retry: the window stays open. */
    end(): void {
      if (timer !== null) deps.clock.clearTimeout(timer);
      timer = null;
      active = false;
    },
    get active(): boolean {
      return active;
    },
  };
}

export type AutoClose = ReturnType<typeof createAutoClose>;

/**
 * The result window's countdown starts only once its text shows: it waits
 * for both the auto-close setting and the text, so a batch's "Processing
 * n / m" never counts towards it.
 */
export function countdownOnceShown(autoClose: Pick<AutoClose, 'start'>) {
  let seconds: number | null = null;
  let shown = false;
  let started = false;
  const startWhenReady = (hasFocus: boolean) => {
    if (started || !shown || seconds === null) return;
    started = true;
    autoClose.start(seconds, hasFocus);
  };
  return {
    /** The auto-close setting (seconds; 0 or less never closes) has been read. */
    setting(value: number, hasFocus: boolean): void {
      seconds = value;
      startWhenReady(hasFocus);
    },
    /** The text (a single file's or a batch's final one) is on screen. */
    textShown(hasFocus: boolean): void {
      shown = true;
      startWhenReady(hasFocus);
    },
  };
}
