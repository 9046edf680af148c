// One file transcription at a time in a page: a holder and its token. A
// waiting call gives up waiting after a long time (the holder may be stuck)
// and goes ahead; a holder is released only by its own token, so a
// disregarded holder that ends late cannot free its successor.

/** How long a waiting transcription waits for the current one before going ahead. */
export const FILE_LOCK_WAIT_MS = 600_000;

export interface LockClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const SYSTEM_CLOCK: LockClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

interface Holder {
  token: number;
  released: Promise<void>;
  release(): void;
}

export function createFileTranscriptionLock(clock: LockClock = SYSTEM_CLOCK, maxWaitMs = FILE_LOCK_WAIT_MS) {
  let holder: Holder | null = null;
  let counter = 0;

  /** Waits for `released` but no longer than `ms`. */
  function waitAtMost(released: Promise<void>, ms: number): Promise<void> {
    return new Promise<void>((resolve) => {
      const timer = clock.setTimeout(resolve, ms);
      void released.then(() => {
        clock.clearTimeout(timer);
        resolve();
      });
    });
  }

  /** Becomes the holder (after the current one, or after the longest wait); answers the token. */
  async function acquire(): Promise<number> {
    const started = clock.now();
    while (holder !== null) {
      const remaining = maxWaitMs - (clock.now() - started);
      if (remaining <= 0) break;
      await waitAtMost(holder.released, remaining);
    }
    const token = ++counter;
    let release!: () => void;
    const released = new Promise<void>((resolve) => (release = resolve));
    holder = { token, released, release };
    return token;
  }

  /** Releases the lock when `token` is the current holder's; any other token does nothing. */
  function release(token: number): void {
    if (holder === null || holder.token !== token) return;
    const done = holder;
    holder = null;
    done.release();
  }

  return {
    acquire,
    release,
    get held(): boolean {
      return holder !== null;
    },
  };
}

export type FileTranscriptionLock = ReturnType<typeof createFileTranscriptionLock>;
