import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ModelEntry } from '../../../stores/models.svelte';
import { initialModel } from '../../../onboarding/wizardLogic';
import { ACTIVATION_GUARD_MS, createCatalogDialog, type CatalogStore } from './catalogDialog.svelte';

/** A fake model store and back end that record what the dialog asks. */
function harness(options: { models?: ModelEntry[]; settings?: Record<string, unknown>; vram?: number; russian?: boolean; status?: (id: string) => Promise<unknown> } = {}) {
  const sent: string[] = [];
  const logs: string[] = [];
  const settings: Record<string, unknown> = { service: 'whisper-cpp', ...options.settings };
  const store: CatalogStore = {
    models: options.models ?? [],
    downloads: {},
    currentModel: null,
    currentModelLoaded: false,
    loadError: null,
    refreshModels: async () => void sent.push('refresh'),
    checkModelStatus: (service, id) => {
      sent.push(`status:${id}`);
      return options.status ? options.status(id) : Promise.resolve({ installed: false });
    },
    downloadModel: async (id, service) => void sent.push(`download:${id}:${service}`),
    downloadGgmlFromHub: async (repo, file) => void sent.push(`hub:${repo}:${file}`),
    cancelDownload: async (id) => void sent.push(`cancel:${id}`),
    loadModel: async (id) => void sent.push(`load:${id}`),
    selectModel: async (id) => void sent.push(`select:${id}`),
    selectModelForService: async (id, service) => void sent.push(`select:${id}:${service}`),
  };
  const dialog = createCatalogDialog({
    store,
    settings: () => settings,
    setSetting: async (key, value) => {
      settings[key] = value;
      sent.push(`set:${key}:${JSON.stringify(value)}`);
    },
    engineCommand: async (name, params) => {
      sent.push(`${name}:${JSON.stringify(params)}`);
      return { models: [] };
    },
    vramTotalMb: () => options.vram ?? 0,
    russian: () => options.russian ?? false,
    t: (key) => key,
    log: { info: (m) => void logs.push(m), warn: (m) => void logs.push(m), error: (m) => void logs.push(m) },
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
  });
  return { dialog, sent, logs, settings, store };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('catalogue dialog', () => {
  it('downloading an installed row refreshes the list, says so for 3 s and starts nothing', async () => {
    const { dialog, sent } = harness({ models: [{ id: 'tiny', is_installed: true, service: 'whisper-cpp' }] });
    dialog.open();
    await vi.advanceTimersByTimeAsync(0);
    sent.length = 0;
    const tiny = dialog.rows.find((r) => r.model_id === 'tiny')!;
    await dialog.download(tiny);
    expect(sent).toEqual(['refresh']);
    expect(dialog.state.message).toBe('dialogs.model_download.already_installed');
    await vi.advanceTimersByTimeAsync(2999);
    expect(dialog.state.message).toBe('dialogs.model_download.already_installed');
    await vi.advanceTimersByTimeAsync(1);
    expect(dialog.state.message).toBeNull();
  });

  it('clears the activating id after 180 s and logs the time-out', async () => {
    const { dialog, logs } = harness({ models: [{ id: 'base', is_installed: true, service: 'whisper-cpp' }] });
    dialog.open();
    await dialog.activate(dialog.rows.find((r) => r.model_id === 'base')!);
    expect(dialog.state.activatingId).toBe('base');
    await vi.advanceTimersByTimeAsync(ACTIVATION_GUARD_MS - 1);
    expect(dialog.state.activatingId).toBe('base');
    await vi.advanceTimersByTimeAsync(1);
    expect(dialog.state.activatingId).toBeNull();
    expect(logs).toContain('Model activation timed out');
  });

  it('preselects the recommended row of the service\'s engine', () => {
    const cases: [string, number, string][] = [
      ['whisper-cpp', 0, 'tiny'],
      ['parakeet', 0, 'parakeet-large-int8'],
      ['gigaam', 0, 'gigaam-v3-int8'],
      ['whisper-cpp', 4096, 'large-v3'],
      ['parakeet', 4096, 'parakeet-large'],
      ['openai', 4096, 'large-v3'],
    ];
    for (const [service, vram, id] of cases) {
      const { dialog } = harness({ settings: { service }, vram });
      dialog.open();
      expect(dialog.state.selectedId, `${service} ${vram}`).toBe(id);
    }
  });

  it('badges one row, the model the wizard proposes for the same machine and language', async () => {
    const cases: { vram: number; russian: boolean }[] = [
      { vram: 0, russian: false },
      { vram: 0, russian: true },
      { vram: 3000, russian: true },
      { vram: 3000, russian: false },
      { vram: 8192, russian: true },
    ];
    for (const { vram, russian } of cases) {
      const { dialog } = harness({ vram, russian });
      dialog.open();
      dialog.setEngine('all');
      dialog.state.listTab = 'recommended';
      const badged = dialog.rows.filter((row) => dialog.isRecommended(row)).map((row) => row.model_id);
      expect(badged, `${vram} MB, russian ${russian}`).toEqual([initialModel(vram > 0, vram, russian)]);
    }
  });

  it('searches the hub once, 500 ms after the last key of two characters or more', async () => {
    const { dialog, sent } = harness();
    dialog.open();
    sent.length = 0;
    dialog.setSearchQuery('w');
    await vi.advanceTimersByTimeAsync(1000);
    expect(sent).toEqual([]);
    expect(dialog.rows).toEqual([]);
    dialog.setSearchQuery('wh');
    await vi.advanceTimersByTimeAsync(499);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual(['search_models:{"query":"wh","filter":"ggml","limit":30}']);
  });

  it('a stale Parakeet check does not replace a newer one', async () => {
    const answers: Record<string, (v: unknown) => void> = {};
    let round = 0;
    const { dialog } = harness({
      settings: { service: 'parakeet' },
      status: (id) => new Promise((resolve) => (answers[`${round}:${id}`] = resolve)),
    });
    round = 1;
    const first = dialog.checkParakeet();
    round = 2;
    const second = dialog.checkParakeet();
    for (const id of ['parakeet-large', 'parakeet-large-int8', 'parakeet-medium', 'parakeet-small']) answers[`2:${id}`]({ installed: id === 'parakeet-small' });
    await second;
    for (const id of ['parakeet-large', 'parakeet-large-int8', 'parakeet-medium', 'parakeet-small']) answers[`1:${id}`]({ installed: true });
    await first;
    expect([...dialog.state.parakeetInstalled]).toEqual(['parakeet-small']);
    expect(dialog.state.checking).toBe(false);
  });

  it('writes favourites whole and lists them first', async () => {
    const { dialog, sent } = harness();
    dialog.open();
    await dialog.toggleFavorite('base');
    expect(sent).toContain('set:favorite_model_ids:["base"]');
    expect(dialog.rows[0].model_id).toBe('base');
    await dialog.toggleFavorite('base');
    expect(sent).toContain('set:favorite_model_ids:[]');
  });

  it('marks a finished download as activating only when it installed the model', async () => {
    const progress = { model_id: 'base', percent: 50, downloaded_bytes: 0, total_bytes: 0, speed_mbps: 0, eta_seconds: 0 };
    for (const [name, installedAfter, wanted] of [
      ['failed or cancelled', false, null],
      ['installed', true, 'base'],
    ] as const) {
      const { dialog, store } = harness();
      const mutable = store as unknown as { downloads: Record<string, typeof progress>; models: ModelEntry[] };
      dialog.open();
      dialog.state.selectedId = 'base';
      mutable.downloads = { base: progress };
      dialog.observe();
      mutable.downloads = {};
      if (installedAfter) mutable.models = [{ id: 'base', is_installed: true }];
      dialog.observe();
      await vi.advanceTimersByTimeAsync(0);
      expect(dialog.state.activatingId, name).toBe(wanted);
    }
  });
});
