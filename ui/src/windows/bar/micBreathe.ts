// The idle mic's breathe: its glow swells from 8 px to 13 px and back over
// 5 s. The two glows are pre-drawn layers that cross-fade, and the fade is
// stepped by a timer rather than run as a CSS animation: WebKit ticks a
// running CSS animation every display frame even when its steps() leave the
// value unchanged, and the bar's window (painted without compositing)
// repaints for every change. The fade follows an ease-in-out curve, shown in
// eighths of its range: a change lands exactly when the curve crosses half
// an eighth, so the glow moves at most 1/8 at a time (finer than the old 24
// even time steps, whose largest jump was 0.14) with 16 repaints a cycle.
// Between two changes nothing on the page moves, so nothing is drawn.

/** One breathe, ms. */
export const BREATHE_MS = 5000;
/** The fade is shown in steps of 1/BREATHE_LEVELS. */
export const BREATHE_LEVELS = 8;

/** CSS ease-in-out, cubic-bezier(0.42, 0, 0.58, 1): the progress at time share x (0..1). */
export function easeInOut(x: number): number {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  const bezier = (s: number, p1: number, p2: number) => 3 * (1 - s) ** 2 * s * p1 + 3 * (1 - s) * s * s * p2 + s ** 3;
  // x(s) rises monotonically: bisect for the curve parameter.
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 40; i++) {
    const mid = (lo + hi) / 2;
    if (bezier(mid, 0.42, 0.58) < x) lo = mid;
    else hi = mid;
  }
  return bezier((lo + hi) / 2, 0, 1);
}

/** The resting glow's true opacity at time share t of a cycle: 1 → 0 over the first half, back to 1 over the second. */
export function breatheOpacity(t: number): number {
  const share = ((t % 1) + 1) % 1;
  return share < 0.5 ? 1 - easeInOut(share * 2) : easeInOut(share * 2 - 1);
}

/**
 * One cycle's changes: each entry's `at` (time share of the cycle) is where
 * the shown opacity becomes `opacity`, until the next entry. The first entry
 * is at 0 with the full resting glow.
 */
export const BREATHE_CHANGES: readonly { at: number; opacity: number }[] = (() => {
  const changes = [{ at: 0, opacity: 1 }];
  // Each half-level boundary is crossed once going down and once coming up:
  // the crossing time comes from the curve's inverse, bisected.
  const crossing = (level: number, falling: boolean): number => {
    let lo = falling ? 0 : 0.5;
    let hi = falling ? 0.5 : 1;
    for (let i = 0; i < 40; i++) {
      const mid = (lo + hi) / 2;
      const above = breatheOpacity(mid) > level;
      if (above === falling) lo = mid;
      else hi = mid;
    }
    return (lo + hi) / 2;
  };
  for (let j = BREATHE_LEVELS - 1; j >= 0; j--) {
    changes.push({ at: crossing((j + 0.5) / BREATHE_LEVELS, true), opacity: j / BREATHE_LEVELS });
  }
  for (let j = 1; j <= BREATHE_LEVELS; j++) {
    changes.push({ at: crossing((j - 0.5) / BREATHE_LEVELS, false), opacity: j / BREATHE_LEVELS });
  }
  return changes;
})();

export interface BreatheDeps {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
}

/**
 * Runs the breathe from `start` (a `deps.now()` time where a cycle begins),
 * handing the resting glow's shown opacity to `show`: at once, then at each
 * change. Answers the function that stops it.
 */
export function runBreathe(show: (opacity: number) => void, deps: BreatheDeps, start = deps.now()): () => void {
  let timer: unknown = null;
  let stopped = false;
  const step = () => {
    if (stopped) return;
    const elapsed = Math.max(0, deps.now() - start);
    const cycle = Math.floor(elapsed / BREATHE_MS);
    const share = elapsed / BREATHE_MS - cycle;
    let index = 0;
    while (index + 1 < BREATHE_CHANGES.length && BREATHE_CHANGES[index + 1].at <= share) index++;
    show(BREATHE_CHANGES[index].opacity);
    // Aimed at the next change from the start, so late timers do not drift
    // the cycle. At least a millisecond on: a change time computed back from
    // a fractional clock can fall a hair after the reading that just missed
    // it, and a timer set for no time at all would run this step again at
    // the same moment, over and over on a clock that only moves between
    // timers (a test's held page clock).
    const nextAt = index + 1 < BREATHE_CHANGES.length ? BREATHE_CHANGES[index + 1].at : 1;
    timer = deps.setTimer(step, Math.max(1, (cycle + nextAt) * BREATHE_MS - elapsed));
  };
  step();
  return () => {
    stopped = true;
    if (timer !== null) deps.clearTimer(timer);
    timer = null;
  };
}
