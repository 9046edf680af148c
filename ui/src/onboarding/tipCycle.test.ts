import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createTipCycle, type TipView } from './tipCycle';

describe('tips carousel clock', () => {
  let views: TipView[];
  const shown = () => views.at(-1);

  beforeEach(() => {
    vi.useFakeTimers();
    views = [];
  });
  afterEach(() => vi.useRealTimers());

  it('moves on every 6 s after a 300 ms fade, wraps round, and a dot restarts the interval', () => {
    const cycle = createTipCycle(11, (v) => views.push(v));
    cycle.start();
    // [ms from the start, tip shown, fading]
    const timeline: [number, number, boolean][] = [
      [0, 0, false],
      [5999, 0, false],
      [6000, 0, true],
      [6299, 0, true],
      [6300, 1, false],
      [12_300, 2, false],
    ];
    let now = 0;
    for (const [at, index, fading] of timeline) {
      vi.advanceTimersByTime(at - now);
      now = at;
      expect(shown(), `at ${at} ms`).toEqual({ index, fading });
    }

    // The dot of tip 9 at 14 s: shown after the fade, and the next change
    // comes 6 s after the click, not at the old 18 s.
    vi.advanceTimersByTime(14_000 - now);
    cycle.jump(8);
    expect(shown()).toEqual({ index: 2, fading: true });
    vi.advanceTimersByTime(300);
    expect(shown()).toEqual({ index: 8, fading: false });
    vi.advanceTimersByTime(18_000 - 14_300);
    expect(shown()).toEqual({ index: 8, fading: false });
    vi.advanceTimersByTime(20_300 - 18_000);
    expect(shown()).toEqual({ index: 9, fading: false });
    vi.advanceTimersByTime(6000);
    expect(shown()).toEqual({ index: 10, fading: false });
    vi.advanceTimersByTime(6000);
    expect(shown(), 'after the last tip, the first').toEqual({ index: 0, fading: false });

    // Shown again, it starts at the first tip; stopped, nothing moves.
    vi.advanceTimersByTime(6300);
    cycle.start();
    expect(shown()).toEqual({ index: 0, fading: false });
    cycle.stop();
    const seen = views.length;
    vi.advanceTimersByTime(60_000);
    expect(views.length).toBe(seen);
  });
});
