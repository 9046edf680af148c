// The mascot's shown mood over time: happy and sorry pass back to calm, and
// calm falls asleep after an idle time when one is given.

import type { MascotMood } from '../lib/artwork';

export const DEFAULT_TRANSIENT_MS = 2200;

export interface MoodTimerOptions {
  mood: MascotMood;
  transientMs?: number;
  idleToSleepMs?: number | null;
  onMood(mood: MascotMood): void;
  schedule?(fn: () => void, ms: number): () => void;
}

const defaultSchedule = (fn: () => void, ms: number) => {
  const id = setTimeout(fn, ms);
  return () => clearTimeout(id);
};

/** Runs the mood sequence from `mood`; answers {pause, resume, stop}. */
export function startMoodTimer(options: MoodTimerOptions) {
  const schedule = options.schedule ?? defaultSchedule;
  const transientMs = options.transientMs ?? DEFAULT_TRANSIENT_MS;
  let shown: MascotMood = options.mood;
  let cancel: (() => void) | null = null;
  let paused = false;

  function show(mood: MascotMood): void {
    shown = mood;
    options.onMood(mood);
    arm();
  }

  function arm(): void {
    cancel?.();
    cancel = null;
    if (paused) return;
    if (shown === 'happy' || shown === 'sorry') cancel = schedule(() => show('calm'), transientMs);
    else if (shown === 'calm' && options.idleToSleepMs) cancel = schedule(() => show('sleepy'), options.idleToSleepMs);
  }

  options.onMood(shown);
  arm();
  return {
    /** Off screen or page hidden: nothing moves. */
    pause(): void {
      paused = true;
      cancel?.();
      cancel = null;
    },
    /** Visible again: the current mood's timer starts afresh (the sleep timer restarts while calm). */
    resume(): void {
      if (!paused) return;
      paused = false;
      arm();
    },
    stop(): void {
      cancel?.();
      cancel = null;
    },
    get mood() {
      return shown;
    },
  };
}
