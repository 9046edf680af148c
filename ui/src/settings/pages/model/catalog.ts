// The speech-model catalogue the model dialogs show: the built-in rows, the
// lookup of their speed, accuracy and "new" mark, how ids match (hub
// repositories of the same model), the recommended row per engine for the
// GPU memory, the wording of download errors, the rows a dialog shows after
// its filters, and the detail panel's estimates and hub-file choice.

import { localCount } from '../../../lib/format';
import { modelAdvice } from '../../../lib/modelAdvice';

export type CatalogService = 'whisper-cpp' | 'parakeet' | 'gigaam';
export const CATALOG_SERVICES: readonly CatalogService[] = ['whisper-cpp', 'parakeet', 'gigaam'];

export interface CatalogRow {
  model_id: string;
  name: string;
  size_str?: string;
  size_bytes?: number;
  language?: string;
  format_type?: string;
  description?: string;
  /** A dictionary key of the description (built-in rows whose text is translated). */
  descriptionKey?: string;
  downloads?: number;
  likes?: number;
  author?: string;
  license_name?: string;
  tags?: string[];
  last_modified?: string;
  bestForKey?: string;
  speed?: number;
  accuracy?: number;
  isNew?: boolean;
  service?: string;
}

// Publishers: the owner of the hub repository each row downloads from.
const WHISPER_AUTHOR = 'ggerganov';
const ONNX_AUTHOR = 'istupakov';
const ONNX_COMMUNITY_AUTHOR = 'onnx-community';

const whisperRow = (
  model_id: string,
  name: string,
  size_str: string,
  size_bytes: number,
  bestFor: string,
  speed: number,
  accuracy: number,
  downloads: number,
  likes: number,
  tags: string[],
): CatalogRow => ({
  model_id,
  name,
  size_str,
  size_bytes,
  language: 'Multi',
  format_type: 'GGML',
  bestForKey: `dialogs.model_download.bestfor.${bestFor}`,
  license_name: 'MIT',
  speed,
  accuracy,
  isNew: false,
  service: 'whisper-cpp',
  downloads,
  likes,
  last_modified: '2024-06-01',
  tags,
  author: WHISPER_AUTHOR,
  descriptionKey: `dialogs.model_download.whisper.${model_id.replaceAll('-', '_')}_desc`,
});

const onnxRow = (row: Omit<CatalogRow, 'format_type'> & { service: CatalogService }): CatalogRow => ({ format_type: 'ONNX', ...row });

const PARAKEET_MULTI_TAGS = ['nemo', 'asr', 'multilingual', 'parakeet', '25 languages'];
const GIGAAM_E2E_TAGS = ['gigaam', 'asr', 'russian', 'onnx', 'e2e', 'ctc', 'punctuation'];

/** The fourteen built-in rows: six Whisper GGML, four Parakeet and four GigaAM ONNX models. */
export const CATALOG_ROWS: readonly CatalogRow[] = [
  whisperRow('tiny', 'Tiny', '75 MB', 75_000_000, 'fast_notes', 5, 2, 200_000, 500, ['whisper', 'ggml', 'fast', 'cpu']),
  whisperRow('base', 'Base', '142 MB', 142_000_000, 'fast_notes', 4, 3, 150_000, 400, ['whisper', 'ggml', 'fast']),
  whisperRow('small', 'Small', '466 MB', 466_000_000, 'balanced', 3, 4, 180_000, 600, ['whisper', 'ggml', 'balanced']),
  whisperRow('medium', 'Medium', '1.5 GB', 1_500_000_000, 'quality', 2, 4, 120_000, 450, ['whisper', 'ggml', 'quality']),
  whisperRow('large-v3', 'Large V3', '3.1 GB', 3_100_000_000, 'max_quality', 1, 5, 250_000, 1000, ['whisper', 'ggml', 'best-quality']),
  whisperRow('large-v3-turbo', 'Large V3 Turbo', '1.6 GB', 1_600_000_000, 'multilingual', 4, 5, 100_000, 800, ['whisper', 'ggml', 'turbo', 'fast']),
  onnxRow({
    model_id: 'parakeet-large', name: 'Parakeet TDT 0.6B v3 (Multilingual)', size_str: '2.4 GB', size_bytes: 2_411_055_000, language: 'Multi',
    bestForKey: 'dialogs.model_download.bestfor.multilingual', license_name: 'Apache 2.0', speed: 3, accuracy: 5, isNew: true, service: 'parakeet',
    downloads: 50_000, likes: 500, last_modified: '2024-12-01', tags: PARAKEET_MULTI_TAGS, author: ONNX_AUTHOR,
    descriptionKey: 'dialogs.model_download.parakeet.large_desc',
  }),
  onnxRow({
    model_id: 'parakeet-large-int8', name: 'Parakeet TDT 0.6B v3 INT8 (Multilingual)', size_str: '639 MB', size_bytes: 639_055_000, language: 'Multi',
    bestForKey: 'dialogs.model_download.bestfor.multilingual', license_name: 'Apache 2.0', speed: 4, accuracy: 4, isNew: true, service: 'parakeet',
    downloads: 40_000, likes: 400, last_modified: '2024-12-01', tags: [...PARAKEET_MULTI_TAGS, 'int8'], author: ONNX_AUTHOR,
    descriptionKey: 'dialogs.model_download.parakeet.large_int8_desc',
  }),
  onnxRow({
    model_id: 'parakeet-medium', name: 'Parakeet TDT 0.6B v2 (English)', size_str: '2.4 GB', size_bytes: 2_393_015_000, language: 'EN',
    bestForKey: 'dialogs.model_download.bestfor.english', license_name: 'Apache 2.0', speed: 3, accuracy: 4, isNew: false, service: 'parakeet',
    downloads: 30_000, likes: 300, last_modified: '2024-10-15', tags: ['nemo', 'asr', 'english', 'parakeet', 'accurate'], author: ONNX_AUTHOR,
    descriptionKey: 'dialogs.model_download.parakeet.medium_desc',
  }),
  onnxRow({
    model_id: 'parakeet-small', name: 'Parakeet CTC 0.6B (Fast)', size_str: '2.3 GB', size_bytes: 2_344_505_000, language: 'EN',
    bestForKey: 'dialogs.model_download.bestfor.english', license_name: 'Apache 2.0', speed: 5, accuracy: 3, isNew: false, service: 'parakeet',
    downloads: 20_000, likes: 200, last_modified: '2024-09-20', tags: ['nemo', 'asr', 'english', 'parakeet', 'fast'], author: ONNX_COMMUNITY_AUTHOR,
    descriptionKey: 'dialogs.model_download.parakeet.small_desc',
  }),
  onnxRow({
    model_id: 'gigaam-v3-int8', name: 'GigaAM v3 E2E CTC INT8 (Russian)', size_str: '225 MB', size_bytes: 225_002_010, language: 'RU',
    bestForKey: 'dialogs.model_download.bestfor.russian_punct', license_name: 'MIT', speed: 5, accuracy: 4, isNew: true, service: 'gigaam',
    downloads: 1390, likes: 11, last_modified: '2025-02-18', tags: GIGAAM_E2E_TAGS, author: ONNX_AUTHOR,
    descriptionKey: 'dialogs.model_download.gigaam.v3_e2e_int8_desc',
  }),
  onnxRow({
    model_id: 'gigaam-v3-e2e-ctc', name: 'GigaAM v3 E2E CTC FP32 (Russian)', size_str: '886 MB', size_bytes: 886_002_010, language: 'RU',
    bestForKey: 'dialogs.model_download.bestfor.russian_punct', license_name: 'MIT', speed: 3, accuracy: 5, isNew: true, service: 'gigaam',
    downloads: 1390, likes: 11, last_modified: '2025-02-18', tags: [...GIGAAM_E2E_TAGS, 'fp32'], author: ONNX_AUTHOR,
    descriptionKey: 'dialogs.model_download.gigaam.v3_e2e_fp32_desc',
  }),
  onnxRow({
    model_id: 'gigaam-v3-ctc-int8', name: 'GigaAM v3 CTC INT8 (Russian)', size_str: '225 MB', size_bytes: 225_000_198, language: 'RU',
    bestForKey: 'dialogs.model_download.bestfor.russian_fast', license_name: 'MIT', speed: 5, accuracy: 3, isNew: true, service: 'gigaam',
    downloads: 1390, likes: 11, last_modified: '2025-02-18', tags: ['gigaam', 'asr', 'russian', 'onnx', 'ctc', 'fast'], author: ONNX_AUTHOR,
    descriptionKey: 'dialogs.model_download.gigaam.v3_ctc_int8_desc',
  }),
  onnxRow({
    model_id: 'gigaam-v3-ctc', name: 'GigaAM v3 CTC FP32 (Russian)', size_str: '885 MB', size_bytes: 885_000_198, language: 'RU',
    bestForKey: 'dialogs.model_download.bestfor.russian_fast', license_name: 'MIT', speed: 3, accuracy: 4, isNew: true, service: 'gigaam',
    downloads: 1390, likes: 11, last_modified: '2025-02-18', tags: ['gigaam', 'asr', 'russian', 'onnx', 'ctc', 'fp32'], author: ONNX_AUTHOR,
    descriptionKey: 'dialogs.model_download.gigaam.v3_ctc_fp32_desc',
  }),
];

/** The built-in rows of one engine, or all fourteen (each with its service). */
export const rowsOf = (engine: CatalogService | 'all'): CatalogRow[] =>
  CATALOG_ROWS.filter((r) => engine === 'all' || r.service === engine).map((r) => ({ ...r }));

export interface CatalogTraits {
  speed: number;
  accuracy: number;
  isNew: boolean;
}

let traits: Map<string, CatalogTraits> | null = null;

/** Speed, accuracy and the "new" mark of a built-in id (built once on first use). */
export function catalogTraitsOf(id: string): CatalogTraits | null {
  traits ??= new Map(CATALOG_ROWS.map((r) => [r.model_id, { speed: r.speed ?? 0, accuracy: r.accuracy ?? 0, isNew: r.isNew === true }]));
  return traits.get(id) ?? null;
}

// Hub repositories whose models are catalogue models under another id.
const FASTER_WHISPER = 'systran/faster-whisper-';
const FASTER_DISTIL_WHISPER = 'systran/faster-distil-whisper-';

/** The ids `id` also goes by. */
export function modelAliases(id: string): string[] {
  const aliases = [id];
  const lower = id.toLowerCase();
  if (lower.startsWith(FASTER_WHISPER)) aliases.push(id.slice(FASTER_WHISPER.length));
  if (lower.startsWith(FASTER_DISTIL_WHISPER)) {
    const rest = id.slice(FASTER_DISTIL_WHISPER.length);
    aliases.push(`distil-${rest}`, rest);
  }
  const parts = id.split('/');
  if (parts.length === 2) aliases.push(parts[1]);
  return [...new Set(aliases)];
}

/** Whether two ids name the same model: either is among the other's aliases. */
export const idsMatch = (a: string, b: string): boolean => modelAliases(a).includes(b) || modelAliases(b).includes(a);

/** Whether `id` or one of its aliases is in `installed`. */
export const installedByAlias = (id: string, installed: ReadonlySet<string>): boolean => modelAliases(id).some((alias) => installed.has(alias));

/** The recommended row of an engine for this much GPU memory (MB). */
export function recommendedIdFor(engine: string, vramMb: number): string {
  return modelAdvice(engine, vramMb);
}

export type LangFilter = 'all' | 'ru' | 'en' | 'multi';
export type SizeFilter = 'all' | 'small' | 'medium' | 'large';
export type SortBy = 'downloads' | 'size_asc' | 'size_desc' | 'updated';

const SMALL_MAX_BYTES = 500_000_000;
const MEDIUM_MAX_BYTES = 2_000_000_000;

export interface ShownRowsInput {
  rows: readonly CatalogRow[];
  lang: LangFilter;
  size: SizeFilter;
  sort: SortBy;
  installedOnly: boolean;
  favoritesOnly: boolean;
  isInstalled(row: CatalogRow): boolean;
  favorites: readonly string[];
}

function languageMatches(row: CatalogRow, lang: LangFilter): boolean {
  if (lang === 'all') return true;
  const l = (row.language ?? '').toLowerCase();
  if (lang === 'ru') return l.includes('ru') || l.includes('russian');
  if (lang === 'en') return l.includes('en') || l.includes('english');
  return l.includes('multi');
}

function sizeMatches(row: CatalogRow, size: SizeFilter): boolean {
  const bytes = Number(row.size_bytes) || 0;
  if (size === 'small') return bytes <= SMALL_MAX_BYTES;
  if (size === 'medium') return bytes <= MEDIUM_MAX_BYTES;
  if (size === 'large') return bytes > MEDIUM_MAX_BYTES;
  return true;
}

const SORTS: Record<SortBy, (a: CatalogRow, b: CatalogRow) => number> = {
  downloads: (a, b) => (Number(b.downloads) || 0) - (Number(a.downloads) || 0),
  size_asc: (a, b) => (Number(a.size_bytes) || 0) - (Number(b.size_bytes) || 0),
  size_desc: (a, b) => (Number(b.size_bytes) || 0) - (Number(a.size_bytes) || 0),
  updated: (a, b) => {
    const x = a.last_modified ?? '';
    const y = b.last_modified ?? '';
    return x < y ? 1 : x > y ? -1 : 0;
  },
};

/** The rows a dialog lists: filters, the sort on a copy, installed and favourites only, then favourites first. */
export function shownRows(input: ShownRowsInput): CatalogRow[] {
  const favorites = new Set(input.favorites);
  let rows = input.rows.filter((r) => languageMatches(r, input.lang) && sizeMatches(r, input.size));
  rows = [...rows].sort(SORTS[input.sort]);
  if (input.installedOnly) rows = rows.filter((r) => input.isInstalled(r));
  if (input.favoritesOnly) rows = rows.filter((r) => favorites.has(r.model_id));
  if (rows.some((r) => favorites.has(r.model_id))) {
    rows = [...rows.filter((r) => favorites.has(r.model_id)), ...rows.filter((r) => !favorites.has(r.model_id))];
  }
  return rows;
}

/** "Needs ~n GB VRAM": n for this size, or null without a size. */
export function vramEstimateGb(sizeBytes: number | null | undefined): number | null {
  const bytes = Number(sizeBytes) || 0;
  if (bytes <= 0) return null;
  const doubled = Math.round((bytes / 1e9) * 1.3 * 2);
  return Math.max(0.5, doubled / 2);
}

export interface QuantFile {
  file: string;
  quant?: string;
  size_bytes?: number;
  size_str?: string;
}

const PREFERRED_QUANT = 'Q4_K_M';
const BUDGET_SHARE = 0.8;

/** The hub file recommended for this much GPU memory (MB), or null without files. */
export function recommendedQuantFile(files: readonly QuantFile[], vramMb: number): QuantFile | null {
  if (files.length === 0) return null;
  const preferred = files.find((f) => (f.quant ?? '').toUpperCase() === PREFERRED_QUANT) ?? null;
  if (!(vramMb > 0)) return preferred ?? files[0];
  const budget = vramMb * 1_000_000 * BUDGET_SHARE;
  const fits = (f: QuantFile) => (Number(f.size_bytes) || 0) > 0 && (Number(f.size_bytes) || 0) <= budget;
  if (preferred && fits(preferred)) return preferred;
  const fitting = files.filter(fits);
  return fitting.length > 0 ? fitting[fitting.length - 1] : files[0];
}

/** The dictionary key of the GPU advice for this much GPU memory (MB), or null without any. */
export function gpuAdviceKey(vramMb: number): string | null {
  if (!(vramMb > 0)) return null;
  if (vramMb < 2000) return 'dialogs.model_detail.gpu_rec_low';
  if (vramMb < 4000) return 'dialogs.model_detail.gpu_rec_medium';
  if (vramMb < 8000) return 'dialogs.model_detail.gpu_rec_high';
  return 'dialogs.model_detail.gpu_rec_max';
}

/** Counts in compact form: millions with one decimal and M, thousands with K, else the number (Russian: "тыс.", "млн"). */
export function compactCount(n: number, language = 'en'): string {
  return localCount(n, language);
}

/** Stars out of five: "★" n times, then "☆". */
export const stars = (n: number): string => '★'.repeat(n) + '☆'.repeat(5 - n);

/** The fixed Whisper comparison of the detail panel: name, size, speed, quality. */
export const COMPARISON: readonly [string, string, number, number][] = [
  ['Tiny', '~75 MB', 5, 2],
  ['Base', '~140 MB', 4, 3],
  ['Small', '~460 MB', 3, 4],
  ['Medium', '~1.5 GB', 2, 4],
  ['Large V3 Turbo', '~1.6 GB', 4, 5],
  ['Large V3', '~3.1 GB', 1, 5],
];

const HUB_SITE = 'https://huggingface.co';
// Owner and name of a hub repository: letters, digits, ".", "_", "-"; neither "." nor "..".
const HUB_PART = /^[A-Za-z0-9._-]+$/;

/** The hub page of repository "owner/name", or null for anything else. */
export function hubPageUrl(id: string): string | null {
  const parts = id.split('/');
  if (parts.length !== 2) return null;
  if (!parts.every((p) => HUB_PART.test(p) && p !== '.' && p !== '..')) return null;
  return `${HUB_SITE}/${parts.map(encodeURIComponent).join('/')}`;
}
