// Waits for painted frames that never hold a page up: a hidden WebKitGTK
// window gets no animation frames at all, so every wait for one ends after a
// short time regardless.

/** The longest wait for the frames before going on without them. */
export const FRAME_WAIT_MS = 100;

export interface FrameClock {
  requestFrame(callback: () => void): unknown;
  setTimer(callback: () => void, ms: number): unknown;
}

const browserClock: FrameClock = {
  requestFrame: (callback) => requestAnimationFrame(() => callback()),
  setTimer: (callback, ms) => setTimeout(callback, ms),
};

/** Settles after `count` animation frames, or after `ms` when they do not come. */
export function afterFrames(count = 1, ms = FRAME_WAIT_MS, clock: FrameClock = browserClock): Promise<void> {
  return new Promise<void>((resolve) => {
    let left = Math.max(0, count);
    const frame = () => {
      if (left === 0) return resolve();
      left -= 1;
      clock.requestFrame(frame);
    };
    frame();
    clock.setTimer(resolve, ms);
  });
}
