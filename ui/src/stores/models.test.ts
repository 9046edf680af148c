import { describe, expect, it } from 'vitest';
import { createModelStore, hubModelId, LOAD_SAFETY_TIMEOUT_MS } from './models.svelte';
import { createTestBus, settle, silentLog } from './storeTestBus';

function harness(answers: Record<string, unknown> = {}, settings: Record<string, unknown> = { service: 'whisper-cpp' }) {
  const bus = createTestBus({ get_models: { models: [] }, ...answers });
  const writes: [string, unknown][] = [];
  const toasts: { kind: string; message: string; options?: unknown }[] = [];
  const warnings: string[] = [];
  const store = createModelStore({
    engineCommand: (name, params) => bus.engineCommand(name, params),
    listen: (event, handler) => bus.listen(event, handler),
    setSetting: async (key, value) => void writes.push([key, value]),
    settings: () => settings,
    notify: {
      warning: (message, options) => toasts.push({ kind: 'warning', message, options }),
      error: (message, options) => toasts.push({ kind: 'error', message, options }),
      success: (message, options) => toasts.push({ kind: 'success', message, options }),
    },
    t: (key, params) => (params ? `${key} ${JSON.stringify(params)}` : key),
    friendlyError: (e) => `friendly(${e instanceof Error ? e.message : String(e)})`,
    log: { ...silentLog, warn: (m: string) => void warnings.push(m) },
    setTimer: (fn, ms) => bus.setTimer(fn, ms),
    clearTimer: (t) => bus.clearTimer(t),
    now: () => bus.now(),
  });
  return { bus, store, writes, toasts, warnings };
}

describe('model store downloads', () => {
  it('sends one command for two quick starts of the same download', async () => {
    const h = harness();
    h.bus.held.add('download_model');
    const first = h.store.downloadModel('small');
    const second = h.store.downloadModel('small');
    expect(h.bus.names('download_model')).toEqual([{ name: 'download_model', params: { model_id: 'small', service: 'whisper-cpp' } }]);
    h.bus.pending[0].resolve({ status: 'downloading' });
    await Promise.all([first, second]);
    // Once the first start answered, a new start goes out again.
    h.bus.held.delete('download_model');
    await h.store.downloadModel('small');
    expect(h.bus.names('download_model')).toHaveLength(2);
  });

  it('ignores late progress of a cancelled download', async () => {
    const h = harness();
    h.store.startModelListeners();
    await h.store.downloadModel('base');
    h.bus.emit('bv:download_progress', { model_id: 'base', percent: 40 });
    expect(h.store.downloads.base?.percent).toBe(40);
    await h.store.cancelDownload('base');
    expect(h.bus.names('cancel_download')[0].params).toEqual({ task_id: 'base' });
    h.bus.emit('bv:download_progress', { model_id: 'base', percent: 45 });
    h.bus.emit('bv:download_completed', { model_id: 'base' });
    await settle();
    expect(h.store.downloads).toEqual({});
    expect(h.bus.names('get_models')).toHaveLength(0);
  });

  it('tracks a hub file under its model id and retries it from the hub', async () => {
    expect(hubModelId('ggml-small.bin')).toBe('small');
    expect(hubModelId('ggml-large-v3.BIN')).toBe('large-v3');
    const h = harness();
    h.store.startModelListeners();
    await h.store.downloadGgmlFromHub('someone/whisper', 'ggml-small.bin');
    expect(h.store.downloads.small).toBeDefined();
    h.bus.emit('bv:download_error', { model_id: 'small', error: 'HTTP 500' });
    const [failed] = h.store.failedDownloads;
    expect(failed).toMatchObject({ modelId: 'small', service: 'whisper-cpp', error: 'HTTP 500', hfSource: { repo: 'someone/whisper', file: 'ggml-small.bin' } });
    await h.store.retryFailedDownload(failed);
    expect(h.bus.names('download_ggml_hf').map((c) => c.params)).toEqual([
      { repo: 'someone/whisper', file: 'ggml-small.bin' },
      { repo: 'someone/whisper', file: 'ggml-small.bin' },
    ]);
    expect(h.store.failedDownloads).toEqual([]);
  });

  it('finishes and loads a completed download once even when two listeners see it', async () => {
    const h = harness({ load_model: { model_id: 'small' } });
    h.store.startModelListeners({ loadAfterDownload: true });
    await h.store.downloadModel('small');
    // The page's own subscription and the page-wide listener both hear these.
    h.bus.emit('bv:download_progress', { model_id: 'small', percent: 100, completed: true });
    h.bus.emit('bv:download_completed', { model_id: 'small' });
    await settle(30);
    expect(h.bus.names('load_model')).toEqual([{ name: 'load_model', params: { model_id: 'small' } }]);
    expect(h.writes).toEqual([
      ['model_size', 'small'],
      ['whisper_model', 'small'],
    ]);
    expect(h.store.currentModel).toBe('small');
  });

  it('leaves loading to the main window, and to no one while the wizard runs', async () => {
    const follower = harness();
    follower.store.startModelListeners();
    follower.bus.emit('bv:download_completed', { model_id: 'small' });
    await settle(30);
    expect(follower.bus.names('load_model')).toHaveLength(0);
    expect(follower.bus.names('get_models')).toHaveLength(1);

    const wizard = harness();
    wizard.store.startModelListeners({ loadAfterDownload: true });
    wizard.store.setOnboardingMode(true);
    wizard.bus.emit('bv:download_completed', { model_id: 'small' });
    await settle(30);
    expect(wizard.bus.names('load_model')).toHaveLength(0);
  });
});

describe('model store loading', () => {
  it('resets a load that never ends after 120 s, counted from the last progress', () => {
    const h = harness();
    h.store.startModelListeners();
    h.bus.emit('bv:model_loading', { model: 'base', percent: 10 });
    h.bus.advance(LOAD_SAFETY_TIMEOUT_MS - 1000);
    h.bus.emit('bv:model_loading', { model: 'base', percent: 50 });
    h.bus.advance(LOAD_SAFETY_TIMEOUT_MS - 1);
    expect(h.store.loadingModel).toBe(true);
    h.bus.advance(1);
    expect(h.store.loadingModel).toBe(false);
    expect(h.store.loadingProgress).toBeNull();
    expect(h.warnings).toContain('[Models] Safety timeout: loadingModel stuck for 120s, resetting');
  });

  it('keeps loading after a queued answer until the events end it', async () => {
    const h = harness({ load_model: { status: 'queued', model_id: 'medium' } });
    h.store.startModelListeners();
    await h.store.loadModel('medium');
    expect(h.store.loadingModel).toBe(true);
    expect(h.bus.listenerCount('bv:model_loading')).toBe(1);
    h.bus.emit('bv:model_loaded', { model: 'medium' });
    expect(h.store.loadingModel).toBe(false);
    expect(h.store.currentModel).toBe('medium');
  });

  it('a failed load clears the flag and passes the error on', async () => {
    const h = harness({ load_model: new Error('Model load error: bad file') });
    await expect(h.store.loadModel('tiny')).rejects.toThrow('bad file');
    expect(h.store.loadingModel).toBe(false);
    expect(h.bus.listenerCount('bv:model_loading')).toBe(0);
  });

  it('puts only the speech model to sleep on an idle unload', () => {
    const h = harness();
    h.store.startModelListeners();
    h.bus.emit('bv:model_loaded', { model: 'base' });
    h.bus.emit('bv:model_unloaded', { reason: 'idle_timeout', engine: 'llm-local' });
    expect(h.store.sleeping).toBe(false);
    expect(h.store.currentModel).toBe('base');
    h.bus.emit('bv:model_unloaded', { reason: 'idle_timeout', engine: 'whisper' });
    expect(h.store.sleeping).toBe(true);
    expect(h.store.currentModel).toBeNull();
  });

  it('a busy model is not deleted', async () => {
    const h = harness({ delete_model: (p: Record<string, unknown>) => (p.model_id === 'base' ? { status: 'busy' } : { status: 'deleted' }) });
    expect(await h.store.deleteModel('base')).toBe(false);
    expect(await h.store.deleteModel('tiny')).toBe(true);
  });
});

describe('model store main-window flows', () => {
  it('shows the GPU-fallback toast once per page and follows the status', async () => {
    const h = harness({ get_gpu_status: { on_gpu: false, fallback_reason: 'no Vulkan device' } });
    h.store.startGpuFallbackListener();
    h.store.startGpuFallbackListener();
    h.bus.emit('bv:gpu_fallback', { model: 'base', reason: 'driver' });
    h.bus.emit('bv:gpu_fallback', { model: 'base', reason: 'driver' });
    expect(h.toasts).toEqual([{ kind: 'warning', message: 'models.gpu_fallback_warning', options: { duration: 15_000, icon: '⚠️' } }]);
    h.store.startModelListeners();
    h.bus.emit('bv:model_loaded', { model: 'base' });
    expect(h.store.gpuFallbackActive).toBe(false);
    await h.store.refreshGpuStatus();
    expect(h.store.gpuFallbackReason).toBe('no Vulkan device');
  });

  const external = [
    { engine: 'parakeet', model_id: 'parakeet-tdt', model_name: 'Parakeet TDT', service: 'parakeet', target_subdir: 'parakeet-tdt', files: [{ local_name: 'a.onnx', source_path: '/c/a.onnx' }] },
    { engine: 'gigaam', model_id: 'gigaam-v2', model_name: 'GigaAM v2', service: 'gigaam', target_subdir: 'gigaam-v2', files: [] },
  ];

  it('offers found models and links them all', async () => {
    const h = harness({ find_external_engine_models: { models: external } });
    h.store.startNoModelsFlow();
    h.bus.emit('bv:no_models_available', { service: 'whisper-cpp' });
    await settle();
    expect(h.store.externalDialogOpen).toBe(true);
    expect(await h.store.linkAllExternalModels()).toBe(true);
    expect(h.bus.names('link_external_model').map((c) => c.params.model_id)).toEqual(['parakeet-tdt', 'gigaam-v2']);
    expect(h.bus.names('link_external_model')[0].params).toEqual({
      engine: 'parakeet',
      model_id: 'parakeet-tdt',
      dir_name: 'parakeet-tdt',
      files: [{ local_name: 'a.onnx', source_path: '/c/a.onnx' }],
    });
    expect(h.writes).toEqual([
      ['parakeet_model', 'parakeet-tdt'],
      ['model_size', 'parakeet-tdt'],
      ['service', 'parakeet'],
    ]);
    expect(h.toasts.at(-1)).toMatchObject({ kind: 'success', message: 'models.external_imported {"name":"Parakeet TDT"}' });
    expect(h.store.externalDialogOpen).toBe(false);
  });

  it('says how to get a model when none is found, also when the scan fails', async () => {
    for (const answer of [{ models: [] }, new Error('scan failed')]) {
      const h = harness({ find_external_engine_models: answer });
      h.store.startNoModelsFlow();
      h.bus.emit('bv:no_models_available', { service: 'whisper-cpp' });
      await settle();
      expect(h.store.externalDialogOpen).toBe(false);
      expect(h.toasts).toEqual([{ kind: 'warning', message: 'models.no_models_available', options: { duration: 30_000, icon: '⬇' } }]);
    }
  });

  it('a failed link keeps the dialog open with the reason', async () => {
    const h = harness({ find_external_engine_models: { models: external }, link_external_model: new Error('Invalid local_name (path traversal)') });
    h.store.startNoModelsFlow();
    h.bus.emit('bv:no_models_available', {});
    await settle();
    expect(await h.store.linkAllExternalModels()).toBe(false);
    expect(h.store.externalDialogOpen).toBe(true);
    expect(h.toasts.at(-1)?.message).toBe('models.external_import_failed {"error":"friendly(Invalid local_name (path traversal))"}');
  });
});
