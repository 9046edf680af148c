// The Text enhancement page's state while it is open: the connection test,
// the processing indicator and last LLM error, the local server watch, the
// model list, the prompt parts of the active mode, and the writes of the
// page's settings.

import {
  isLocalServer,
  slowCommandTimeoutMs,
  uniqueModels,
  type ModelMeta,
  type ModelSort,
} from './llmRules';
import type { EngineCommandFn, ListenFn } from '../../../lib/api';
import type { AppEvent } from '../../../lib/contract';
import { eventPayload } from '../../../lib/contract';
import { toAppError } from '../../../lib/api';

export const WATCH_INTERVAL_MS = 4000;
export const PROCESSING_TICK_MS = 1000;
export const SAVED_FLASH_MS = 2000;

export type TestStatus = 'idle' | 'ok' | 'failed';

export interface LlmPageDeps {
  engineCommand: EngineCommandFn;
  settings(): Record<string, unknown> | null;
  /** The settings store's immediate write (it puts its copy back on failure). */
  setSetting(key: string, value: unknown): Promise<unknown>;
  listen: ListenFn;
  logWarn(message: string, context?: Record<string, unknown>): void;
  setRepeating(fn: () => void, ms: number): unknown;
  clearRepeating(timer: unknown): void;
}

export function createLlmPage(deps: LlmPageDeps) {
  const state = $state({
    /** `failure`: the failed answer (its text with the back end's code and reason), which words it. */
    test: { status: 'idle' as TestStatus, error: '', failure: null as unknown, elapsedMs: 0, warning: '', running: false },
    processing: false,
    processingSeconds: 0,
    lastError: '',
    /** The last LLM error event's payload, which words `lastError`. */
    lastFailure: null as unknown,
    watch: { supported: false, reachable: false, loaded: [] as string[] },
    list: { entries: [] as ModelMeta[], loading: false, loaded: false, error: '', failure: null as unknown, freeOnly: false, sort: 'price' as ModelSort },
    guard: '',
    defaultBody: '',
    /** "provider\nmodel" when "Keep mine" dismissed the mismatch banner for that pair. */
    dismissedFor: null as string | null,
  });
  let open = false;
  let watchTimer: unknown = null;
  let tickTimer: unknown = null;
  const releases: (() => void)[] = [];

  const provider = () => String(deps.settings()?.llm_provider ?? '');

  function clearList(): void {
    state.list.entries = [];
    state.list.loaded = false;
    state.list.error = '';
    state.list.failure = null;
  }

  /** Every write of this page: the test and the last error reset; provider and address also drop the list and the watch. */
  function write(key: string, value: unknown): Promise<void> {
    state.test.status = 'idle';
    state.lastError = '';
    state.lastFailure = null;
    if (key === 'llm_provider' || key === 'llm_base_url') {
      clearList();
      state.watch.reachable = false;
      state.watch.loaded = [];
    }
    return deps.setSetting(key, value).then(
      () => undefined,
      (e: unknown) => deps.logWarn(`[LLM] set_setting ${key} failed`, { error: toAppError(e).message }),
    );
  }

  async function loadModels(): Promise<void> {
    state.list.loading = true;
    state.list.loaded = false;
    state.list.error = '';
    state.list.failure = null;
    try {
      const answer = await deps.engineCommand('list_llm_models_meta', {}, { timeout: slowCommandTimeoutMs(deps.settings()?.llm_timeout) });
      state.list.entries = uniqueModels(answer);
    } catch (e) {
      state.list.entries = [];
      state.list.error = toAppError(e).message;
      state.list.failure = e;
    } finally {
      state.list.loaded = true;
      state.list.loading = false;
    }
  }

  function clearWatch(): void {
    state.watch.supported = false;
    state.watch.reachable = false;
    state.watch.loaded = [];
  }

  async function runWatch(): Promise<void> {
    const asked = provider();
    if (!isLocalServer(asked)) return clearWatch();
    try {
      const answer = ((await deps.engineCommand('list_loaded_llm_models', {})) ?? {}) as Record<string, unknown>;
      if (provider() !== asked) return;
      state.watch.supported = answer.supported === true;
      state.watch.reachable = answer.reachable === true;
      state.watch.loaded = Array.isArray(answer.models) ? answer.models.filter((m): m is string => typeof m === 'string') : [];
    } catch {
      clearWatch();
    }
  }

  async function testConnection(): Promise<void> {
    state.test = { status: 'idle', error: '', failure: null, elapsedMs: 0, warning: '', running: true };
    try {
      const answer = ((await deps.engineCommand('test_llm', {}, { timeout: slowCommandTimeoutMs(deps.settings()?.llm_timeout) })) ?? {}) as Record<string, unknown>;
      const elapsed = Number(answer.elapsed_ms);
      state.test = {
        status: answer.success === true ? 'ok' : 'failed',
        error: answer.success === true ? '' : typeof answer.error === 'string' ? answer.error : '',
        failure: answer.success === true ? null : answer,
        elapsedMs: Number.isFinite(elapsed) ? elapsed : 0,
        warning: typeof answer.warning === 'string' ? answer.warning : '',
        running: false,
      };
    } catch {
      state.test = { status: 'failed', error: '', failure: null, elapsedMs: 0, warning: '', running: false };
    }
  }

  async function fetchPrompt(mode: string): Promise<void> {
    const language = deps.settings()?.language;
    try {
      const answer = ((await deps.engineCommand('get_llm_prompt', { mode, language: typeof language === 'string' && language ? language : 'ru' })) ??
        {}) as Record<string, unknown>;
      state.guard = typeof answer.guard === 'string' ? answer.guard : '';
      state.defaultBody = typeof answer.default_body === 'string' ? answer.default_body : '';
    } catch {
      state.guard = '';
      state.defaultBody = '';
    }
  }

  function stopTick(): void {
    if (tickTimer !== null) deps.clearRepeating(tickTimer);
    tickTimer = null;
  }

  function onProcessing(payload: unknown): void {
    const active = eventPayload('bv:llm_processing', payload).active === true;
    stopTick();
    if (active) {
      state.processing = true;
      state.lastError = '';
      state.lastFailure = null;
      state.processingSeconds = 0;
      tickTimer = deps.setRepeating(() => {
        state.processingSeconds += 1;
      }, PROCESSING_TICK_MS);
    } else {
      state.processing = false;
    }
    void runWatch();
  }

  function onError(payload: unknown): void {
    const error = eventPayload('bv:llm_error', payload).error;
    state.lastError = typeof error === 'string' ? error : '';
    state.lastFailure = payload;
  }

  /** Listens for `event` while the page is open; a registration that completes after closing is dropped at once. */
  function subscribe(event: AppEvent, handler: (payload: unknown) => void): void {
    const release = deps.listen(event, handler);
    if (open) releases.push(release);
    else release();
  }

  /** Opening: the active mode's prompt parts, the events, the watch and its timer. `extra` adds listeners of other blocks. */
  function start(activeModeId: string, extra: [AppEvent, (payload: unknown) => void][] = []): void {
    open = true;
    void fetchPrompt(activeModeId);
    subscribe('bv:llm_processing', onProcessing);
    subscribe('bv:llm_error', onError);
    for (const [event, handler] of extra) subscribe(event, handler);
    void runWatch();
    watchTimer = deps.setRepeating(() => void runWatch(), WATCH_INTERVAL_MS);
  }

  function stop(): void {
    open = false;
    if (watchTimer !== null) deps.clearRepeating(watchTimer);
    watchTimer = null;
    stopTick();
    releases.splice(0).forEach((release) => release());
  }

  return {
    state,
    write,
    loadModels,
    clearList,
    runWatch,
    testConnection,
    fetchPrompt,
    onProcessing,
    onError,
    start,
    stop,
  };
}

export type LlmPage = ReturnType<typeof createLlmPage>;
