// Engine commands and the back end's "bv:" events, as every view calls them.

import { ipc, isFolderShownInstead, type Ipc } from '../lib/ipc';
import { logger } from './logger';

/** Commands that may take minutes; they get the long time-out. */
export const LONG_RUNNING_COMMANDS: readonly string[] = [
  'transcribe_file',
  'stop_recording',
  'download_model',
  'load_model',
  'warmup_model',
  'bulk_update_settings',
  'run_perf_test',
];
export const ENGINE_TIMEOUT_MS = 30_000;
export const LONG_ENGINE_TIMEOUT_MS = 300_000;
export const BACKEND_EVENT_PREFIX = 'bv:';

export interface EngineCommandOptions {
  longRunning?: boolean;
  timeout?: number;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

/** The two calls bound to one page's IPC (tests pass their own). */
export function createEngineClient(getIpc: () => Ipc = ipc) {
  /**
   * Sends engine_command {command: name, params} and answers its result.
   * Fails with "Command '<name>' timed out after <ms>ms" when no answer comes
   * in time (a late answer is ignored); every failure is logged once.
   */
  async function engineCommand<T = unknown>(
    name: string,
    params: Record<string, unknown> = {},
    options: EngineCommandOptions = {},
  ): Promise<T> {
    const longRunning = options.longRunning ?? LONG_RUNNING_COMMANDS.includes(name);
    const ms = options.timeout ?? (longRunning ? LONG_ENGINE_TIMEOUT_MS : ENGINE_TIMEOUT_MS);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error(`Command '${name}' timed out after ${ms}ms`)), ms);
    });
    try {
      return await Promise.race([getIpc().invoke<T>('engine_command', { command: name, params }), timeout]);
    } catch (error) {
      const log = isFolderShownInstead(error) ? logger.info : logger.error;
      log(`[Engine] Command '${name}' failed: ${messageOf(error)}`);
      throw error;
    } finally {
      clearTimeout(timer);
    }
  }

  /**
   * Calls `handler` with the payload of the back-end event `name` ("bv:" is
   * added when missing); the returned function unsubscribes, once.
   */
  function onBackendEvent<T = unknown>(name: string, handler: (payload: T) => void): () => void {
    const event = name.startsWith(BACKEND_EVENT_PREFIX) ? name : `${BACKEND_EVENT_PREFIX}${name}`;
    let unlisten: (() => void) | null = getIpc().listen<T>(event, handler);
    return () => {
      const once = unlisten;
      unlisten = null;
      once?.();
    };
  }

  return { engineCommand, onBackendEvent };
}

const client = createEngineClient();
export const engineCommand = client.engineCommand;
export const onBackendEvent = client.onBackendEvent;
