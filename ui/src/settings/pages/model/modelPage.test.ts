import { describe, expect, it } from 'vitest';
import type { ModelEntry } from '../../../stores/models.svelte';
import {
  acceleratorNotes,
  changeModel,
  chooseAccelerator,
  engineIdOf,
  gpuOptions,
  loadedFileMissing,
  pageDownloads,
  statusLine,
  switchService,
  whisperModelOptions,
  type FlowDeps,
  type GpuWords,
  type NotesInput,
  type StatusInput,
} from './modelPage';

const WORDS: GpuWords = { auto: 'Auto', discrete: 'discrete', integrated: 'integrated', shared: 'shared', notFound: 'not found' };
const WHISPER_WORDS = { active: 'Active', notInstalled: 'Not installed', fallbackName: 'Large V3 Turbo' };

const row = (id: string, extra: Partial<ModelEntry> = {}): ModelEntry => ({ id, name: id.toUpperCase(), service: 'whisper-cpp', is_installed: false, ...extra });

describe('GPU select', () => {
  it('labels each GPU by name, memory and kind, and appends a configured id the list lacks', () => {
    const gpu = (id: string, isDiscrete: boolean, vramDedicatedMb: number, vramSharedMb = 0) => ({ id, name: id, isDiscrete, vramDedicatedMb, vramSharedMb });
    const cases: [Parameters<typeof gpuOptions>[0], string, string[]][] = [
      [[gpu('a', true, 1023)], 'auto', ['Auto', 'a — 1023 MB, discrete']],
      [[gpu('a', true, 1024)], 'auto', ['Auto', 'a — 1.0 GB, discrete']],
      [[gpu('a', true, 8192)], 'a', ['Auto', 'a — 8.0 GB, discrete']],
      [[gpu('i', false, 512, 2048)], 'auto', ['Auto', 'i — 512 MB + 2.0 GB shared, integrated']],
      [[gpu('i', false, 128)], 'auto', ['Auto', 'i — 128 MB, integrated']],
      // Shared memory of a discrete card is not shown.
      [[gpu('d', true, 4096, 2048)], 'auto', ['Auto', 'd — 4.0 GB, discrete']],
      [[gpu('a', true, 2048)], '10de:dead', ['Auto', 'a — 2.0 GB, discrete', '10de:dead (not found)']],
      [[], '10de:dead', ['Auto', '10de:dead (not found)']],
    ];
    for (const [gpus, configured, labels] of cases) {
      expect(gpuOptions(gpus, configured, WORDS).map((o) => o.label), JSON.stringify([gpus, configured])).toEqual(labels);
    }
  });
});

describe('Whisper model select', () => {
  it('lists installed models, marks the loaded one, and puts a missing selection first', () => {
    const tiny = row('tiny', { name: 'Tiny', is_installed: true, is_loaded: true });
    const base = row('base', { name: 'Base', is_installed: true });
    const large = row('large-v3', { name: 'Large V3' });
    const parakeet = row('parakeet-large', { service: 'parakeet', is_installed: true });
    const cases: [ModelEntry[], string, [string, string][]][] = [
      [[tiny, base, parakeet], 'tiny', [['tiny', 'Tiny (Active)'], ['base', 'Base']]],
      [[tiny, base, large], 'large-v3', [['large-v3', 'Large V3 (Not installed)'], ['tiny', 'Tiny (Active)'], ['base', 'Base']]],
      [[large], 'large-v3', [['large-v3', 'Large V3 (Not installed)']]],
      [[tiny], 'Systran/faster-whisper-small', [['Systran/faster-whisper-small', 'small (Not installed)'], ['tiny', 'Tiny (Active)']]],
      [[], 'owner/my-model', [['owner/my-model', 'my-model (Not installed)']]],
      [[], 'custom', [['custom', 'custom (Not installed)']]],
      [[large], '', [['large-v3-turbo', 'Large V3 Turbo (Not installed)']]],
    ];
    for (const [models, selected, options] of cases) {
      expect(whisperModelOptions(models, selected, WHISPER_WORDS).map((o) => [o.value, o.label]), selected).toEqual(options);
    }
  });
});

describe('current-configuration status', () => {
  const base: StatusInput = { cloud: false, loading: false, loadingSeconds: 0, download: null, loaded: false, fileMissing: false };
  const download = { model_id: 'base', percent: 40.4, downloaded_bytes: 0, total_bytes: 0, speed_mbps: 2.5, eta_seconds: 30 };
  it('takes the first matching state', () => {
    const cases: [Partial<StatusInput>, ReturnType<typeof statusLine>][] = [
      [{ cloud: true, loading: true, loaded: true }, { kind: 'api' }],
      [{ loading: true, loadingSeconds: 2, download, loaded: true }, { kind: 'loading', seconds: null }],
      [{ loading: true, loadingSeconds: 3 }, { kind: 'loading', seconds: 3 }],
      [{ download, loaded: true }, { kind: 'downloading', percent: 40 }],
      [{ loaded: true, fileMissing: true }, { kind: 'file_missing' }],
      [{ loaded: true }, { kind: 'loaded' }],
      [{ fileMissing: true }, { kind: 'not_loaded' }],
      [{}, { kind: 'not_loaded' }],
    ];
    for (const [input, wanted] of cases) expect(statusLine({ ...base, ...input }), JSON.stringify(input)).toEqual(wanted);
  });

  it('counts only downloads of listed models, and a missing file only for a loaded model whose row says so', () => {
    const models = [row('tiny', { is_installed: false }), row('base', { is_installed: true })];
    const llm = { ...download, model_id: 'qwen-llm' };
    expect(pageDownloads({ 'qwen-llm': llm, base: download }, models)).toEqual([download]);
    expect(loadedFileMissing(true, 'tiny', 'base', models)).toBe(true);
    expect(loadedFileMissing(true, null, 'tiny', models)).toBe(true);
    expect(loadedFileMissing(true, 'base', 'tiny', models)).toBe(false);
    expect(loadedFileMissing(false, 'tiny', 'tiny', models)).toBe(false);
    expect(loadedFileMissing(true, 'unlisted', 'tiny', models)).toBe(false);
  });
});

describe('accelerator notes', () => {
  const base: NotesInput = {
    whisper: { chosen: 'auto', applied: 'auto' },
    gpu: { chosen: 'auto', applied: 'auto' },
    gpuListLoaded: true,
    configuredPresent: true,
    restartPending: false,
    gpuFallbackActive: false,
  };
  it('shows each note under its condition', () => {
    const none = { whisperReloading: false, cpuFallback: false, gpuReloading: false, gpuMissing: false, gpuRestart: false };
    const cases: [Partial<NotesInput>, Partial<typeof none>][] = [
      [{}, {}],
      [{ whisper: { chosen: 'cpu', applied: 'auto' } }, { whisperReloading: true }],
      [{ gpu: { chosen: 'x', applied: 'auto' } }, { gpuReloading: true }],
      [{ gpu: { chosen: 'x', applied: 'auto' }, restartPending: true }, { gpuReloading: true }],
      [{ gpu: { chosen: 'x', applied: 'x' }, restartPending: true }, { gpuRestart: true }],
      [{ gpu: { chosen: 'x', applied: 'x' }, configuredPresent: false }, { gpuMissing: true }],
      [{ configuredPresent: false }, {}],
      [{ gpu: { chosen: 'x', applied: 'x' }, configuredPresent: false, gpuListLoaded: false }, {}],
      [{ gpuFallbackActive: true }, { cpuFallback: true }],
    ];
    for (const [input, wanted] of cases) expect(acceleratorNotes({ ...base, ...input }), JSON.stringify(input)).toEqual({ ...none, ...wanted });
  });

  it('counts a change as applied at once when no model is loaded or loading', () => {
    expect(chooseAccelerator({ chosen: 'auto', applied: 'auto' }, 'cpu', false)).toEqual({ chosen: 'cpu', applied: 'cpu' });
    expect(chooseAccelerator({ chosen: 'auto', applied: 'auto' }, 'cpu', true)).toEqual({ chosen: 'cpu', applied: 'auto' });
  });
});

describe('engine id per service', () => {
  it('maps local services and gives none for cloud ones', () => {
    expect(['whisper-cpp', 'parakeet', 'gigaam', 'openai', 'yandex', 'remote-server'].map(engineIdOf)).toEqual([
      'whisper-cpp',
      'larkspeech',
      'gigaam',
      null,
      null,
      null,
    ]);
  });
});

/** A fake page for the flows: records every step in order. */
function fakeFlow(options: { models?: ModelEntry[]; loaded?: string | null; failBulk?: number[]; failRefresh?: boolean } = {}) {
  const steps: string[] = [];
  let bulkCalls = 0;
  let models = options.models ?? [];
  const deps: FlowDeps = {
    emitBusy: (active) => void steps.push(`busy:${active}`),
    cancelAllDownloads: async () => void steps.push('cancel'),
    unloadModel: async () => void steps.push('unload'),
    refreshModels: async () => {
      steps.push('refresh');
      if (options.failRefresh) throw new Error('refresh failed');
      return models;
    },
    bulkUpdateSettings: async (updates) => {
      bulkCalls += 1;
      steps.push(`bulk:${JSON.stringify(updates)}`);
      if (options.failBulk?.includes(bulkCalls)) throw new Error('write refused');
    },
    selectModel: async (id) => void steps.push(`select:${id}`),
    activate: async (id) => void steps.push(`activate:${id}`),
    models: () => models,
    loaded: () => (options.loaded ?? null) !== null,
    currentModel: () => options.loaded ?? null,
    banner: (type, key) => void steps.push(`banner:${type}:${key}`),
    openCatalog: () => void steps.push('catalog'),
    log: { warn: (m) => void steps.push(`warn:${m}`), error: (m) => void steps.push(`error:${m}`) },
  };
  return { steps, deps, setModels: (m: ModelEntry[]) => (models = m) };
}

describe('service switch', () => {
  const previous = { service: 'whisper-cpp', engine: 'whisper-cpp' };

  it('to a cloud service: cancels, unloads, writes the service alone', async () => {
    const f = fakeFlow({ loaded: 'tiny' });
    await switchService('openai', previous, f.deps);
    expect(f.steps).toEqual(['busy:true', 'cancel', 'unload', 'bulk:{"service":"openai"}', 'refresh', 'busy:false']);
  });

  it('to a local service: writes its engine and activates its last installed model', async () => {
    const gig = (id: string, installed: boolean) => row(id, { service: 'gigaam', is_installed: installed });
    const f = fakeFlow({ models: [gig('gigaam-v3-int8', true), gig('gigaam-v3-ctc', false), gig('gigaam-v3-e2e-ctc', true), row('tiny', { is_installed: true })] });
    await switchService('gigaam', previous, f.deps);
    expect(f.steps).toEqual(['busy:true', 'cancel', 'bulk:{"service":"gigaam","engine":"gigaam"}', 'refresh', 'activate:gigaam-v3-e2e-ctc', 'busy:false']);
  });

  it('to a local service with nothing installed: the info banner and the catalogue', async () => {
    const f = fakeFlow({ models: [row('parakeet-large', { service: 'parakeet' })] });
    await switchService('parakeet', previous, f.deps);
    expect(f.steps.slice(2)).toEqual([
      'bulk:{"service":"parakeet","engine":"larkspeech"}',
      'refresh',
      'banner:info:settings.model.download_required',
      'catalog',
      'busy:false',
    ]);
  });

  it('rolls back in one write, shows the error and still ends busy', async () => {
    const f = fakeFlow({ failBulk: [1] });
    await switchService('gigaam', previous, f.deps);
    expect(f.steps).toEqual([
      'busy:true',
      'cancel',
      'bulk:{"service":"gigaam","engine":"gigaam"}',
      'error:Service switch failed, rolling back',
      'bulk:{"service":"whisper-cpp","engine":"whisper-cpp"}',
      'banner:error:settings.model.service_switch_failed',
      'busy:false',
    ]);
  });

  it('rolls back the service alone when no engine was stored, and logs a failing roll-back', async () => {
    const f = fakeFlow({ failBulk: [2], failRefresh: true });
    await switchService('openai', { service: 'whisper-cpp', engine: null }, f.deps);
    expect(f.steps).toEqual([
      'busy:true',
      'cancel',
      'bulk:{"service":"openai"}',
      'refresh',
      'error:Service switch failed, rolling back',
      'bulk:{"service":"whisper-cpp"}',
      'error:Rolling back the service switch failed',
      'banner:error:settings.model.service_switch_failed',
      'busy:false',
    ]);
  });

  it('does not unload a model when leaving a cloud service', async () => {
    const f = fakeFlow({ loaded: 'tiny' });
    await switchService('yandex', { service: 'openai', engine: 'whisper-cpp' }, f.deps);
    expect(f.steps).not.toContain('unload');
  });
});

describe('model change', () => {
  const models = [row('tiny', { is_installed: true, is_loaded: true }), row('base', { is_installed: true }), row('small')];
  it.each([
    ['the loaded model: nothing more', 'tiny', ['select:tiny']],
    ['another installed model: activated inside busy', 'base', ['select:base', 'busy:true', 'activate:base', 'busy:false']],
    ['a model not installed: banner and catalogue', 'small', ['select:small', 'banner:info:settings.model.download_required', 'catalog']],
  ])('%s', async (_name, id, steps) => {
    const f = fakeFlow({ models, loaded: 'tiny' });
    await changeModel(id, f.deps);
    expect(f.steps).toEqual(steps);
  });
});
