// A keyed queue of deferred functions: one pending function per key, the
// last one wins; everything pending can be run at once (before a window
// closes).

export const DEFAULT_DEBOUNCE_MS = 250;

type Timer = ReturnType<typeof setTimeout>;

export function createDebounceQueue(
  timers: { set(fn: () => void, ms: number): Timer; clear(timer: Timer): void } = {
    set: (fn, ms) => setTimeout(fn, ms),
    clear: (timer) => clearTimeout(timer),
  },
) {
  const pending = new Map<string, { timer: Timer; fn: () => void }>();

  function debounce(key: string, fn: () => void, delay: number = DEFAULT_DEBOUNCE_MS): void {
    const earlier = pending.get(key);
    if (earlier) timers.clear(earlier.timer);
    const timer = timers.set(() => {
      pending.delete(key);
      fn();
    }, delay);
    pending.set(key, { timer, fn });
  }

  /** Drops the function pending under `key`, if any, without running it. */
  function cancel(key: string): void {
    const earlier = pending.get(key);
    if (!earlier) return;
    timers.clear(earlier.timer);
    pending.delete(key);
  }

  /** Runs every pending function now (one that throws does not stop the others); answers how many ran. */
  function flushPending(): number {
    const entries = [...pending.values()];
    pending.clear();
    for (const { timer, fn } of entries) {
      timers.clear(timer);
      try {
        fn();
      } catch {
        // A failed write reports through its own callback.
      }
    }
    return entries.length;
  }

  return { debounce, cancel, flushPending };
}

const queue = createDebounceQueue();
export const debounce = queue.debounce;
export const flushPending = queue.flushPending;
export const cancelDebounce = queue.cancel;
