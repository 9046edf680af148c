import { describe, expect, it } from 'vitest';
import { afterFrames, type FrameClock } from './frames';

/** A clock whose frames and timers run only when the test says so. */
function manualClock() {
  const frames: (() => void)[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const clock: FrameClock = {
    requestFrame: (fn) => frames.push(fn),
    setTimer: (fn, ms) => timers.push({ fn, ms }),
  };
  return {
    clock,
    paint: () => frames.splice(0).forEach((fn) => fn()),
    expire: () => timers.splice(0).forEach(({ fn }) => fn()),
    timers,
  };
}

const settled = async (p: Promise<void>) => {
  let done = false;
  void p.then(() => (done = true));
  await Promise.resolve();
  await Promise.resolve();
  return done;
};

describe('afterFrames', () => {
  it('settles after the asked number of painted frames', async () => {
    const c = manualClock();
    const wait = afterFrames(2, 100, c.clock);
    c.paint();
    expect(await settled(wait)).toBe(false);
    c.paint();
    expect(await settled(wait)).toBe(true);
  });

  it('settles on its time limit in a window that paints no frames (a hidden WebKitGTK window)', async () => {
    const c = manualClock();
    const wait = afterFrames(2, 100, c.clock);
    expect(c.timers.map((t) => t.ms)).toEqual([100]);
    expect(await settled(wait)).toBe(false);
    c.expire();
    expect(await settled(wait)).toBe(true);
  });
});
