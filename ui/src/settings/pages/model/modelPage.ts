// The Recognition page's rules, apart from its view: services and the engine
// each one writes, the options of the model and GPU selects, the status line
// of the current-configuration card, the notes under the accelerators, and
// the two flows that change what is loaded (service switch, model change).

import type { DownloadProgress, ModelEntry } from '../../../stores/models.svelte';
import { memberOf } from '../../../lib/shape';
import { toAppError } from '../../../lib/api';

export const DEFAULT_SERVICE = 'whisper-cpp';
export const DEFAULT_ENGINE = 'whisper-cpp';
/** The selected model when `model_size` is absent. */
export const DEFAULT_SELECTED_MODEL = 'large-v3';
/** The one option of an empty Whisper list with nothing selected. */
export const FALLBACK_WHISPER_MODEL = 'large-v3-turbo';
export const BANNER_MS = 3000;
export const STATS_POLL_MS = 2000;
/** The loading counter shows once more than this many whole seconds have passed. */
export const LOADING_SECONDS_SHOWN_AFTER = 2;
export const AUTO = 'auto';
const MB_PER_GB = 1024;

export const LOCAL_SERVICES = ['whisper-cpp', 'parakeet', 'gigaam'] as const;
export const CLOUD_SERVICES = ['openai', 'yandex', 'remote-server'] as const;
export const SERVICES: readonly string[] = [...LOCAL_SERVICES, ...CLOUD_SERVICES];

export const isLocalService = (service: string): boolean => (LOCAL_SERVICES as readonly string[]).includes(service);
export const isCloudService = (service: string): boolean => (CLOUD_SERVICES as readonly string[]).includes(service);
export const isKnownService = (service: unknown): boolean => typeof service === 'string' && SERVICES.includes(service);

/** The dictionary key of a service's label ("remote-server" → settings.model.services.remote_server). */
export const serviceLabelKey = (service: string): string => `settings.model.services.${service.replace(/-/g, '_')}`;

/** The engine id written with a local service; null for cloud services (they write none). */
export function engineIdOf(service: string): string | null {
  switch (service) {
    case 'whisper-cpp':
      return 'whisper-cpp';
    case 'parakeet':
      return 'larkspeech';
    case 'gigaam':
      return 'gigaam';
    default:
      return null;
  }
}

/** The dictionary key of an engine's display name; an unknown id is looked up under its own name. */
export const engineNameKey = (engine: string): string =>
  `settings.model.engines.${engine === 'whisper-cpp' ? 'whisper_cpp' : engine}`;

export const TRANSCRIBE_LANGUAGES = ['auto', 'ru', 'en'] as const;
export const isTranscribeLanguage = (value: unknown): boolean =>
  typeof value === 'string' && (TRANSCRIBE_LANGUAGES as readonly string[]).includes(value);

export const WHISPER_ACCELERATORS = ['auto', 'gpu', 'cpu'] as const;

/** Model options of the ONNX services: value and the dictionary key of the label. */
export const PARAKEET_MODELS: readonly { value: string; key: string }[] = [
  { value: 'parakeet-small', key: 'settings.model.parakeet_models.small' },
  { value: 'parakeet-medium', key: 'settings.model.parakeet_models.medium' },
  { value: 'parakeet-large', key: 'settings.model.parakeet_models.large' },
  { value: 'parakeet-large-int8', key: 'settings.model.parakeet_models.large_int8' },
];
export const GIGAAM_MODELS: readonly { value: string; key: string }[] = [
  { value: 'gigaam-v3-int8', key: 'settings.model.gigaam_models.v3_e2e_int8' },
  { value: 'gigaam-v3-e2e-ctc', key: 'settings.model.gigaam_models.v3_e2e_fp32' },
  { value: 'gigaam-v3-ctc-int8', key: 'settings.model.gigaam_models.v3_ctc_int8' },
  { value: 'gigaam-v3-ctc', key: 'settings.model.gigaam_models.v3_ctc_fp32' },
];

export interface Option {
  value: string;
  label: string;
}

const serviceOfRow = (row: ModelEntry): string => (typeof row.service === 'string' && row.service !== '' ? row.service : DEFAULT_SERVICE);

/** The installed rows of `service`, in the list's order. */
export const installedOf = (models: readonly ModelEntry[], service: string): ModelEntry[] =>
  models.filter((m) => m.is_installed === true && serviceOfRow(m) === service);

/** Whether `id` is an installed row of the list. */
export const isInstalledRow = (models: readonly ModelEntry[], id: string): boolean =>
  models.some((m) => m.id === id && m.is_installed === true);

const nameOf = (row: ModelEntry | undefined): string | null => (row && typeof row.name === 'string' && row.name !== '' ? row.name : null);

/** A model id shown without a list name: the last segment of a hub id without "faster-whisper-", else the id. */
export function shortModelName(id: string): string {
  if (!id.includes('/')) return id;
  const last = id.split('/').pop() ?? id;
  return last.replace('faster-whisper-', '');
}

export interface WhisperOptionWords {
  active: string;
  notInstalled: string;
  fallbackName: string;
}

/**
 * The Whisper model select: each installed Whisper model by name (" (Active)"
 * when loaded); a selected model that is not among them comes first with
 * " (Not installed)"; nothing installed and nothing selected gives the one
 * fallback option.
 */
export function whisperModelOptions(models: readonly ModelEntry[], selected: string, words: WhisperOptionWords): Option[] {
  const installed = installedOf(models, 'whisper-cpp');
  const options: Option[] = installed.map((m) => ({
    value: m.id,
    label: `${nameOf(m) ?? m.id}${m.is_loaded === true ? ` (${words.active})` : ''}`,
  }));
  if (installed.length === 0 && selected === '') {
    return [{ value: FALLBACK_WHISPER_MODEL, label: `${words.fallbackName} (${words.notInstalled})` }];
  }
  if (selected !== '' && !installed.some((m) => m.id === selected)) {
    const name = nameOf(models.find((m) => m.id === selected)) ?? shortModelName(selected);
    options.unshift({ value: selected, label: `${name} (${words.notInstalled})` });
  }
  return options;
}

export interface GpuRecord {
  id: string;
  name: string;
  isDiscrete: boolean;
  vramDedicatedMb: number;
  vramSharedMb?: number;
}

export interface GpuWords {
  auto: string;
  discrete: string;
  integrated: string;
  shared: string;
  notFound: string;
}

/** Megabytes: "<n> MB" below 1024, else gigabytes with one decimal. */
export function formatGpuMemory(mb: number): string {
  const value = Number.isFinite(mb) ? mb : 0;
  return value < MB_PER_GB ? `${Math.round(value)} MB` : `${(value / MB_PER_GB).toFixed(1)} GB`;
}

export function gpuOptionLabel(gpu: GpuRecord, words: GpuWords): string {
  const dedicated = formatGpuMemory(gpu.vramDedicatedMb);
  const shared = Number(gpu.vramSharedMb) || 0;
  const memory = !gpu.isDiscrete && shared > 0 ? `${dedicated} + ${formatGpuMemory(shared)} ${words.shared}` : dedicated;
  return `${gpu.name} — ${memory}, ${gpu.isDiscrete ? words.discrete : words.integrated}`;
}

/** "auto", one option per GPU, and a configured id the list lacks as "<id> (not found)". */
export function gpuOptions(gpus: readonly GpuRecord[], configured: string, words: GpuWords): Option[] {
  const options: Option[] = [{ value: AUTO, label: words.auto }, ...gpus.map((g) => ({ value: g.id, label: gpuOptionLabel(g, words) }))];
  if (configured !== '' && configured !== AUTO && !gpus.some((g) => g.id === configured)) {
    options.push({ value: configured, label: `${configured} (${words.notFound})` });
  }
  return options;
}

/** The GPU records of a list_gpus answer; anything malformed is left out. */
export function gpusOf(answer: unknown): { gpus: GpuRecord[]; configuredPresent: boolean; restartPending: boolean } {
  const record = answer !== null && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  const gpus = (Array.isArray(record.gpus) ? record.gpus : [])
    .filter((g): g is Record<string, unknown> => g !== null && typeof g === 'object' && typeof memberOf(g, 'id') === 'string')
    .map((g) => ({
      id: g.id as string,
      name: typeof g.name === 'string' ? g.name : (g.id as string),
      isDiscrete: g.isDiscrete === true,
      vramDedicatedMb: Number(g.vramDedicatedMb) || 0,
      vramSharedMb: Number(g.vramSharedMb) || 0,
    }));
  return { gpus, configuredPresent: record.configured_present !== false, restartPending: record.gpu_restart_pending === true };
}

/** The store's downloads of models in its list, in the store's order. */
export const pageDownloads = (downloads: Readonly<Record<string, DownloadProgress>>, models: readonly ModelEntry[]): DownloadProgress[] =>
  Object.values(downloads).filter((d) => models.some((m) => m.id === d.model_id));

/** A model is loaded whose list row (the current model's, else the selected one's) says it is not installed. */
export function loadedFileMissing(loaded: boolean, current: string | null, selected: string, models: readonly ModelEntry[]): boolean {
  if (!loaded) return false;
  const id = current ?? selected;
  const row = models.find((m) => m.id === id);
  return row !== undefined && row.is_installed === false;
}

export type StatusLine =
  | { kind: 'api' }
  | { kind: 'loading'; seconds: number | null }
  | { kind: 'downloading'; percent: number }
  | { kind: 'file_missing' }
  | { kind: 'loaded' }
  | { kind: 'not_loaded' };

export interface StatusInput {
  cloud: boolean;
  loading: boolean;
  loadingSeconds: number;
  download: DownloadProgress | null;
  loaded: boolean;
  fileMissing: boolean;
}

/** The card's status line, first match wins. */
export function statusLine(input: StatusInput): StatusLine {
  if (input.cloud) return { kind: 'api' };
  if (input.loading) return { kind: 'loading', seconds: input.loadingSeconds > LOADING_SECONDS_SHOWN_AFTER ? input.loadingSeconds : null };
  if (input.download) return { kind: 'downloading', percent: Math.round(input.download.percent) };
  if (input.loaded && input.fileMissing) return { kind: 'file_missing' };
  if (input.loaded) return { kind: 'loaded' };
  return { kind: 'not_loaded' };
}

export interface AcceleratorPair {
  chosen: string;
  applied: string;
}

export interface NotesInput {
  whisper: AcceleratorPair;
  gpu: AcceleratorPair;
  gpuListLoaded: boolean;
  configuredPresent: boolean;
  restartPending: boolean;
  gpuFallbackActive: boolean;
}

/** Which notes show under the Whisper accelerator and the GPU device. */
export function acceleratorNotes(input: NotesInput) {
  const gpuAgree = input.gpu.chosen === input.gpu.applied;
  return {
    whisperReloading: input.whisper.chosen !== input.whisper.applied,
    cpuFallback: input.gpuFallbackActive,
    gpuReloading: !gpuAgree,
    gpuMissing: input.gpuListLoaded && !input.configuredPresent && input.gpu.chosen !== AUTO,
    gpuRestart: gpuAgree && input.restartPending,
  };
}

/**
 * A changed accelerator or GPU: the new chosen value, and the applied one,
 * which only the back end's model events move on, except when no model is
 * loaded or loading (nothing reloads then and no event would come).
 */
export function chooseAccelerator(pair: AcceleratorPair, value: string, modelBusyOrLoaded: boolean): AcceleratorPair {
  return { chosen: value, applied: modelBusyOrLoaded ? pair.applied : value };
}

export type BannerType = 'success' | 'info' | 'error';

/** What the service switch and the model change use of the page and its stores. */
export interface FlowDeps {
  emitBusy(active: boolean): Promise<void> | void;
  cancelAllDownloads(): Promise<void>;
  unloadModel(): Promise<void>;
  refreshModels(): Promise<unknown>;
  bulkUpdateSettings(updates: Record<string, unknown>): Promise<unknown>;
  selectModel(id: string): Promise<void>;
  /** The page's Activate: handles its own failure. */
  activate(id: string): Promise<void>;
  models(): readonly ModelEntry[];
  loaded(): boolean;
  currentModel(): string | null;
  banner(type: BannerType, textKey: string): void;
  openCatalog(): void;
  log: { warn(message: string, context?: Record<string, unknown>): void; error(message: string, context?: Record<string, unknown>): void };
}

/**
 * Switches to service `next` from `previous` (with the previous engine, or
 * null when none was stored): downloads cancelled, a loaded local model
 * unloaded, service (and engine) written, the list refreshed, and the last
 * installed model of a local service activated or the catalogue opened.
 * A failure writes the old values back. Busy is announced around it all.
 */
export async function switchService(next: string, previous: { service: string; engine: string | null }, deps: FlowDeps): Promise<void> {
  await deps.emitBusy(true);
  try {
    await deps.cancelAllDownloads();
    if (deps.loaded() && isLocalService(previous.service)) {
      await deps.unloadModel().catch((e: unknown) => deps.log.warn('Unloading the model before the service switch failed', { error: toAppError(e).message }));
    }
    const engine = engineIdOf(next);
    await deps.bulkUpdateSettings(engine === null ? { service: next } : { service: next, engine });
    await deps.refreshModels();
    if (isLocalService(next)) {
      const installed = installedOf(deps.models(), next);
      const last = installed[installed.length - 1];
      if (last) {
        await deps.activate(last.id);
      } else {
        deps.banner('info', 'settings.model.download_required');
        deps.openCatalog();
      }
    }
  } catch (error) {
    deps.log.error('Service switch failed, rolling back', { error: toAppError(error).message, from: previous.service, to: next });
    const rollback: Record<string, unknown> = { service: previous.service };
    if (previous.engine !== null) rollback.engine = previous.engine;
    await deps.bulkUpdateSettings(rollback).catch((e: unknown) => deps.log.error('Rolling back the service switch failed', { error: toAppError(e).message }));
    deps.banner('error', 'settings.model.service_switch_failed');
  } finally {
    await deps.emitBusy(false);
  }
}

/**
 * The model select chose `id`: it becomes the selected model; an installed
 * model that is not already the loaded one is activated (busy around it); a
 * missing one sends the user to the catalogue.
 */
export async function changeModel(id: string, deps: FlowDeps): Promise<void> {
  await deps.selectModel(id);
  if (!isInstalledRow(deps.models(), id)) {
    deps.banner('info', 'settings.model.download_required');
    deps.openCatalog();
    return;
  }
  if (deps.loaded() && deps.currentModel() === id) return;
  await deps.emitBusy(true);
  try {
    await deps.activate(id);
  } finally {
    await deps.emitBusy(false);
  }
}
