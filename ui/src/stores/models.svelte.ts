// The page's model state: installed models and which one is loaded, loads
// with their progress and errors, downloads started here or anywhere else,
// failed downloads with a retry, the idle-unload "sleeping" flag and the
// GPU-fallback status. The main window also runs the no-models flow (models
// found elsewhere on the machine) and the GPU-fallback notice.

import { BACKEND_EVENTS } from '../lib/events';
import type { EngineCommandFn, ListenFn } from '../lib/api';
import type { AppEvent } from '../lib/contract';
import { isBackendErrorCode, type BackendErrorCode } from '../lib/ipc';

/** A load that never ends is reset after this long. */
export const LOAD_SAFETY_TIMEOUT_MS = 120_000;
export const GPU_FALLBACK_TOAST_MS = 15_000;
export const GPU_FALLBACK_ICON = '⚠️';
export const NO_MODELS_TOAST_MS = 30_000;
export const NO_MODELS_ICON = '⬇';
export const DEFAULT_SERVICE = 'whisper-cpp';
/** The engine whose idle unloads do not put the speech model to sleep. */
export const LOCAL_LLM_ENGINE = 'llm-local';

/** The setting that names a service's model, or null for services without one. */
export function engineKeyOf(service: unknown): string | null {
  switch (service) {
    case 'whisper-cpp':
      return 'whisper_model';
    case 'parakeet':
      return 'parakeet_model';
    case 'gigaam':
      return 'gigaam_model';
    default:
      return null;
  }
}

export const serviceOf = (value: unknown): string => (typeof value === 'string' && value !== '' ? value : DEFAULT_SERVICE);

/** A hub file's model id: a final ".bin" (any case) and a leading "ggml-" removed. */
export function hubModelId(file: string): string {
  return file.replace(/\.bin$/i, '').replace(/^ggml-/, '');
}

export interface ModelEntry {
  id: string;
  name?: string;
  service?: string;
  is_installed?: boolean;
  is_loaded?: boolean;
  size_bytes?: number;
  [field: string]: unknown;
}

export interface DownloadProgress {
  model_id: string;
  percent: number;
  downloaded_bytes: number;
  total_bytes: number;
  speed_mbps: number;
  eta_seconds: number;
  completed?: boolean;
}

export interface HubSource {
  repo: string;
  file: string;
}

export interface FailedDownload {
  modelId: string;
  service: string;
  error: string;
  /** The back end's code of the failure, which words it. */
  code?: BackendErrorCode;
  timestamp: number;
  hfSource?: HubSource;
}

export interface ExternalModel {
  engine: string;
  model_id: string;
  model_name?: string;
  service?: string;
  total_size_bytes?: number;
  source_path?: string;
  target_subdir?: string;
  files?: { local_name: string; source_path: string }[];
}

type Context = Record<string, unknown>;
type Notice = (message: string, options?: { duration?: number; icon?: string }) => void;

export interface ModelStoreDeps {
  engineCommand: EngineCommandFn;
  /** Subscribes to a back-end event by its full name; answers the unsubscribe function. */
  listen: ListenFn;
  setSetting(key: string, value: unknown): Promise<unknown>;
  settings(): Record<string, unknown> | null;
  notify: { warning: Notice; error: Notice; success: Notice };
  t(key: string, params?: Record<string, unknown>): string;
  friendlyError(error: unknown): string;
  log: {
    debug(message: string, context?: Context): void;
    info(message: string, context?: Context): void;
    warn(message: string, context?: Context): void;
    error(message: string, context?: Context): void;
  };
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  now(): number;
}

const record = (payload: unknown): Record<string, unknown> =>
  payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
const text = (value: unknown): string => (typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value));
const messageOf = (error: unknown): string => (error instanceof Error ? error.message : text(error));
const statusOf = (answer: unknown): unknown => record(answer).status;
const zeroProgress = (id: string): DownloadProgress => ({
  model_id: id,
  percent: 0,
  downloaded_bytes: 0,
  total_bytes: 0,
  speed_mbps: 0,
  eta_seconds: 0,
});

export interface ModelListenerOptions {
  /**
   * Whether this page loads a model when its download finishes. Only the
   * main window does: it alone knows whether the wizard runs, and two pages
   * loading the same download would load it twice.
   */
  loadAfterDownload?: boolean;
}

export function createModelStore(deps: ModelStoreDeps) {
  const state = $state({
    models: [] as ModelEntry[],
    availableModels: [] as ModelEntry[],
    currentModel: null as string | null,
    currentModelLoaded: false,
    loadingModel: false,
    loadingProgress: null as { model: string; percent: number } | null,
    loadError: null as { model: string; error: string } | null,
    sleeping: false,
    downloads: {} as Record<string, DownloadProgress>,
    failedDownloads: {} as Record<string, FailedDownload>,
    loadingList: false,
    onboardingMode: false,
    gpuFallbackActive: false,
    gpuFallbackReason: '',
    cpuDowngradeOffer: null as { target: string } | null,
    externalDialogOpen: false,
    externalModels: [] as ExternalModel[],
  });

  const subscriptions = new Map<string, (() => void)[]>();
  const ignored = new Set<string>();
  const inFlight = new Set<string>();
  const finished = new Set<string>();
  const hubSources = new Map<string, HubSource>();
  let safetyTimer: unknown = null;
  let listenersStarted = false;
  let loadAfterDownload = false;
  let gpuListenerStarted = false;
  let gpuToastShown = false;
  let noModelsStarted = false;

  // Loading flag and its safety timer.
  function setLoading(on: boolean): void {
    state.loadingModel = on;
    if (safetyTimer !== null) deps.clearTimer(safetyTimer);
    safetyTimer = null;
    if (!on) return;
    safetyTimer = deps.setTimer(() => {
      safetyTimer = null;
      if (!state.loadingModel) return;
      deps.log.warn('[Models] Safety timeout: loadingModel stuck for 120s, resetting');
      state.loadingModel = false;
      state.loadingProgress = null;
    }, LOAD_SAFETY_TIMEOUT_MS);
  }

  function endLoading(): void {
    setLoading(false);
    state.loadingProgress = null;
  }

  async function refreshModels(): Promise<ModelEntry[]> {
    state.loadingList = true;
    try {
      const answer = record(await deps.engineCommand('get_models'));
      const models = Array.isArray(answer.models) ? (answer.models as ModelEntry[]) : [];
      state.models = models;
      const loaded = models.find((m) => m.is_loaded === true);
      state.currentModel = loaded ? loaded.id : null;
      state.currentModelLoaded = loaded !== undefined;
      return models;
    } finally {
      state.loadingList = false;
    }
  }

  const refreshQuietly = () => {
    refreshModels().catch((e: unknown) => deps.log.warn(`[Models] Refreshing the model list failed: ${messageOf(e)}`));
  };

  async function refreshAvailableModels(): Promise<ModelEntry[]> {
    const answer = record(await deps.engineCommand('get_available_models'));
    state.availableModels = Array.isArray(answer.models) ? (answer.models as ModelEntry[]) : [];
    return state.availableModels;
  }

  // Selecting.
  const currentService = () => serviceOf(deps.settings()?.service);

  async function selectModel(id: string): Promise<void> {
    await deps.setSetting('model_size', id);
    const key = engineKeyOf(currentService());
    if (key) await deps.setSetting(key, id);
  }

  async function selectModelForService(id: string, service: string): Promise<void> {
    const key = engineKeyOf(service);
    if (key) await deps.setSetting(key, id);
    await deps.setSetting('model_size', id);
    if (service !== currentService()) await deps.setSetting('service', service);
  }

  // Downloads.
  function dropSubscriptions(id: string): void {
    for (const unsubscribe of subscriptions.get(id) ?? []) unsubscribe();
    subscriptions.delete(id);
  }

  function removeProgress(id: string): void {
    if (!(id in state.downloads)) return;
    const { [id]: _gone, ...rest } = state.downloads;
    state.downloads = rest;
  }

  function setProgress(id: string, progress: DownloadProgress): void {
    state.downloads = { ...state.downloads, [id]: progress };
  }

  function dropFailed(id: string): void {
    if (!(id in state.failedDownloads)) return;
    const { [id]: _gone, ...rest } = state.failedDownloads;
    state.failedDownloads = rest;
  }

  /** The end of a download the back end reports: runs once per download. */
  function finishDownload(id: string): void {
    ignored.add(id);
    removeProgress(id);
    dropSubscriptions(id);
    if (finished.has(id)) return;
    finished.add(id);
    refreshQuietly();
    if (!loadAfterDownload) return;
    if (state.onboardingMode) {
      deps.log.info(`[Models] Auto-load suppressed (onboarding mode) for: ${id}`);
      return;
    }
    loadModel(id)
      .then(() => selectModel(id))
      .then(
        () => deps.log.info(`[Models] Auto-loaded model after download: ${id}`),
        (e: unknown) => deps.log.error(`[Models] Auto-load after download failed: ${messageOf(e)}`),
      );
  }

  const progressOf = (payload: unknown): DownloadProgress => {
    const p = record(payload);
    return {
      model_id: text(p.model_id),
      percent: Number(p.percent) || 0,
      downloaded_bytes: Number(p.downloaded_bytes) || 0,
      total_bytes: Number(p.total_bytes) || 0,
      speed_mbps: Number(p.speed_mbps) || 0,
      eta_seconds: Number(p.eta_seconds) || 0,
      ...(p.completed === true ? { completed: true } : {}),
    };
  };

  function onDownloadProgress(payload: unknown, viaListener: boolean): void {
    const progress = progressOf(payload);
    const id = progress.model_id;
    if (id === '' || ignored.has(id)) return;
    if (progress.completed) {
      if (viaListener) deps.log.info(`[Models] Progress completed=true for '${id}' — finalizing (download_completed safety net)`);
      finishDownload(id);
    } else {
      setProgress(id, progress);
    }
  }

  async function trackDownload(id: string, send: () => Promise<unknown>): Promise<unknown> {
    if (inFlight.has(id)) return undefined;
    inFlight.add(id);
    ignored.delete(id);
    finished.delete(id);
    dropFailed(id);
    dropSubscriptions(id);
    setProgress(id, zeroProgress(id));
    subscriptions.set(id, [
      deps.listen(BACKEND_EVENTS.DOWNLOAD_PROGRESS, (payload) => {
        if (text(record(payload).model_id) === id) onDownloadProgress(payload, false);
      }),
      deps.listen(BACKEND_EVENTS.DOWNLOAD_COMPLETED, (payload) => {
        if (text(record(payload).model_id) === id && !ignored.has(id)) finishDownload(id);
      }),
      deps.listen(BACKEND_EVENTS.DOWNLOAD_ERROR, (payload) => {
        const p = record(payload);
        if (text(p.model_id) !== id) return;
        removeProgress(id);
        dropSubscriptions(id);
        deps.log.error(`[Models] Download failed: ${text(p.error)}`);
      }),
    ]);
    try {
      const answer = await send();
      if (statusOf(answer) === 'already_downloaded') {
        removeProgress(id);
        dropSubscriptions(id);
        refreshQuietly();
      }
      return answer;
    } catch (error) {
      removeProgress(id);
      dropSubscriptions(id);
      refreshQuietly();
      throw error;
    } finally {
      inFlight.delete(id);
    }
  }

  function downloadModel(id: string, service: string = DEFAULT_SERVICE): Promise<unknown> {
    hubSources.delete(id);
    return trackDownload(id, () => deps.engineCommand('download_model', { model_id: id, service }));
  }

  function downloadGgmlFromHub(repo: string, file: string): Promise<unknown> {
    const id = hubModelId(file);
    if (!inFlight.has(id)) hubSources.set(id, { repo, file });
    return trackDownload(id, () => deps.engineCommand('download_ggml_hf', { repo, file }));
  }

  async function cancelDownload(id: string): Promise<void> {
    ignored.add(id);
    removeProgress(id);
    dropSubscriptions(id);
    try {
      await deps.engineCommand('cancel_download', { task_id: id });
    } catch {
      // Nothing left to cancel, or the back end ended it already.
    }
  }

  async function cancelAllDownloads(): Promise<void> {
    const ids = Object.keys(state.downloads);
    if (ids.length === 0) return;
    deps.log.info(`[Models] Cancelling all downloads: ${ids.join(', ')}`);
    await Promise.all(
      ids.map((id) =>
        cancelDownload(id).catch((e: unknown) => deps.log.warn(`[Models] cancelDownload failed for '${id}': ${messageOf(e)}`)),
      ),
    );
  }

  async function deleteModel(id: string): Promise<boolean> {
    const answer = await deps.engineCommand('delete_model', { model_id: id });
    if (statusOf(answer) === 'busy') return false;
    await refreshModels();
    return true;
  }

  // Loading.
  async function loadModel(id: string): Promise<unknown> {
    setLoading(true);
    const unsubscribe = deps.listen(BACKEND_EVENTS.MODEL_LOADING, (payload) => {
      const p = record(payload);
      deps.log.info(`[Models] Loading: ${text(p.model)} ${text(p.percent)}%`);
    });
    try {
      const answer = await deps.engineCommand('load_model', { model_id: id });
      unsubscribe();
      if (statusOf(answer) === 'queued') {
        deps.log.info(`[Models] load queued (supersede): '${id}' — awaiting coordinator`);
        return answer;
      }
      const loaded = record(answer).model_id;
      state.currentModel = typeof loaded === 'string' && loaded !== '' ? loaded : id;
      state.currentModelLoaded = true;
      endLoading();
      return answer;
    } catch (error) {
      unsubscribe();
      endLoading();
      throw error;
    }
  }

  async function unloadModel(): Promise<void> {
    const previous = { model: state.currentModel, loaded: state.currentModelLoaded };
    state.currentModel = null;
    state.currentModelLoaded = false;
    try {
      await deps.engineCommand('unload_model');
    } catch (error) {
      state.currentModel = previous.model;
      state.currentModelLoaded = previous.loaded;
      throw error;
    }
    refreshQuietly();
  }

  // GPU-fallback status.
  function setGpuFallback(reason: string): void {
    state.gpuFallbackActive = true;
    state.gpuFallbackReason = reason;
  }

  function clearGpuFallback(): void {
    state.gpuFallbackActive = false;
    state.gpuFallbackReason = '';
  }

  async function refreshGpuStatus(): Promise<void> {
    try {
      const answer = record(await deps.engineCommand('get_gpu_status'));
      if (answer.on_gpu === false && typeof answer.fallback_reason === 'string' && answer.fallback_reason !== '') {
        setGpuFallback(answer.fallback_reason);
      } else if (answer.on_gpu === true) {
        clearGpuFallback();
      }
    } catch {
      // The status changes through the fallback and loaded events as well.
    }
  }

  function startGpuFallbackListener(): () => void {
    if (gpuListenerStarted) {
      deps.log.info('GPU-fallback listener already initialized; skipping');
      return () => {};
    }
    gpuListenerStarted = true;
    return deps.listen(BACKEND_EVENTS.GPU_FALLBACK, (payload) => {
      const p = record(payload);
      const reason = text(p.reason);
      deps.log.warn(`GPU fallback: model '${text(p.model)}' loaded on CPU. Reason: ${reason}`);
      setGpuFallback(reason);
      if (gpuToastShown) return;
      gpuToastShown = true;
      deps.notify.warning(deps.t('models.gpu_fallback_warning'), { duration: GPU_FALLBACK_TOAST_MS, icon: GPU_FALLBACK_ICON });
    });
  }

  // Model events.
  function startModelListeners(options: ModelListenerOptions = {}): () => void {
    if (listenersStarted) return () => {};
    listenersStarted = true;
    loadAfterDownload = options.loadAfterDownload === true;
    const on = (event: AppEvent, handler: (p: Record<string, unknown>) => void) =>
      deps.listen(event, (payload) => {
        const p = record(payload);
        deps.log.info(`[Models] ${event}`, { ...p });
        handler(p);
      });
    const unsubscribers = [
      on(BACKEND_EVENTS.MODEL_LOADING, (p) => {
        const percent = Number(p.percent);
        if (percent < 0) return endLoading();
        setLoading(true);
        state.loadingProgress = { model: text(p.model), percent: Number.isFinite(percent) ? percent : 0 };
        state.loadError = null;
        state.sleeping = false;
      }),
      on(BACKEND_EVENTS.MODEL_LOAD_ERROR, (p) => {
        state.loadError = { model: text(p.model), error: text(p.error) };
        endLoading();
      }),
      on(BACKEND_EVENTS.MODEL_LOADED, (p) => {
        state.currentModel = text(p.model) || null;
        state.currentModelLoaded = true;
        endLoading();
        state.loadError = null;
        state.sleeping = false;
        clearGpuFallback();
        state.cpuDowngradeOffer = null;
        refreshQuietly();
      }),
      on(BACKEND_EVENTS.MODEL_UNLOADED, (p) => {
        if (p.engine === LOCAL_LLM_ENGINE) return;
        if (p.reason === 'idle_timeout') state.sleeping = true;
        state.currentModel = null;
        state.currentModelLoaded = false;
        state.loadingProgress = null;
        refreshQuietly();
      }),
      on(BACKEND_EVENTS.DOWNLOAD_PROGRESS, (p) => onDownloadProgress(p, true)),
      on(BACKEND_EVENTS.DOWNLOAD_COMPLETED, (p) => {
        const id = text(p.model_id);
        if (id !== '' && !ignored.has(id)) finishDownload(id);
      }),
      on(BACKEND_EVENTS.DOWNLOAD_ERROR, (p) => {
        const id = text(p.model_id);
        if (id === '') return;
        ignored.add(id);
        removeProgress(id);
        const model = state.models.find((m) => m.id === id);
        const hub = hubSources.get(id);
        state.failedDownloads = {
          ...state.failedDownloads,
          [id]: {
            modelId: id,
            service: serviceOf(model?.service),
            error: text(p.error),
            ...(isBackendErrorCode(p.code) ? { code: p.code } : {}),
            timestamp: deps.now(),
            ...(hub ? { hfSource: hub } : {}),
          },
        };
      }),
      on(BACKEND_EVENTS.LLM_DOWNLOAD_PROGRESS, (p) => {
        const id = text(p.model_id);
        if (id === '' || ignored.has(id)) return;
        if (p.completed === true) removeProgress(id);
        else setProgress(id, progressOf(p));
      }),
      on(BACKEND_EVENTS.LLM_DOWNLOAD_COMPLETED, (p) => removeProgress(text(p.model_id))),
      on(BACKEND_EVENTS.LLM_DOWNLOAD_ERROR, (p) => removeProgress(text(p.model_id))),
      on(BACKEND_EVENTS.LLM_LOADING, (p) => setLoading(p.active === true)),
    ];
    deps.log.info('[Models] Event listeners initialized');
    return () => {
      unsubscribers.forEach((unsubscribe) => unsubscribe());
      listenersStarted = false;
    };
  }

  function retryFailedDownload(failed: FailedDownload): Promise<unknown> {
    return failed.hfSource
      ? downloadGgmlFromHub(failed.hfSource.repo, failed.hfSource.file)
      : downloadModel(failed.modelId, failed.service);
  }

  // Models found elsewhere on the machine.
  async function findExternalModels(): Promise<ExternalModel[]> {
    const answer = record(await deps.engineCommand('find_external_engine_models'));
    return Array.isArray(answer.models) ? (answer.models as ExternalModel[]) : [];
  }

  function linkExternalModel(model: ExternalModel): Promise<unknown> {
    return deps.engineCommand('link_external_model', {
      engine: model.engine,
      model_id: model.model_id,
      dir_name: model.target_subdir,
      files: (model.files ?? []).map((f) => ({ local_name: f.local_name, source_path: f.source_path })),
    });
  }

  async function useExternalModel(model: ExternalModel): Promise<void> {
    await linkExternalModel(model);
    const service = serviceOf(model.service);
    const key = engineKeyOf(service);
    if (key) await deps.setSetting(key, model.model_id);
    await deps.setSetting('model_size', model.model_id);
    if (service !== currentService()) await deps.setSetting('service', service);
  }

  function startNoModelsFlow(): () => void {
    if (noModelsStarted) {
      deps.log.info('No-models listener already initialized; skipping');
      return () => {};
    }
    noModelsStarted = true;
    return deps.listen(BACKEND_EVENTS.NO_MODELS_AVAILABLE, (payload) => {
      deps.log.info(`Empty-state: no models for service '${text(record(payload).service)}', scanning caches`);
      if (state.externalDialogOpen) return;
      void findExternalModels()
        .catch((e: unknown) => {
          deps.log.warn(`Scanning for external models failed: ${messageOf(e)}`);
          return [] as ExternalModel[];
        })
        .then((models) => {
          if (models.length === 0) {
            deps.notify.warning(deps.t('models.no_models_available'), { duration: NO_MODELS_TOAST_MS, icon: NO_MODELS_ICON });
            return;
          }
          state.externalModels = models;
          state.externalDialogOpen = true;
        });
    });
  }

  function closeExternalDialog(): void {
    state.externalDialogOpen = false;
  }

  /** "Link them all": the first model becomes the one in use, the others are linked beside it. */
  async function linkAllExternalModels(): Promise<boolean> {
    const [first, ...others] = state.externalModels;
    if (!first) return false;
    try {
      await useExternalModel(first);
      for (const model of others) await linkExternalModel(model);
      await refreshModels();
      deps.notify.success(deps.t('models.external_imported', { name: first.model_name ?? first.model_id }));
      state.externalDialogOpen = false;
      return true;
    } catch (error) {
      deps.log.error('Bulk external-model import failed', { error: messageOf(error) });
      deps.notify.error(deps.t('models.external_import_failed', { error: deps.friendlyError(error) }));
      return false;
    }
  }

  return {
    get models() {
      return state.models;
    },
    get availableModels() {
      return state.availableModels;
    },
    get currentModel() {
      return state.currentModel;
    },
    get currentModelLoaded() {
      return state.currentModelLoaded;
    },
    get loadingModel() {
      return state.loadingModel;
    },
    get loadingProgress() {
      return state.loadingProgress;
    },
    get loadError() {
      return state.loadError;
    },
    get sleeping() {
      return state.sleeping;
    },
    get downloads() {
      return state.downloads;
    },
    /** Newest first. */
    get failedDownloads(): FailedDownload[] {
      return Object.values(state.failedDownloads).sort((a, b) => b.timestamp - a.timestamp);
    },
    get loadingList() {
      return state.loadingList;
    },
    get onboardingMode() {
      return state.onboardingMode;
    },
    get gpuFallbackActive() {
      return state.gpuFallbackActive;
    },
    get gpuFallbackReason() {
      return state.gpuFallbackReason;
    },
    get cpuDowngradeOffer() {
      return state.cpuDowngradeOffer;
    },
    get externalDialogOpen() {
      return state.externalDialogOpen;
    },
    get externalModels() {
      return state.externalModels;
    },
    refreshModels,
    refreshAvailableModels,
    downloadModel,
    downloadGgmlFromHub,
    cancelDownload,
    cancelAllDownloads,
    deleteModel,
    loadModel,
    unloadModel,
    openModelFolder: (path: string) => deps.engineCommand('open_model_folder', { path }),
    checkModelStatus: (service: string, id: string) => deps.engineCommand('check_model_status', { service, model_id: id }),
    selectModel,
    selectModelForService,
    findExternalModels,
    linkExternalModel,
    useExternalModel,
    retryFailedDownload,
    dismissFailedDownload: dropFailed,
    clearFailedDownloads: () => {
      state.failedDownloads = {};
    },
    clearLoadError: () => {
      state.loadError = null;
    },
    setOnboardingMode: (on: boolean) => {
      state.onboardingMode = on;
    },
    startModelListeners,
    refreshGpuStatus,
    setGpuFallback,
    clearGpuFallback,
    offerCpuDowngrade: (target: string) => {
      state.cpuDowngradeOffer = { target };
    },
    takeCpuDowngradeOffer: (): { target: string } | null => {
      const offer = state.cpuDowngradeOffer;
      state.cpuDowngradeOffer = null;
      return offer;
    },
    startNoModelsFlow,
    startGpuFallbackListener,
    closeExternalDialog,
    linkAllExternalModels,
  };
}

export type ModelStore = ReturnType<typeof createModelStore>;
