// A page hears only its own window's destruction, so another window's end is
// noticed by looking at the open windows now and then.

import { windowLabels, type Invoke } from '../windowApi';

/** How often the open windows are looked at. */
export const WINDOW_GONE_POLL_MS = 500;

export interface RepeatingTimer {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

const SYSTEM_TIMER: RepeatingTimer = {
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
};

/** Calls `handler` once when no window is labelled `label`; answers the stop function. */
export function watchWindowGone(invoke: Invoke, label: string, handler: () => void, timer: RepeatingTimer = SYSTEM_TIMER): () => void {
  let stopped = false;
  let looking = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    timer.clearInterval(id);
  };
  const id = timer.setInterval(() => {
    if (looking || stopped) return;
    looking = true;
    windowLabels(invoke)
      .then((labels) => {
        if (stopped || labels.includes(label)) return;
        stop();
        handler();
      })
      .catch(() => {
        // Asked again at the next tick.
      })
      .finally(() => (looking = false));
  }, WINDOW_GONE_POLL_MS);
  return stop;
}
