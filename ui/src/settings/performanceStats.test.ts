import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPerformanceStats, INITIAL_STATS } from './performanceStats.svelte';

const stats = (cpu: number) => ({ ...INITIAL_STATS, cpu_percent: cpu, model_status: 'loaded' });

describe('performance poller', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function poller(answers: (() => Promise<unknown>)[]) {
    let hidden = false;
    const engineCommand = vi.fn((name: string) => {
      expect(name).toBe('get_performance_stats');
      return (answers.shift() ?? (() => Promise.resolve(stats(0))))();
    });
    const logError = vi.fn();
    const p = createPerformanceStats({ engineCommand, logError, isHidden: () => hidden });
    return { p, engineCommand, logError, hide: (h: boolean) => (hidden = h) };
  }

  it('fetches at once, skips ticks while hidden, resumes on the next tick after showing', async () => {
    const { p, engineCommand, hide } = poller([() => Promise.resolve(stats(5)), () => Promise.resolve(stats(7))]);
    expect(p.stats).toEqual(INITIAL_STATS);
    p.startPolling(2000);
    await vi.advanceTimersByTimeAsync(0);
    expect(engineCommand).toHaveBeenCalledTimes(1);
    expect(p.stats.cpu_percent).toBe(5);
    hide(true);
    await vi.advanceTimersByTimeAsync(6000);
    expect(engineCommand).toHaveBeenCalledTimes(1);
    hide(false);
    await vi.advanceTimersByTimeAsync(1999);
    expect(engineCommand).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(engineCommand).toHaveBeenCalledTimes(2);
    expect(p.stats.cpu_percent).toBe(7);
    p.stopPolling();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(engineCommand).toHaveBeenCalledTimes(2);
  });

  it('logs a failed first fetch and a failed tick apart, and keeps polling', async () => {
    const boom = new Error('engine gone');
    const { p, engineCommand, logError } = poller([() => Promise.reject(boom), () => Promise.reject(boom), () => Promise.resolve(stats(3))]);
    p.startPolling(1000);
    await vi.advanceTimersByTimeAsync(2000);
    expect(logError.mock.calls).toEqual([
      ['[Performance] Failed to load initial stats', boom],
      ['[Performance] Failed to poll stats', boom],
    ]);
    expect(engineCommand).toHaveBeenCalledTimes(3);
    expect(p.stats.cpu_percent).toBe(3);
    p.stopPolling();
  });

  it('a second start replaces the first poller', async () => {
    const { p, engineCommand } = poller([]);
    p.startPolling(1000);
    p.startPolling(1000);
    await vi.advanceTimersByTimeAsync(1000);
    // Two immediate fetches and one tick, not two.
    expect(engineCommand).toHaveBeenCalledTimes(3);
    p.stopPolling();
  });
});
