// The settings window's benchmark state: the hardware recommendation, the
// benchmark run (devices or models) followed through the back end's
// bv:perf_test_* events, and applying or reverting a recommendation or a
// result row. One instance per window, shared by every page that shows it.

import { engineKeyOf, serviceOf } from './models.svelte';
import { toAppError, type EngineCommandFn, type ListenFn } from '../lib/api';
import { IpcError, failedAnswer } from '../lib/ipc';

export type RecommendationStatus = 'idle' | 'loading' | 'ready' | 'applying' | 'error';
export type BenchStatus = 'idle' | 'running' | 'complete' | 'cancelled' | 'error';
export type BenchAxis = 'devices' | 'models';

export interface RecommendedConfig {
  service: string;
  whisper_accelerator: string;
  ort_accelerator: string;
  gpu_device: string;
  model_id: string;
  [field: string]: unknown;
}

export interface Recommendation {
  config: RecommendedConfig;
  reason_i18n_key?: string;
  [field: string]: unknown;
}

export interface GpuFacts {
  name?: string | null;
  id?: string | null;
  vram_mb?: number | null;
  [field: string]: unknown;
}

export interface HardwareSnapshot {
  locale?: string;
  dgpu?: GpuFacts | null;
  igpu?: GpuFacts | null;
  ram_mb?: number;
  installed_model_count?: number;
  [field: string]: unknown;
}

export interface BenchProgress {
  device_label: string;
  stage: string;
  percent: number;
  device_index: number;
  device_total: number;
}

export interface BenchRow {
  axis?: BenchAxis;
  model_id?: string;
  device_id?: string;
  device_label?: string;
  accelerator?: string;
  is_discrete?: boolean;
  load_ms?: number | null;
  transcribe_ms?: number | null;
  rtf?: number | null;
  wer?: number | null;
  verdict: string;
  text?: string | null;
  [field: string]: unknown;
}

/** The settings an apply replaced, as revertSettings takes them back. */
export interface PreviousValues {
  service?: unknown;
  whisper_accelerator?: unknown;
  ort_accelerator?: unknown;
  gpu_device?: unknown;
  model_id?: unknown;
}

export interface AppliedRecord {
  applied: Record<string, unknown>;
  previous: PreviousValues;
}

export interface LargestRecording {
  path: string | null;
  duration_sec: number;
}

export const RESTORING_SAFETY_MS = 120_000;
export const NO_MODELS_SELECTED = 'no models selected';

export const PERF_EVENTS = {
  progress: 'bv:perf_test_progress',
  complete: 'bv:perf_test_complete',
  cancelled: 'bv:perf_test_cancelled',
  error: 'bv:perf_test_error',
  ready: 'bv:perf_test_ready',
} as const;

export const STAGE_KEYS: Readonly<Record<string, string>> = {
  loading: 'settings.performance.bench.stage_loading',
  warmup: 'settings.performance.bench.stage_warmup',
  measuring: 'settings.performance.bench.stage_measuring',
  done: 'settings.performance.bench.stage_done',
};

export const VERDICT_KEYS: Readonly<Record<string, string>> = {
  ok: 'settings.performance.bench.verdict_ok',
  load_failed: 'settings.performance.bench.verdict_load_failed',
  load_panic: 'settings.performance.bench.verdict_load_panic',
  oom: 'settings.performance.bench.verdict_oom',
  transcribe_failed: 'settings.performance.bench.verdict_transcribe_failed',
};

type Translate = (key: string, params?: Record<string, unknown>) => string;

/** A stage's label; an unknown stage shows as it came. */
export const stageLabel = (stage: string, t: Translate): string => (STAGE_KEYS[stage] ? t(STAGE_KEYS[stage]) : stage);

/** A verdict's label; an unknown verdict shows as it came. */
export const verdictLabel = (verdict: string, t: Translate): string => (VERDICT_KEYS[verdict] ? t(VERDICT_KEYS[verdict]) : verdict);

const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

/**
 * The best row: among "ok" rows with a time, the fastest for devices; for
 * models the most accurate of the rows on the speed/accuracy front (no other
 * row is as fast and as accurate and better in one); the earlier row wins ties.
 */
export function bestResult(rows: readonly BenchRow[], axis: BenchAxis): BenchRow | null {
  const timed = rows.filter((row) => row.verdict === 'ok' && isNumber(row.transcribe_ms));
  if (timed.length === 0) return null;
  if (axis === 'devices') {
    return timed.reduce((best, row) => ((row.transcribe_ms as number) < (best.transcribe_ms as number) ? row : best));
  }
  const scored = timed.filter((row) => isNumber(row.wer));
  const time = (row: BenchRow) => row.transcribe_ms as number;
  const wer = (row: BenchRow) => row.wer as number;
  const dominates = (a: BenchRow, b: BenchRow) =>
    time(a) <= time(b) && wer(a) <= wer(b) && (time(a) < time(b) || wer(a) < wer(b));
  const front = scored.filter((row) => !scored.some((other) => other !== row && dominates(other, row)));
  if (front.length === 0) return null;
  return front.reduce((best, row) => (wer(row) < wer(best) ? row : best));
}

export interface PerfTestDeps {
  engineCommand: EngineCommandFn;
  listen: ListenFn;
  settings(): Record<string, unknown> | null;
  bulkUpdateSettings(updates: Record<string, unknown>): Promise<unknown>;
  language(): string;
  log: { info(message: string): void; warn(message: string): void; error(message: string, error?: unknown): void };
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
}

function record(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === 'object' ? (value as Record<string, unknown>) : {};
}

const rowsOf = (value: unknown): BenchRow[] => (Array.isArray(value) ? (value as BenchRow[]) : []);

export function createPerfTestStore(deps: PerfTestDeps) {
  const state = $state({
    status: 'idle' as RecommendationStatus,
    busy: false,
    recommendation: null as Recommendation | null,
    snapshot: null as HardwareSnapshot | null,
    error: null as string | null,
    defaultBenchSet: [] as string[],
    benchStatus: 'idle' as BenchStatus,
    axis: 'devices' as BenchAxis,
    progress: null as BenchProgress | null,
    results: [] as BenchRow[],
    benchError: null as string | null,
    /** The failure behind benchError as the back end coded it (its wording is picked by the code). */
    benchFailure: null as IpcError | null,
    audioDuration: null as number | null,
    restoring: false,
  });
  let listening = false;
  let restoringTimer: unknown = null;

  function setRestoring(on: boolean): void {
    if (restoringTimer !== null) deps.clearTimer(restoringTimer);
    restoringTimer = null;
    state.restoring = on;
    if (!on) return;
    restoringTimer = deps.setTimer(() => {
      restoringTimer = null;
      if (!state.restoring) return;
      deps.log.warn('[perfTest] Safety timeout: benchRestoring stuck, resetting');
      state.restoring = false;
    }, RESTORING_SAFETY_MS);
  }

  function registerListeners(): void {
    if (listening) return;
    listening = true;
    deps.listen(PERF_EVENTS.progress, (payload) => {
      state.progress = payload as BenchProgress;
    });
    deps.listen(PERF_EVENTS.complete, (payload) => {
      const data = record(payload);
      state.results = rowsOf(data.results);
      state.audioDuration = isNumber(data.audio_duration_sec) ? data.audio_duration_sec : null;
      state.axis = data.axis === 'models' ? 'models' : 'devices';
      state.progress = null;
      state.benchStatus = 'complete';
      setRestoring(true);
    });
    deps.listen(PERF_EVENTS.cancelled, (payload) => {
      state.results = rowsOf(record(payload).partial_results);
      state.progress = null;
      state.benchStatus = 'cancelled';
      setRestoring(true);
    });
    deps.listen(PERF_EVENTS.error, (payload) => {
      const error = record(payload).error;
      state.benchError = toAppError(error).message;
      state.benchFailure = failedAnswer(payload);
      state.progress = null;
      state.benchStatus = 'error';
      setRestoring(true);
      deps.log.error(`[perfTest] Bench failed: ${state.benchError}`);
    });
    deps.listen(PERF_EVENTS.ready, () => setRestoring(false));
  }

  async function fetchRecommendation(locale?: string): Promise<void> {
    if (state.busy) return;
    state.busy = true;
    state.status = 'loading';
    state.error = null;
    try {
      const answer = record(await deps.engineCommand('recommend_now', { locale: locale ?? deps.language() }));
      state.recommendation = (answer.recommendation as Recommendation | undefined) ?? null;
      state.snapshot = (answer.snapshot as HardwareSnapshot | undefined) ?? null;
      state.defaultBenchSet = Array.isArray(answer.default_bench_set) ? (answer.default_bench_set as string[]) : [];
      state.status = 'ready';
    } catch (error) {
      state.error = toAppError(error).message;
      state.status = 'error';
      deps.log.error('[perfTest] Failed to fetch performance recommendation', error);
    } finally {
      state.busy = false;
    }
  }

  /** Runs one bulk update as an apply or revert; answers whether it succeeded. */
  async function write(updates: Record<string, unknown>, failure: string): Promise<boolean> {
    state.busy = true;
    state.status = 'applying';
    try {
      await deps.bulkUpdateSettings(updates);
      state.status = 'ready';
      return true;
    } catch (error) {
      state.error = toAppError(error).message;
      state.status = 'error';
      deps.log.error(`[perfTest] ${failure}`, error);
      return false;
    } finally {
      state.busy = false;
    }
  }

  async function applyRecommended(): Promise<AppliedRecord | undefined> {
    const config = state.recommendation?.config;
    if (!config) {
      deps.log.warn('[perfTest] No recommendation to apply');
      return undefined;
    }
    if (state.busy) return undefined;
    const settings = deps.settings() ?? {};
    const previous: PreviousValues = {
      service: settings.service,
      whisper_accelerator: settings.whisper_accelerator,
      ort_accelerator: settings.ort_accelerator,
      gpu_device: settings.gpu_device,
      model_id: settings.model_size,
    };
    const updates: Record<string, unknown> = {
      service: config.service,
      whisper_accelerator: config.whisper_accelerator,
      ort_accelerator: config.ort_accelerator,
      gpu_device: config.gpu_device,
      model_size: config.model_id,
    };
    const engineKey = engineKeyOf(config.service);
    if (engineKey) updates[engineKey] = config.model_id;
    const ok = await write(updates, 'Failed to apply recommendation');
    return ok ? { applied: { ...config }, previous } : undefined;
  }

  async function revertSettings(previous: PreviousValues): Promise<void> {
    if (state.busy) return;
    const updates: Record<string, unknown> = {};
    for (const key of ['service', 'whisper_accelerator', 'ort_accelerator', 'gpu_device'] as const) {
      if (previous[key] !== undefined) updates[key] = previous[key];
    }
    if (previous.model_id !== undefined) updates.model_size = previous.model_id;
    if (Object.keys(updates).length === 0) {
      state.status = 'ready';
      return;
    }
    await write(updates, 'Failed to revert settings');
  }

  async function start(params: Record<string, unknown>, axis: BenchAxis): Promise<void> {
    registerListeners();
    state.benchStatus = 'running';
    state.axis = axis;
    state.progress = null;
    state.results = [];
    state.benchError = null;
    state.benchFailure = null;
    state.audioDuration = null;
    try {
      await deps.engineCommand('run_perf_test', { locale: deps.language(), ...params });
    } catch (error) {
      state.benchError = toAppError(error).message;
      state.benchFailure = error instanceof IpcError ? error : null;
      state.benchStatus = 'error';
      deps.log.error('[perfTest] Failed to start bench', error);
    }
  }

  const blocked = () => state.benchStatus === 'running' || state.restoring;

  async function runDeviceBench(audioPath?: string): Promise<void> {
    if (blocked()) return;
    await start({ mode: 'devices', ...(audioPath ? { audio_path: audioPath } : {}) }, 'devices');
  }

  async function runModelBench(modelIds: readonly string[], audioPath?: string): Promise<void> {
    if (blocked()) return;
    if (modelIds.length === 0) {
      state.benchError = NO_MODELS_SELECTED;
      state.benchFailure = null;
      state.benchStatus = 'error';
      return;
    }
    await start({ mode: 'models', model_ids: [...modelIds], ...(audioPath ? { audio_path: audioPath } : {}) }, 'models');
  }

  async function cancelBench(): Promise<void> {
    if (state.benchStatus !== 'running') return;
    try {
      await deps.engineCommand('cancel_perf_test', {});
    } catch (error) {
      deps.log.error('[perfTest] Failed to cancel bench', error);
    }
  }

  async function findLargestRecording(): Promise<LargestRecording> {
    const answer = record(await deps.engineCommand('find_largest_recording', {}));
    return {
      path: typeof answer.path === 'string' && answer.path !== '' ? answer.path : null,
      duration_sec: isNumber(answer.duration_sec) ? answer.duration_sec : 0,
    };
  }

  async function applyBenchResult(row: BenchRow): Promise<AppliedRecord | undefined> {
    if (state.busy) return undefined;
    const settings = deps.settings() ?? {};
    let previous: PreviousValues;
    const updates: Record<string, unknown> = {};
    if ((row.axis ?? state.axis) === 'models') {
      previous = { model_id: settings.model_size };
      updates.model_size = row.model_id;
      const engineKey = engineKeyOf(serviceOf(settings.service));
      if (engineKey) updates[engineKey] = row.model_id;
    } else {
      previous = {
        whisper_accelerator: settings.whisper_accelerator,
        ort_accelerator: settings.ort_accelerator,
        gpu_device: settings.gpu_device,
      };
      updates.whisper_accelerator = row.accelerator;
      updates.ort_accelerator = row.accelerator === 'cpu' ? 'cpu' : 'auto';
      updates.gpu_device = row.device_id;
    }
    const ok = await write(updates, 'Failed to apply bench result');
    return ok ? { applied: updates, previous } : undefined;
  }

  return {
    get status() {
      return state.status;
    },
    get busy() {
      return state.busy;
    },
    get recommendation() {
      return state.recommendation;
    },
    get snapshot() {
      return state.snapshot;
    },
    get error() {
      return state.error;
    },
    get defaultBenchSet() {
      return state.defaultBenchSet;
    },
    get benchStatus() {
      return state.benchStatus;
    },
    get axis() {
      return state.axis;
    },
    get progress() {
      return state.progress;
    },
    get results() {
      return state.results;
    },
    get benchError() {
      return state.benchError;
    },
    get benchFailure() {
      return state.benchFailure;
    },
    get audioDuration() {
      return state.audioDuration;
    },
    get restoring() {
      return state.restoring;
    },
    get bestResult(): BenchRow | null {
      return bestResult(state.results, state.axis);
    },
    fetchRecommendation,
    applyRecommended,
    revertSettings,
    runDeviceBench,
    runModelBench,
    cancelBench,
    findLargestRecording,
    applyBenchResult,
  };
}

export type PerfTestStore = ReturnType<typeof createPerfTestStore>;
