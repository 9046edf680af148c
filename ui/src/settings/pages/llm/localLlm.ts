// The in-app local model block's rules: the catalogue answer read safely,
// the catalogue cards and installed rows built from its entries, the card
// the dialog selects by default, which download events concern the block,
// the progress shown for a key and the wording of a failed download.

import type { CatalogRow } from '../model/catalog';
import { memberOf } from '../../../lib/shape';

export interface LocalLlmEntry {
  id: string;
  name: string;
  repo: string;
  file: string;
  license: string;
  recommended_lang: string;
  size_mb: number;
  thinking: boolean;
  downloaded: boolean;
  active: boolean;
  path: string;
}

export interface LocalLlmCard extends CatalogRow {
  recommended: boolean;
  thinking: boolean;
}

/** The row shape of the installed-models list (an alias, so it fits the list's open record type). */
export type LocalLlmRow = {
  id: string;
  name: string;
  size: string;
  size_bytes: number;
  description: string;
  languages: string[];
  service: 'whisper-cpp';
  is_installed: true;
  is_loaded: boolean;
  path: string;
  source: 'unknown';
  license: string;
  thinking: boolean;
};

export type ListTab = 'recommended' | 'search';
export type SearchSort = 'downloads' | 'likes' | 'lastModified';

export const SEARCH_DELAY_MS = 400;
export const SEARCH_MIN_CHARS = 2;
/** `load_local_llm` may read gigabytes from disk: it gets the long time-out. */
export const LOAD_TIMEOUT_MS = 300_000;

const MB = 1024 * 1024;

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** The entries of a `list_local_llm_catalog` answer; malformed entries are dropped. */
export function catalogEntries(answer: unknown): { entries: LocalLlmEntry[]; loaded: boolean } {
  const a = { models: memberOf(answer, 'models'), loaded: memberOf(answer, 'loaded') };
  const list = Array.isArray(a.models) ? a.models : [];
  const entries = list
    .filter((m): m is Record<string, unknown> => typeof m === 'object' && m !== null && typeof memberOf(m, 'id') === 'string' && memberOf(m, 'id') !== '')
    .map((m) => ({
      id: m.id as string,
      name: text(m.name),
      repo: text(m.repo),
      file: text(m.file),
      license: text(m.license),
      recommended_lang: text(m.recommended_lang),
      size_mb: Number.isFinite(Number(m.size_mb)) ? Number(m.size_mb) : 0,
      thinking: m.thinking === true,
      downloaded: m.downloaded === true,
      active: m.active === true,
      path: text(m.path),
    }));
  return { entries, loaded: a.loaded === true };
}

/** The interface language the catalogue recommends for: `en` for any English setting, else `ru`. */
export function interfaceLanguage(language: unknown): 'en' | 'ru' {
  return typeof language === 'string' && language.startsWith('en') ? 'en' : 'ru';
}

export const sizeText = (sizeMb: number): string => `${(sizeMb / 1024).toFixed(1)} GB`;

export function catalogCard(entry: LocalLlmEntry, language: 'en' | 'ru', texts: { description: string; thinking: string }): LocalLlmCard {
  const slash = entry.repo.indexOf('/');
  return {
    model_id: entry.id,
    name: entry.name,
    size_str: sizeText(entry.size_mb),
    size_bytes: entry.size_mb * MB,
    language: '',
    format_type: 'GGUF',
    description: entry.thinking ? `${texts.description}\n\n${texts.thinking}` : texts.description,
    downloads: 0,
    author: entry.repo === '' ? '' : slash < 0 ? entry.repo : entry.repo.slice(0, slash),
    license_name: entry.license,
    tags: [],
    likes: 0,
    last_modified: '',
    recommended: entry.recommended_lang === language,
    thinking: entry.thinking,
  };
}

export function installedRows(entries: readonly LocalLlmEntry[], loaded: boolean): LocalLlmRow[] {
  return entries
    .filter((e) => e.downloaded)
    .map((e) => ({
      id: e.id,
      name: e.name,
      size: sizeText(e.size_mb),
      size_bytes: e.size_mb * MB,
      description: '',
      languages: [],
      service: 'whisper-cpp',
      is_installed: true,
      is_loaded: e.active && loaded,
      path: e.path,
      source: 'unknown',
      license: e.license,
      thinking: e.thinking,
    }));
}

/** The row's second line: size, then licence and the thinking mark when present. */
export function rowSubtitle(row: Pick<LocalLlmRow, 'size' | 'license' | 'thinking'>, thinkingLabel: string): string {
  return [row.size, row.license, row.thinking ? thinkingLabel : ''].filter((part) => part !== '').join(' · ');
}

/**
 * The id the dialog selects by itself, or null to keep the selection: only
 * while it is open on the recommended tab, with entries, and the selection
 * is empty or not a catalogue id. The active entry wins, then the one
 * recommended for the interface language, then the first.
 */
export function defaultSelection(
  open: boolean,
  tab: ListTab,
  entries: readonly LocalLlmEntry[],
  selected: string | null,
  language: 'en' | 'ru',
): string | null {
  if (!open || tab !== 'recommended' || entries.length === 0) return null;
  if (selected && entries.some((e) => e.id === selected)) return null;
  return (entries.find((e) => e.active) ?? entries.find((e) => e.recommended_lang === language) ?? entries[0]).id;
}

/** Whether a download event's `model_id` is the block's: a catalogue id, a key with progress or one with a remembered path. */
export function eventConcerns(
  modelId: unknown,
  entries: readonly LocalLlmEntry[],
  progress: Readonly<Record<string, number>>,
  paths: Readonly<Record<string, string>>,
): modelId is string {
  if (typeof modelId !== 'string' || modelId === '') return false;
  return entries.some((e) => e.id === modelId) || Object.hasOwn(progress, modelId) || Object.hasOwn(paths, modelId);
}

/** The progress shown for a key: none once the entry of that id is downloaded, else the stored percent. */
export function shownProgress(key: string, entries: readonly LocalLlmEntry[], progress: Readonly<Record<string, number>>): number | null {
  if (entries.some((e) => e.id === key && e.downloaded)) return null;
  return Object.hasOwn(progress, key) ? progress[key] : null;
}
