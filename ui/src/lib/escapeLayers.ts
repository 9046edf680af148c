// Escape goes to the innermost open thing. Every dialog, open list and
// running capture pushes a layer while it is open; one key listener (capture
// phase, on the window) hands an Escape to the layer pushed last, which
// consumes it (default prevented, propagation stopped). An Escape with no
// layer open passes through untouched, so a window-level handler that
// checks `defaultPrevented` (the settings window closing) sees only the
// Escapes that nobody handled. Focus does not matter: a capture panel that
// took the focused button away still hears its Escape.

export type EscapeHandler = () => void;

/**
 * How long an Escape that the back end already saw may take to reach the
 * page: a key capture reports "cancelled" on Escape, and that report can
 * arrive before the page's own keydown for the same press.
 */
export const PENDING_ESCAPE_MS = 1000;

export interface EscapeLayers {
  /** Opens a layer; the returned function closes it (again is harmless). */
  push(handler: EscapeHandler): () => void;
  /** Hands an Escape keydown to the innermost layer; answers whether one took it. */
  handle(event: Pick<KeyboardEvent, 'key' | 'defaultPrevented' | 'preventDefault' | 'stopPropagation'>): boolean;
  /**
   * Opens a layer that takes the Escape press still on its way to the page
   * and does nothing with it; it closes on that press, on Escape's release
   * or after PENDING_ESCAPE_MS, whichever comes first.
   */
  absorbPending(): void;
  readonly depth: number;
}

export interface EscapeTimers {
  set(fn: () => void, ms: number): unknown;
  clear(timer: unknown): void;
}

const realTimers: EscapeTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
};

export function createEscapeLayers(
  target: Pick<EventTarget, 'addEventListener' | 'removeEventListener'> | null,
  timers: EscapeTimers = realTimers,
): EscapeLayers {
  const layers: { handler: EscapeHandler }[] = [];
  const listener = (event: Event) => void layers_.handle(event as KeyboardEvent);
  let listening = false;

  const layers_: EscapeLayers = {
    push(handler) {
      const layer = { handler };
      layers.push(layer);
      if (!listening && target) {
        target.addEventListener('keydown', listener, { capture: true });
        listening = true;
      }
      return () => {
        const index = layers.indexOf(layer);
        if (index >= 0) layers.splice(index, 1);
      };
    },
    handle(event) {
      if (event.key !== 'Escape' || event.defaultPrevented || layers.length === 0) return false;
      const top = layers[layers.length - 1];
      event.preventDefault();
      event.stopPropagation();
      top.handler();
      return true;
    },
    absorbPending() {
      let timer: unknown = null;
      const onKeyup = (event: Event) => {
        if ((event as KeyboardEvent).key === 'Escape') done();
      };
      const done = () => {
        close();
        timers.clear(timer);
        target?.removeEventListener('keyup', onKeyup, { capture: true });
      };
      const close = layers_.push(done);
      timer = timers.set(done, PENDING_ESCAPE_MS);
      target?.addEventListener('keyup', onKeyup, { capture: true });
    },
    get depth() {
      return layers.length;
    },
  };
  return layers_;
}

const shared = createEscapeLayers(typeof window === 'undefined' ? null : window);

/** Opens a layer on the page's one Escape stack; the returned function closes it. */
export const pushEscapeLayer = (handler: EscapeHandler): (() => void) => shared.push(handler);

/** Takes the Escape press a key capture was cancelled with, if it has not reached the page yet. */
export const absorbPendingEscape = (): void => shared.absorbPending();
