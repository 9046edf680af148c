import { describe, expect, it } from 'vitest';
import { createTestBus } from '../../stores/storeTestBus';
import {
  acceleratorLabel,
  addSample,
  cpuTone,
  createUndoClock,
  HISTORY_LIMIT,
  modelDisplayName,
  percentTone,
  ramMbTone,
  serviceDisplayName,
  snapshotRows,
  summarize,
  type Histories,
} from './performanceView';

const t = (key: string) => `<${key.split('.').slice(-1)[0]}>`;

describe('figure colours at their edges', () => {
  it.each([
    [ramMbTone, 499, 'good'], [ramMbTone, 500, 'warn'], [ramMbTone, 1500, 'warn'], [ramMbTone, 1501, 'bad'],
    [percentTone, 69, 'good'], [percentTone, 70, 'warn'], [percentTone, 85, 'warn'], [percentTone, 86, 'bad'],
    [cpuTone, 49, 'good'], [cpuTone, 50, 'warn'], [cpuTone, 80, 'warn'], [cpuTone, 81, 'bad'],
  ] as const)('%o(%d) is %s', (fn, value, expected) => {
    expect(fn(value)).toBe(expected);
  });
});

describe('recommendation labels', () => {
  it.each([
    ['whisper-cpp', 'gpu', '<accel_gpu_human>', 'Vulkan'],
    ['whisper-cpp', 'auto', '<accel_gpu_human>', 'Vulkan'],
    ['whisper-cpp', 'cpu', '<accel_cpu>', null],
    // ONNX engines run on the CPU in this build.
    ['parakeet', 'auto', '<accel_cpu>', null],
    ['gigaam', 'directml', '<accel_cpu>', null],
    ['openai', 'gpu', '<accel_cpu>', null],
  ])('%s with %s', (service, accelerator, label, tag) => {
    expect(acceleratorLabel({ service, whisper_accelerator: accelerator }, t)).toEqual({ label, tag });
  });

  it.each([
    ['whisper-cpp', '<service_whisper_cpp>'],
    ['remote-server', '<service_remote_server>'],
    ['mystery', 'mystery'],
  ])('service %s', (service, expected) => {
    const known = new Set(['settings.performance.recommend.service_whisper_cpp', 'settings.performance.recommend.service_remote_server']);
    expect(serviceDisplayName(service, t, (k) => known.has(k))).toBe(expected);
  });

  it.each([
    ['large-v3-turbo', [], 'Large V3 Turbo'],
    ['base', [{ id: 'base', name: 'base' }], 'Base'],
    ['small_en', [{ id: 'small_en' }], 'Small En'],
    ['tiny', [{ id: 'tiny', name: 'Tiny (75 MB)' }], 'Tiny (75 MB)'],
  ])('model %s', (id, models, expected) => {
    expect(modelDisplayName(id, models)).toBe(expected);
  });

  it.each([
    ['discrete', { locale: 'en', dgpu: { name: 'Big GPU', vram_mb: 8192 }, igpu: { name: 'Small' }, ram_mb: 16000, installed_model_count: 2 }, ['<locale>', 'en', '<dgpu>', 'Big GPU · 8.0 GB', '<ram>', '16 GB', '<installed>', '2']],
    ['integrated, id only', { locale: 'ru', igpu: { id: '8086:46a6' }, ram_mb: 8192, installed_model_count: 1 }, ['<locale>', 'ru', '<igpu>', '8086:46a6', '<ram>', '8 GB', '<installed>', '1']],
    ['none', { locale: 'en', ram_mb: 4096, installed_model_count: 0 }, ['<locale>', 'en', '<gpu>', '<no_gpu>', '<ram>', '4 GB', '<installed>', '0']],
    ['a discrete GPU without names', { locale: 'en', dgpu: {}, ram_mb: 1024 }, ['<locale>', 'en', '<dgpu>', '—', '<ram>', '1 GB', '<installed>', '0']],
  ])('snapshot rows: %s', (_name, snapshot, expected) => {
    expect(snapshotRows(snapshot, t).flatMap((r) => [r.label, r.value])).toEqual(expected);
  });
});

describe('session histories', () => {
  it('skips samples with RAM % and CPU % both 0, keeps the last 300 and summarises them', () => {
    let h: Histories = { ram: [], cpu: [], vram: [] };
    h = addSample(h, { ram_percent: 0, cpu_percent: 0, vram_percent: 50 });
    expect(h.ram).toEqual([]);
    expect(summarize(h.ram)).toEqual({ min: 0, avg: 0, max: 0, current: 0 });
    for (const [ram, cpu] of [[10, 0], [30, 5], [20, 1]]) h = addSample(h, { ram_percent: ram, cpu_percent: cpu, vram_percent: 0 });
    expect(summarize(h.ram)).toEqual({ min: 10, avg: 20, max: 30, current: 20 });
    for (let i = 1; i <= HISTORY_LIMIT + 5; i++) h = addSample(h, { ram_percent: i, cpu_percent: 0, vram_percent: 0 });
    expect(h.ram).toHaveLength(HISTORY_LIMIT);
    expect([h.ram[0], h.ram[HISTORY_LIMIT - 1]]).toEqual([6, HISTORY_LIMIT + 5]);
  });
});

describe('undo bar clock', () => {
  it('hides a record 10 s after it was stored; a newer record keeps its own time', () => {
    const bus = createTestBus();
    const clock = createUndoClock<string>({ now: bus.now, setTimer: (fn, ms) => bus.setTimer(fn, ms), onChange: () => {} });
    clock.store('first');
    bus.advance(10_049);
    expect(clock.record).toBe('first');
    bus.advance(1);
    expect(clock.record).toBeNull();

    clock.store('a');
    bus.advance(6000);
    clock.store('b');
    bus.advance(4050); // a's check fires: b has not expired
    expect(clock.record).toBe('b');
    bus.advance(6000);
    expect(clock.record).toBeNull();
  });
});
