// The performance page's plain rules: figure colours, labels of the
// recommendation card, the session histories and the undo bar's clock.

import type { HardwareSnapshot, RecommendedConfig } from '../../stores/perfTestStore.svelte';

export type Tone = 'good' | 'warn' | 'bad';

const tone = (value: number, good: number, warn: number): Tone => (value < good ? 'good' : value <= warn ? 'warn' : 'bad');

/** The application's RAM in MB: below 500 green, up to 1500 amber, above red. */
export const ramMbTone = (mb: number): Tone => tone(mb, 500, 1500);
/** RAM % and VRAM %: below 70 green, up to 85 amber, above red. */
export const percentTone = (percent: number): Tone => tone(percent, 70, 85);
/** CPU %: below 50 green, up to 80 amber, above red. */
export const cpuTone = (percent: number): Tone => tone(percent, 50, 80);

type Translate = (key: string, params?: Record<string, unknown>) => string;
type HasText = (key: string) => boolean;

/**
 * The accelerator of a recommended configuration, with its technology tag.
 * Parakeet and GigaAM run on the CPU in this build whatever `ort_accelerator` says.
 */
export function acceleratorLabel(config: Pick<RecommendedConfig, 'service' | 'whisper_accelerator'>, t: Translate): { label: string; tag: string | null } {
  if (config.service === 'whisper-cpp' && (config.whisper_accelerator === 'gpu' || config.whisper_accelerator === 'auto')) {
    return { label: t('settings.performance.recommend.accel_gpu_human'), tag: 'Vulkan' };
  }
  return { label: t('settings.performance.recommend.accel_cpu'), tag: null };
}

/** "Whisper.cpp" for whisper-cpp and so on; an id without a text shows as it is. */
export function serviceDisplayName(service: string, t: Translate, hasText: HasText): string {
  const key = `settings.performance.recommend.service_${service.replace('-', '_')}`;
  return hasText(key) ? t(key) : service;
}

/** The model list's name when it differs from the id, else the id's parts capitalised. */
export function modelDisplayName(id: string, models: readonly { id: string; name?: string }[]): string {
  const name = models.find((m) => m.id === id)?.name;
  if (name && name !== id) return name;
  return id
    .split(/[-_]/)
    .filter((part) => part !== '')
    .map((part) => part[0].toUpperCase() + part.slice(1))
    .join(' ');
}

const gpuName = (gpu: { name?: string | null; id?: string | null }): string => gpu.name || gpu.id || '—';

const megabytes = (mb: number): string => (mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${Math.round(mb)} MB`);

/** The machine facts under the recommendation: [label key, value]. */
export function snapshotRows(snapshot: HardwareSnapshot, t: Translate): { label: string; value: string }[] {
  const key = (k: string) => t(`settings.performance.recommend.snapshot.${k}`);
  const rows = [{ label: key('locale'), value: snapshot.locale ?? '—' }];
  if (snapshot.dgpu) {
    const vram = typeof snapshot.dgpu.vram_mb === 'number' && snapshot.dgpu.vram_mb > 0 ? ` · ${megabytes(snapshot.dgpu.vram_mb)}` : '';
    rows.push({ label: key('dgpu'), value: gpuName(snapshot.dgpu) + vram });
  } else if (snapshot.igpu) {
    rows.push({ label: key('igpu'), value: gpuName(snapshot.igpu) });
  } else {
    rows.push({ label: key('gpu'), value: key('no_gpu') });
  }
  rows.push({ label: key('ram'), value: `${Math.round((snapshot.ram_mb ?? 0) / 1024)} GB` });
  rows.push({ label: key('installed'), value: String(snapshot.installed_model_count ?? 0) });
  return rows;
}

export const HISTORY_LIMIT = 300;

export interface Histories {
  ram: number[];
  cpu: number[];
  vram: number[];
}

/** Adds one sample of each figure when RAM % or CPU % is above 0, keeping the last 300. */
export function addSample(histories: Histories, figures: { ram_percent: number; cpu_percent: number; vram_percent: number }): Histories {
  if (!(figures.ram_percent > 0 || figures.cpu_percent > 0)) return histories;
  const push = (list: number[], value: number) => [...list, value].slice(-HISTORY_LIMIT);
  return {
    ram: push(histories.ram, figures.ram_percent),
    cpu: push(histories.cpu, figures.cpu_percent),
    vram: push(histories.vram, figures.vram_percent),
  };
}

/** Minimum, mean, maximum and last sample; an empty history gives zeros. */
export function summarize(history: readonly number[]): { min: number; avg: number; max: number; current: number } {
  if (history.length === 0) return { min: 0, avg: 0, max: 0, current: 0 };
  return {
    min: Math.min(...history),
    avg: history.reduce((a, b) => a + b, 0) / history.length,
    max: Math.max(...history),
    current: history[history.length - 1],
  };
}

export const UNDO_LIFETIME_MS = 10_000;
export const UNDO_CHECK_MS = 10_050;

export interface UndoClockDeps {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  onChange(): void;
}

/** Holds the last applied record for 10 s; each stored record checks its own expiry 50 ms after. */
export function createUndoClock<T>(deps: UndoClockDeps) {
  let current: { record: T; expiresAt: number } | null = null;
  return {
    get record(): T | null {
      return current?.record ?? null;
    },
    store(record: T): void {
      const entry = { record, expiresAt: deps.now() + UNDO_LIFETIME_MS };
      current = entry;
      deps.onChange();
      deps.setTimer(() => {
        if (current !== null && deps.now() >= current.expiresAt) {
          current = null;
          deps.onChange();
        }
      }, UNDO_CHECK_MS);
    },
    clear(): void {
      current = null;
      deps.onChange();
    },
  };
}
