// The tips carousel's clock: a new tip every TIP_MS, each change faded out
// for FADE_MS first; a jump shows its tip and starts the interval again.

export const TIP_MS = 6000;
export const FADE_MS = 300;

export interface TipView {
  index: number;
  fading: boolean;
}

export interface TipCycle {
  /** From the first tip, the interval running. */
  start(): void;
  /** To tip `to`, the interval started again from now. */
  jump(to: number): void;
  stop(): void;
}

export function createTipCycle(count: number, onView: (view: TipView) => void): TipCycle {
  let index = 0;
  let interval: ReturnType<typeof setInterval> | null = null;
  let fadeTimer: ReturnType<typeof setTimeout> | null = null;

  function show(next: number): void {
    if (fadeTimer) clearTimeout(fadeTimer);
    onView({ index, fading: true });
    // The fade is opacity only; the text changes by timer, frames or not.
    fadeTimer = setTimeout(() => {
      index = next;
      fadeTimer = null;
      onView({ index, fading: false });
    }, FADE_MS);
  }

  function restart(): void {
    if (interval) clearInterval(interval);
    interval = setInterval(() => show((index + 1) % count), TIP_MS);
  }

  function stop(): void {
    if (interval) clearInterval(interval);
    if (fadeTimer) clearTimeout(fadeTimer);
    interval = fadeTimer = null;
  }

  return {
    start() {
      stop();
      index = 0;
      onView({ index, fading: false });
      restart();
    },
    jump(to) {
      show(to);
      restart();
    },
    stop,
  };
}
