// Pure rules of the History page: the retention field, the export file,
// the date separators, the entry text and the replacement form's phrase.

import type { Translate } from '../../lib/format';
import { stripSeparator } from '../../lib/replacementRules';
import type { HistoryEntry } from './historyStore.svelte';

export const RETENTION_SETTING = 'history_retention_days';
export const RETENTION_DEFAULT_DAYS = 30;
export const RETENTION_MAX_DAYS = 365;
export const TEXT_PREVIEW_CHARS = 200;
/** A selection becomes the rule's phrase only when this short (after trimming). */
export const RULE_SELECTION_MAX_CHARS = 60;
export const EXPORT_FORMATS = ['md', 'csv', 'txt', 'json'] as const;
export type ExportFormat = (typeof EXPORT_FORMATS)[number];
export const EXPORT_FILTERS = [
  { name: 'Markdown', extensions: ['md'] },
  { name: 'CSV', extensions: ['csv'] },
  { name: 'Text', extensions: ['txt'] },
  { name: 'JSON', extensions: ['json'] },
];
const TRANSLATE_PREFIX = 'translate:';

/** The retention input as stored: rounded, a non-number 0, within 0..365. */
export function retentionDays(input: unknown): number {
  const value = Math.round(typeof input === 'number' ? input : Number(String(input ?? '').trim() || Number.NaN));
  if (!Number.isFinite(value)) return 0;
  return Math.min(RETENTION_MAX_DAYS, Math.max(0, value));
}

/** The stored setting as shown: 30 when it is not a number. */
export function storedRetention(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? retentionDays(value) : RETENTION_DEFAULT_DAYS;
}

/** The export format from the chosen file's extension, lower-cased; md for any other. */
export function exportFormat(path: string): ExportFormat {
  const name = path.split(/[\\/]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  const extension = dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
  return (EXPORT_FORMATS as readonly string[]).includes(extension) ? (extension as ExportFormat) : 'md';
}

/** "brimvale-history-" with the UTC date of `now` and ".md". */
export const exportFileName = (now: Date): string => `brimvale-history-${now.toISOString().slice(0, 10)}.md`;

const localeOf = (language: string) => (language === 'ru' ? 'ru-RU' : 'en-US');

/** The local calendar day of a time stamp ("" when it is not a time). */
export function dayKey(timestamp: string): string {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return '';
  return `${date.getFullYear()}-${date.getMonth() + 1}-${date.getDate()}`;
}

/** The separator above a day's entries: Today, Yesterday, else day and long month (the year only when not this year). */
export function dayLabel(timestamp: string, now: Date, language: string, t: Translate): string {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return '';
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (dayKey(timestamp) === dayKey(now.toISOString())) return t('history.group_today');
  if (dayKey(timestamp) === dayKey(yesterday.toISOString())) return t('history.time_yesterday');
  const options: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'long' };
  if (date.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  return date.toLocaleDateString(localeOf(language), options);
}

export interface DayGroup {
  /** The local day; the same day may come twice when the list is out of order. */
  key: string;
  label: string;
  entries: HistoryEntry[];
}

/** The list cut at each change of local day, newest first as the entries come. */
export function groupByDay(entries: readonly HistoryEntry[], now: Date, language: string, t: Translate): DayGroup[] {
  const groups: DayGroup[] = [];
  for (const entry of entries) {
    const key = dayKey(entry.timestamp);
    const last = groups.at(-1);
    if (last && last.key === key) last.entries.push(entry);
    else groups.push({ key, label: dayLabel(entry.timestamp, now, language, t), entries: [entry] });
  }
  return groups;
}

/** The first 200 characters and "..." until the whole text is asked for. */
export function previewText(text: string, expanded: boolean): { text: string; long: boolean } {
  const chars = Array.from(text);
  const long = chars.length > TEXT_PREVIEW_CHARS;
  return { text: long && !expanded ? `${chars.slice(0, TEXT_PREVIEW_CHARS).join('')}...` : text, long };
}

/** The rule form's phrase from the current selection: 1 to 60 characters after trimming, arrows removed; else empty. */
export function phraseFromSelection(selection: string | null | undefined): string {
  const trimmed = (selection ?? '').trim();
  if (trimmed.length < 1 || trimmed.length > RULE_SELECTION_MAX_CHARS) return '';
  return stripSeparator(trimmed);
}

export interface LlmModeOption {
  id: string;
  name: string;
}

/** The modes of the `llm_modes` setting that have an id. */
export function llmModes(setting: unknown): LlmModeOption[] {
  if (!Array.isArray(setting)) return [];
  return setting
    .filter((mode): mode is Record<string, unknown> => mode !== null && typeof mode === 'object' && typeof mode.id === 'string' && mode.id !== '')
    .map((mode) => ({ id: mode.id as string, name: typeof mode.name === 'string' && mode.name !== '' ? mode.name : (mode.id as string) }));
}

/** How the text came from the raw text: a translation or a rewrite with a mode (and model). */
export function provenance(entry: HistoryEntry, modes: readonly LlmModeOption[], t: Translate, hasText: (key: string) => boolean): string {
  const mode = entry.llm_mode ?? '';
  if (mode.startsWith(TRANSLATE_PREFIX)) {
    const language = mode.slice(TRANSLATE_PREFIX.length);
    const key = `settings.llm.langs.${language.toLowerCase()}`;
    return t('history.translated_to', { lang: hasText(key) ? t(key) : language });
  }
  const name = modes.find((m) => m.id === mode)?.name ?? mode;
  const model = (entry.llm_model ?? '').trim();
  return model !== '' ? t('history.rewritten_by_model', { mode: name, model }) : t('history.rewritten_by', { mode: name });
}
