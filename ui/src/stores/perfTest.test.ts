import { describe, expect, it } from 'vitest';
import { bestResult, createPerfTestStore, PERF_EVENTS, RESTORING_SAFETY_MS, type BenchRow } from './perfTestStore.svelte';
import { createTestBus, settle } from './storeTestBus';

function setup(settings: Record<string, unknown> = {}, answers: Record<string, unknown> = {}) {
  const bus = createTestBus({
    recommend_now: {
      recommendation: {
        config: { service: 'whisper-cpp', whisper_accelerator: 'cpu', ort_accelerator: 'cpu', gpu_device: 'auto', model_id: 'base' },
        reason_i18n_key: 'perf_test.reason.no_gpu',
      },
      snapshot: { locale: 'en', ram_mb: 8192, installed_model_count: 1 },
      default_bench_set: ['tiny', 'base'],
    },
    run_perf_test: { generation: 1, status: 'started' },
    ...answers,
  });
  const bulk: Record<string, unknown>[] = [];
  const logs: string[] = [];
  let bulkFails: Error | null = null;
  const store = createPerfTestStore({
    engineCommand: (name, params) => bus.engineCommand(name, params),
    listen: (event, handler) => bus.listen(event, handler),
    settings: () => settings,
    bulkUpdateSettings: async (updates) => {
      bulk.push(updates);
      if (bulkFails) throw bulkFails;
    },
    language: () => 'ru',
    log: { info: (m) => logs.push(m), warn: (m) => logs.push(m), error: (m) => logs.push(m) },
    setTimer: (fn, ms) => bus.setTimer(fn, ms),
    clearTimer: (timer) => bus.clearTimer(timer),
  });
  return { bus, store, bulk, logs, failBulk: (e: Error | null) => (bulkFails = e) };
}

const row = (over: Partial<BenchRow>): BenchRow => ({ verdict: 'ok', transcribe_ms: 100, ...over });

describe('bestResult', () => {
  const A = row({ model_id: 'A', transcribe_ms: 800, wer: 0.1 });
  const B = row({ model_id: 'B', transcribe_ms: 500, wer: 0.2 });
  const C = row({ model_id: 'C', transcribe_ms: 900, wer: 0.05 });
  it.each([
    ['the most accurate of the speed/accuracy front', 'models', [A, B, C], 'C'],
    ['no row with a WER gives none', 'models', [row({ model_id: 'A', wer: null }), row({ model_id: 'B' })], null],
    ['a dominated fastest row is not the best', 'models', [row({ model_id: 'X', transcribe_ms: 300, wer: 0.3 }), row({ model_id: 'Y', transcribe_ms: 300, wer: 0.1 })], 'Y'],
    ['a more accurate but dominated row is not picked', 'models', [row({ model_id: 'P', transcribe_ms: 200, wer: 0.05 }), row({ model_id: 'Q', transcribe_ms: 900, wer: 0.05 })], 'P'],
    ['equal devices times: the earlier row', 'devices', [row({ device_id: 'd1', transcribe_ms: 400 }), row({ device_id: 'd2', transcribe_ms: 400 })], 'd1'],
    ['devices: the fastest', 'devices', [row({ device_id: 'd1', transcribe_ms: 400 }), row({ device_id: 'd2', transcribe_ms: 100 })], 'd2'],
    ['non-"ok" and untimed rows are ignored', 'devices', [row({ device_id: 'bad', verdict: 'oom', transcribe_ms: 1 }), row({ device_id: 'none', transcribe_ms: null }), row({ device_id: 'good', transcribe_ms: 50 })], 'good'],
    ['nothing "ok": none', 'models', [row({ model_id: 'A', verdict: 'load_failed', wer: 0.1 })], null],
  ] as const)('%s', (_name, axis, rows, expected) => {
    const best = bestResult(rows as readonly BenchRow[], axis);
    expect(best ? (best.model_id ?? best.device_id) : null).toBe(expected);
  });
});

describe('recommendation', () => {
  it('fetches in the interface language and keeps the answer; a failure is logged with its text', async () => {
    const { bus, store, logs } = setup();
    await store.fetchRecommendation();
    expect(bus.names('recommend_now')[0].params).toEqual({ locale: 'ru' });
    expect(store.status).toBe('ready');
    expect(store.defaultBenchSet).toEqual(['tiny', 'base']);
    expect(store.snapshot?.ram_mb).toBe(8192);
    await store.fetchRecommendation('en');
    expect(bus.names('recommend_now')[1].params).toEqual({ locale: 'en' });

    const failing = setup({}, { recommend_now: new Error('no models') });
    await failing.store.fetchRecommendation();
    expect([failing.store.status, failing.store.error, failing.store.busy]).toEqual(['error', 'no models', false]);
    expect(failing.logs.some((l) => l.includes('Failed to fetch performance recommendation'))).toBe(true);
  });

  it('an absent default set is empty', async () => {
    const { store } = setup({}, { recommend_now: { recommendation: null, snapshot: null } });
    await store.fetchRecommendation();
    expect(store.defaultBenchSet).toEqual([]);
    expect(store.recommendation).toBeNull();
  });

  it.each([
    ['whisper-cpp', 'whisper_model'],
    ['parakeet', 'parakeet_model'],
    ['gigaam', 'gigaam_model'],
  ])('applying a %s recommendation writes the config and %s in one batch and answers the previous values', async (service, key) => {
    const settings = { service: 'openai', whisper_accelerator: 'gpu', ort_accelerator: 'auto', gpu_device: '10de:1', model_size: 'small' };
    const { store, bulk } = setup(settings, {
      recommend_now: { recommendation: { config: { service, whisper_accelerator: 'cpu', ort_accelerator: 'directml', gpu_device: 'auto', model_id: 'm1' } } },
    });
    await store.fetchRecommendation();
    const record = await store.applyRecommended();
    expect(bulk).toEqual([{ service, whisper_accelerator: 'cpu', ort_accelerator: 'directml', gpu_device: 'auto', model_size: 'm1', [key]: 'm1' }]);
    expect(record?.previous).toEqual({ service: 'openai', whisper_accelerator: 'gpu', ort_accelerator: 'auto', gpu_device: '10de:1', model_id: 'small' });
    expect(store.status).toBe('ready');
  });

  it('apply without a recommendation warns; a failing write answers nothing and shows the error', async () => {
    const { store, bulk, logs, failBulk } = setup();
    expect(await store.applyRecommended()).toBeUndefined();
    expect(bulk).toEqual([]);
    expect(logs.some((l) => l.includes('No recommendation'))).toBe(true);
    await store.fetchRecommendation();
    failBulk(new Error('disk full'));
    expect(await store.applyRecommended()).toBeUndefined();
    expect([store.status, store.error, store.busy]).toEqual(['error', 'disk full', false]);
  });

  it('revert writes only the values present, model_id as model_size; none present only sets ready', async () => {
    const { store, bulk, logs, failBulk } = setup();
    await store.revertSettings({ whisper_accelerator: 'gpu', model_id: 'tiny' });
    expect(bulk).toEqual([{ whisper_accelerator: 'gpu', model_size: 'tiny' }]);
    await store.revertSettings({});
    expect(bulk).toHaveLength(1);
    expect(store.status).toBe('ready');
    failBulk(new Error('x'));
    await store.revertSettings({ gpu_device: 'auto' });
    expect(store.status).toBe('error');
    expect(logs.some((l) => l.includes('Failed to revert settings'))).toBe(true);
  });

  it('only one fetch, apply or revert runs at a time', async () => {
    const { bus, store, bulk } = setup();
    await store.fetchRecommendation();
    bus.held.add('recommend_now');
    const fetching = store.fetchRecommendation();
    expect(store.busy).toBe(true);
    await store.fetchRecommendation();
    expect(await store.applyRecommended()).toBeUndefined();
    await store.revertSettings({ service: 'x' });
    expect(await store.applyBenchResult(row({ axis: 'models', model_id: 'tiny' }))).toBeUndefined();
    expect(bus.names('recommend_now')).toHaveLength(2);
    expect(bulk).toEqual([]);
    bus.pending[0].resolve({});
    await fetching;
    expect(store.busy).toBe(false);
  });
});

describe('applying a result row', () => {
  const settings = { service: 'whisper-cpp', whisper_accelerator: 'auto', ort_accelerator: 'auto', gpu_device: 'auto', model_size: 'base' };
  it.each([
    ['models row', row({ axis: 'models', model_id: 'tiny' }), { model_size: 'tiny', whisper_model: 'tiny' }, { model_id: 'base' }],
    ['gpu device', row({ axis: 'devices', accelerator: 'gpu', device_id: '10de:2204' }), { whisper_accelerator: 'gpu', ort_accelerator: 'auto', gpu_device: '10de:2204' }, { whisper_accelerator: 'auto', ort_accelerator: 'auto', gpu_device: 'auto' }],
    ['cpu device', row({ axis: 'devices', accelerator: 'cpu', device_id: 'auto' }), { whisper_accelerator: 'cpu', ort_accelerator: 'cpu', gpu_device: 'auto' }, { whisper_accelerator: 'auto', ort_accelerator: 'auto', gpu_device: 'auto' }],
  ])('%s', async (_name, given, updates, previous) => {
    const { store, bulk } = setup(settings);
    const record = await store.applyBenchResult(given);
    expect(bulk).toEqual([updates]);
    expect(record).toEqual({ applied: updates, previous });
  });

  it('a models row under another service writes that service’s model key; a failure answers nothing', async () => {
    const { store, bulk, logs, failBulk } = setup({ service: 'gigaam', model_size: 'g1' });
    await store.applyBenchResult(row({ axis: 'models', model_id: 'g2' }));
    expect(bulk).toEqual([{ model_size: 'g2', gigaam_model: 'g2' }]);
    failBulk(new Error('nope'));
    expect(await store.applyBenchResult(row({ axis: 'models', model_id: 'g3' }))).toBeUndefined();
    expect(logs.some((l) => l.includes('Failed to apply bench result'))).toBe(true);
  });
});

describe('benchmark runs', () => {
  it('starts in the interface language with the parameters and follows the events', async () => {
    const { bus, store } = setup();
    await store.runModelBench(['tiny', 'base'], '/a/clip.wav');
    expect(bus.names('run_perf_test')[0].params).toEqual({ locale: 'ru', mode: 'models', model_ids: ['tiny', 'base'], audio_path: '/a/clip.wav' });
    expect([store.benchStatus, store.axis]).toEqual(['running', 'models']);
    const progress = { device_label: 'CPU', stage: 'loading', percent: 0, device_index: 0, device_total: 2 };
    bus.emit(PERF_EVENTS.progress, progress);
    expect(store.progress).toEqual(progress);
    bus.emit(PERF_EVENTS.complete, { results: [row({ model_id: 'tiny' })], audio_duration_sec: 11, axis: 'models' });
    expect([store.benchStatus, store.progress, store.audioDuration, store.restoring, store.results.length]).toEqual(['complete', null, 11, true, 1]);
    // A new start is blocked until the model is back.
    await store.runDeviceBench();
    expect(bus.names('run_perf_test')).toHaveLength(1);
    bus.emit(PERF_EVENTS.ready);
    expect(store.restoring).toBe(false);
    await store.runDeviceBench();
    expect(bus.names('run_perf_test')[1].params).toEqual({ locale: 'ru', mode: 'devices' });
    expect([store.axis, store.results]).toEqual(['devices', []]);
    // Another start while running is ignored; listeners are registered once.
    await store.runDeviceBench();
    expect(bus.names('run_perf_test')).toHaveLength(2);
    expect(bus.listenerCount(PERF_EVENTS.complete)).toBe(1);
  });

  it('completion without an axis is "devices"; cancel keeps the partial rows; error keeps the text', async () => {
    const { bus, store, logs } = setup();
    await store.runModelBench(['a', 'b']);
    bus.emit(PERF_EVENTS.complete, {});
    expect([store.axis, store.results]).toEqual(['devices', []]);
    bus.emit(PERF_EVENTS.ready);
    await store.runModelBench(['a', 'b']);
    bus.emit(PERF_EVENTS.cancelled, { partial_results: [row({ model_id: 'a' })] });
    expect([store.benchStatus, store.results.length, store.restoring]).toEqual(['cancelled', 1, true]);
    bus.emit(PERF_EVENTS.ready);
    await store.runModelBench(['a', 'b']);
    bus.emit(PERF_EVENTS.error, { error: 'boom' });
    expect([store.benchStatus, store.benchError, store.restoring]).toEqual(['error', 'boom', true]);
    expect(logs.some((l) => l.includes('Bench failed'))).toBe(true);
  });

  it('an empty model list and a failing start set the bench error', async () => {
    const { bus, store } = setup({}, { run_perf_test: new Error('Cannot start bench while a recording or transcription is in progress') });
    await store.runModelBench([]);
    expect([store.benchStatus, store.benchError]).toEqual(['error', 'no models selected']);
    expect(bus.names('run_perf_test')).toHaveLength(0);
    await store.runDeviceBench();
    expect([store.benchStatus, store.benchError]).toEqual(['error', 'Cannot start bench while a recording or transcription is in progress']);
  });

  it('restoring clears itself 120 s after the last end; ready cancels the timer', async () => {
    const { bus, store, logs } = setup();
    await store.runDeviceBench();
    bus.emit(PERF_EVENTS.error, { error: 'boom' });
    bus.advance(RESTORING_SAFETY_MS - 1);
    expect(store.restoring).toBe(true);
    // A second end restarts the timer.
    bus.emit(PERF_EVENTS.cancelled, {});
    bus.advance(10);
    expect(store.restoring).toBe(true);
    bus.advance(RESTORING_SAFETY_MS);
    expect(store.restoring).toBe(false);
    expect(logs).toContain('[perfTest] Safety timeout: benchRestoring stuck, resetting');

    const other = setup();
    await other.store.runDeviceBench();
    other.bus.emit(PERF_EVENTS.complete, {});
    other.bus.emit(PERF_EVENTS.ready);
    other.bus.advance(RESTORING_SAFETY_MS * 2);
    expect(other.logs.some((l) => l.includes('Safety timeout'))).toBe(false);
  });

  it('cancel is sent only while running; findLargestRecording answers path and seconds', async () => {
    const { bus, store } = setup({}, { find_largest_recording: { path: '/r/1.wav', duration_sec: 7.6 } });
    await store.cancelBench();
    expect(bus.names('cancel_perf_test')).toHaveLength(0);
    await store.runDeviceBench();
    await store.cancelBench();
    expect(bus.names('cancel_perf_test')[0].params).toEqual({});
    expect(await store.findLargestRecording()).toEqual({ path: '/r/1.wav', duration_sec: 7.6 });
    await settle();
  });
});
