import { describe, expect, it } from 'vitest';
import { BREATHE_CHANGES, BREATHE_LEVELS, BREATHE_MS, breatheOpacity, runBreathe } from './micBreathe';

/** A clock whose timers run only when the test moves time on. */
function fakeClock(startAt = 0) {
  let now = startAt;
  let nextId = 1;
  const timers = new Map<number, { at: number; fn: () => void }>();
  return {
    deps: {
      now: () => now,
      setTimer: (fn: () => void, ms: number) => {
        const id = nextId++;
        timers.set(id, { at: now + Math.max(0, ms), fn });
        return id;
      },
      clearTimer: (id: unknown) => void timers.delete(id as number),
    },
    /** Moves time to `to`, running every timer due on the way in order. */
    advanceTo(to: number) {
      // A timer that keeps setting itself for the same moment would never
      // let time move on (as in a page whose clock is held by a test).
      for (let runs = 0; ; runs++) {
        if (runs > 10_000) throw new Error(`timers keep running at ${now}`);
        const due = [...timers.entries()].filter(([, t]) => t.at <= to).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = to;
    },
    get pending() {
      return timers.size;
    },
  };
}

describe('the idle mic breathe', () => {
  it('follows the ease-in-out fade the stepped CSS breathe sampled', () => {
    // The resting glow's opacity at the 24 even steps the CSS keyframes held.
    const sampled = [1, 0.986, 0.944, 0.871, 0.768, 0.641, 0.5, 0.359, 0.232, 0.129, 0.056, 0.014, 0];
    sampled.forEach((opacity, k) => {
      expect(breatheOpacity(k / 24)).toBeCloseTo(opacity, 2);
      expect(breatheOpacity(1 - k / 24)).toBeCloseTo(opacity, 2);
    });
  });

  it('shows the fade in eighths, each change on time, 16 changes a cycle', () => {
    const clock = fakeClock(1000);
    const shown: { at: number; opacity: number }[] = [];
    runBreathe((opacity) => shown.push({ at: clock.deps.now() - 1000, opacity }), clock.deps);
    // Two cycles, checked every 10 ms against the true curve.
    let last = shown.at(-1)!.opacity;
    for (let t = 0; t <= 2 * BREATHE_MS; t += 10) {
      clock.advanceTo(1000 + t);
      const current = shown.at(-1)!.opacity;
      expect(Math.abs(current - breatheOpacity(t / BREATHE_MS))).toBeLessThanOrEqual(0.5 / BREATHE_LEVELS + 0.01);
      expect(Math.abs(current - last)).toBeLessThanOrEqual(1 / BREATHE_LEVELS + 1e-9);
      expect(Math.round(current * BREATHE_LEVELS)).toBeCloseTo(current * BREATHE_LEVELS, 9);
      last = current;
    }
    const changes = shown.filter((s, i) => i > 0 && s.opacity !== shown[i - 1].opacity && s.at < BREATHE_MS);
    expect(changes).toHaveLength(2 * BREATHE_LEVELS);
    expect(shown[0]).toEqual({ at: 0, opacity: 1 });
    // The darkest step sits symmetrically around the half cycle.
    const out = changes.findIndex((c) => c.opacity === 0);
    expect(changes[out].at + changes[out + 1].at).toBeCloseTo(BREATHE_MS, 0);
  });

  it('goes on from an earlier start and stops for good', () => {
    const clock = fakeClock(10_000);
    const shown: number[] = [];
    // Started half a cycle ago: the resting glow is out.
    const stop = runBreathe((opacity) => shown.push(opacity), clock.deps, 10_000 - BREATHE_MS / 2);
    expect(shown).toEqual([0]);
    clock.advanceTo(10_000 + BREATHE_MS / 2);
    expect(shown.at(-1)).toBe(1);
    stop();
    const count = shown.length;
    clock.advanceTo(10_000 + 3 * BREATHE_MS);
    expect(shown).toHaveLength(count);
    expect(clock.pending).toBe(0);
  });

  it('never sets itself for the moment it runs in when a change falls between two clock readings', () => {
    // performance.now() is fractional, and a change's time computed back
    // from it can round to just after the reading: the next step must still
    // come later, not at once and again at the same time.
    for (const start of [0, 0.1, 1234.567, 98_765.4321]) {
      for (let cycle = 0; cycle < 4; cycle++) {
        for (const change of BREATHE_CHANGES.slice(1)) {
          const at = start + (cycle + change.at) * BREATHE_MS;
          for (const reading of [at, at - 1e-9, at + 1e-9]) {
            const clock = fakeClock(reading);
            let steps = 0;
            const stop = runBreathe(() => steps++, clock.deps, start);
            clock.advanceTo(reading + 1);
            expect(steps).toBeLessThanOrEqual(3);
            stop();
          }
        }
      }
    }
  });
});
