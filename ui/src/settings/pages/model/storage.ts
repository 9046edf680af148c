// The logic of the models-on-disk blocks of the Recognition page: the free
// space text, the rows of the installed-models list, the download problems'
// lines, and the storage section's folder writes (one write per changed
// field and one rescan, after the typing pauses).

import { DASH, formatBytes, formatMegabytes, formatRelativeTime, type Translate } from '../../../lib/format';
import type { ExternalModel, FailedDownload, ModelEntry } from '../../../stores/models.svelte';
import { catalogDownloadErrorKey } from '../../../lib/errorWording';

export const RESCAN_KEY = 'model_storage_rescan';
export const RESCAN_DELAY_MS = 500;
export const SEPARATOR = ' · ';
const BYTES_PER_MB = 1_048_576;

/** The settings the section's text fields write. */
export type FolderKey = 'local_models_path' | 'custom_model_path' | 'shared_models_path';
export const isFolderKey = (key: string): key is FolderKey =>
  key === 'local_models_path' || key === 'custom_model_path' || key === 'shared_models_path';

export const DOWNLOAD_SOURCES = ['auto', 'mirror', 'huggingface'] as const;
export const DOWNLOAD_SOURCE_KEYS: Readonly<Record<(typeof DOWNLOAD_SOURCES)[number], string>> = {
  auto: 'settings.model.download_source_auto',
  mirror: 'settings.model.download_source_mirror',
  huggingface: 'settings.model.download_source_hf',
};

/** The amount of free space: whole megabytes below 1024 MB, else gigabytes with one decimal. */
export function freeSpaceText(freeBytes: number): string {
  return formatMegabytes(freeBytes / BYTES_PER_MB);
}

/** The free bytes of a `get_models_disk_space` answer, or null when it has none. */
export function freeBytesOf(answer: unknown): number | null {
  const value = answer !== null && typeof answer === 'object' ? (answer as Record<string, unknown>).free_bytes : undefined;
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null;
}

export interface LegacyRoot {
  path: string;
  total: number;
}

/** The folders of a `find_legacy_models_roots` answer that have a path. */
export function legacyRootsOf(answer: unknown): LegacyRoot[] {
  const roots = answer !== null && typeof answer === 'object' ? (answer as Record<string, unknown>).roots : undefined;
  if (!Array.isArray(roots)) return [];
  return roots.flatMap((r: unknown) => {
    const root = r !== null && typeof r === 'object' ? (r as Record<string, unknown>) : {};
    if (typeof root.path !== 'string' || root.path === '') return [];
    return [{ path: root.path, total: typeof root.total === 'number' ? root.total : 0 }];
  });
}

/** What a folder field writes for its text: the shared folder is null when blank, the others the text. */
export function folderValue(key: FolderKey, text: string): string | null {
  return key === 'shared_models_path' && text.trim() === '' ? null : text;
}

// Installed-models list.

const ENGINE_KEYS: Readonly<Record<string, string>> = {
  'whisper-cpp': 'models.external_engine_whisper',
  parakeet: 'models.external_engine_parakeet',
  gigaam: 'models.external_engine_gigaam',
};

/** The dictionary key of a service's engine name (Whisper for an unknown one). */
export const engineNameKey = (service: string | undefined): string => ENGINE_KEYS[service ?? ''] ?? ENGINE_KEYS['whisper-cpp'];

export const candidateKey = (c: Pick<ExternalModel, 'engine' | 'model_id'>): string => `${c.engine}:${c.model_id}`;

/** The candidate's line: total size in decimal units and the engine name. */
export function candidateSubtitle(c: ExternalModel, t: Translate): string {
  const parts: string[] = [];
  if (typeof c.total_size_bytes === 'number') parts.push(formatBytes(c.total_size_bytes));
  parts.push(t(engineNameKey(c.service)));
  return parts.join(SEPARATOR);
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** The installed row's line: its size and its service, each when present. */
export function installedSubtitle(row: ModelEntry): string {
  return [text(row.size), text(row.service)].filter((s) => s !== '').join(SEPARATOR);
}

const SOURCE_BADGES: Readonly<Record<string, { key: string; color: 'blue' | 'purple' | 'amber' | 'green' }>> = {
  local: { key: 'settings.model.source_local', color: 'blue' },
  hf_cache: { key: 'settings.model.source_hf_cache', color: 'purple' },
  custom: { key: 'settings.model.source_custom', color: 'amber' },
  api: { key: 'settings.model.source_api', color: 'green' },
};

/** The source badge of a row, or null when its source is unknown. */
export const sourceBadge = (source: unknown) => SOURCE_BADGES[text(source)] ?? null;

export type RowStatus = 'activating' | 'loaded' | 'installed' | 'none';

/** The first matching status of an installed row: being activated, loaded, installed. */
export function rowStatus(row: ModelEntry, activatingId: string | null | undefined): RowStatus {
  if (activatingId !== null && activatingId !== undefined && row.id === activatingId) return 'activating';
  if (row.is_loaded === true) return 'loaded';
  if (row.is_installed === true) return 'installed';
  return 'none';
}

// Download problems.

/** A problem's line: the download error's wording and when it happened. */
export function problemLine(problem: FailedDownload, t: Translate, now: number = Date.now()): string {
  return [t(catalogDownloadErrorKey(problem)), formatRelativeTime(problem.timestamp, t, DASH, now)].join(SEPARATOR);
}

// The storage section's writes.

export interface StorageWriteDeps {
  setSetting(key: string, value: unknown): Promise<unknown>;
  rescan(): Promise<void>;
  debounce(key: string, fn: () => void, delay: number): void;
  /** A write's outcome: null when it was taken, else the error. */
  written(key: string, error: unknown): void;
}

/**
 * Text fields mark their value pending; after the typing pauses every pending
 * value is written (one write per field) and the list is rescanned once.
 * Toggles, folder choices and removals write and rescan at once.
 */
export function createStorageWrites(deps: StorageWriteDeps) {
  const pending = new Map<string, unknown>();

  async function write(key: string, value: unknown): Promise<boolean> {
    try {
      await deps.setSetting(key, value);
      deps.written(key, null);
      return true;
    } catch (error) {
      deps.written(key, error);
      return false;
    }
  }

  async function flush(): Promise<void> {
    const entries = [...pending.entries()];
    pending.clear();
    for (const [key, value] of entries) await write(key, value);
    await deps.rescan();
  }

  /** A typed value: written with the others after the pause. */
  function typed(key: string, value: unknown): void {
    pending.set(key, value);
    deps.debounce(RESCAN_KEY, () => void flush(), RESCAN_DELAY_MS);
  }

  /** A chosen value: written now (a typed value of the same field is dropped), then rescanned. */
  async function chosen(key: string, value: unknown): Promise<boolean> {
    pending.delete(key);
    const ok = await write(key, value);
    await deps.rescan();
    return ok;
  }

  return { typed, chosen, flush, pendingKeys: () => [...pending.keys()] };
}
