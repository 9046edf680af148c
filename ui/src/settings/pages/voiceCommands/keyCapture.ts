import type { ListenFn } from '../../../lib/api';
// Records a key chord for the editor: listens to the back end's capture
// events, then starts the capture. Stopping (a second click, the editor or
// the page closing, the window turning hidden) stops the listening and
// cancels the capture on the back end.

export const CAPTURE_PROGRESS_EVENT = 'hotkey-capture-progress';
export const CAPTURE_RESULT_EVENT = 'hotkey-capture-result';

export interface CaptureResult {
  keys?: unknown;
  hotkey?: unknown;
  cancelled?: unknown;
}

export interface KeyCaptureDeps {
  listen: ListenFn;
  start(): Promise<void>;
  cancel(): Promise<void>;
  /** The key names held so far. */
  onProgress(keys: string[]): void;
  /** The chord captured (only for a result that was not cancelled and holds keys). */
  onChord(hotkey: string): void;
  /** The capture ended, one way or another. */
  onEnd(): void;
  /** The back end ended the capture as cancelled (Escape) without the page asking. */
  onCancelled?(): void;
  log(message: string, error: unknown): void;
}

export function createKeyCapture(deps: KeyCaptureDeps) {
  let releases: (() => void)[] = [];
  let running = false;

  function unlisten(): void {
    releases.forEach((release) => release());
    releases = [];
  }

  function finish(): void {
    unlisten();
    running = false;
    deps.onEnd();
  }

  return {
    get running(): boolean {
      return running;
    },
    async start(): Promise<void> {
      if (running) return;
      running = true;
      deps.onProgress([]);
      releases.push(
        deps.listen(CAPTURE_PROGRESS_EVENT, (payload) => {
          if (Array.isArray(payload)) deps.onProgress(payload.filter((k): k is string => typeof k === 'string'));
        }),
        deps.listen(CAPTURE_RESULT_EVENT, (payload) => {
          if (!running) return;
          const result = (payload ?? {}) as CaptureResult;
          finish();
          if (result.cancelled === true) deps.onCancelled?.();
          const keys = Array.isArray(result.keys) ? result.keys : [];
          if (result.cancelled !== true && keys.length > 0 && typeof result.hotkey === 'string') deps.onChord(result.hotkey);
        }),
      );
      try {
        await deps.start();
      } catch (error) {
        if (running) finish();
        deps.log('Key capture could not start', error);
      }
    },
    /** Ends a running capture: stops listening and cancels it on the back end (errors ignored). */
    stop(): void {
      if (!running) return;
      finish();
      deps.cancel().catch(() => {});
    },
  };
}
