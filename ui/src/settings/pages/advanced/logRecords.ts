// The pure parts of the live log viewer and the Advanced page: the kept log
// records (colour codes removed, numbered, at most LOG_BUFFER_LIMIT), the
// level filter and names, the clamped number fields, the disk-usage text and
// the small choices the page derives from stored settings.

import { formatMegabytes } from '../../../lib/format';
import { eventPayload } from '../../../lib/contract';

export const LOG_BUFFER_LIMIT = 2000;

export interface LogRecord {
  level: number;
  message: string;
  seq: number;
}

// A control sequence: ESC "[" or CSI, then parameter bytes (0x30-0x3F),
// intermediate bytes (0x20-0x2F) and one final byte (0x40-0x7E); an OSC
// (ESC "]" ... BEL or ESC "\\"); or ESC with one other final character.
const ANSI_SEQUENCE =
  // eslint-disable-next-line no-control-regex
  /(?:\u001b\[|\u009b)[0-?]*[ -/]*[@-~]|\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)|\u001b[@-Z\\-_]/g;

/** The text with every terminal colour / control sequence removed. */
export function stripAnsi(text: string): string {
  return text.replace(ANSI_SEQUENCE, '');
}

/** Appends one record (message cleaned, `seq` given) and drops the oldest beyond `limit`. */
export function appendRecord(records: LogRecord[], level: number, message: string, seq: number, limit = LOG_BUFFER_LIMIT): LogRecord[] {
  records.push({ level, message: stripAnsi(message), seq });
  if (records.length > limit) records.splice(0, records.length - limit);
  return records;
}

/** A `log://log` payload as a level and a message; anything else is null. */
export function readLogPayload(payload: unknown): { level: number; message: string } | null {
  const { level, message } = eventPayload('log://log', payload);
  if (typeof message !== 'string') return null;
  return { level: typeof level === 'number' ? level : Number(level), message };
}

export const LOG_FILTERS = [
  { value: '0', labelKey: 'settings.advanced.logs_level_all' },
  { value: '3', label: 'INFO+' },
  { value: '4', label: 'WARN+' },
  { value: '5', label: 'ERROR' },
] as const;

/** The records the filter lets through: "0" all, else those at least that level. */
export function filterRecords(records: readonly LogRecord[], filter: string): LogRecord[] {
  const min = Number(filter);
  if (!Number.isFinite(min) || min <= 0) return [...records];
  return records.filter((r) => r.level >= min);
}

const LEVEL_NAMES: Readonly<Record<number, string>> = { 1: 'TRACE', 2: 'DEBUG', 3: 'INFO', 4: 'WARN', 5: 'ERROR' };

/** TRACE..ERROR for the levels 1..5; nothing for any other level. */
export function levelName(level: number): string {
  return LEVEL_NAMES[level] ?? '';
}

/** The colour class of a level name: error red, warn amber, debug and trace dimmed, info muted. */
export function levelTone(level: number): 'error' | 'warn' | 'dim' | 'muted' | '' {
  if (level === 5) return 'error';
  if (level === 4) return 'warn';
  if (level === 1 || level === 2) return 'dim';
  if (level === 3) return 'muted';
  return '';
}

/** The number fields of the page: settings key, range and the value when the key is missing. */
export const NUMBER_FIELDS = {
  openai_timeout: { min: 5, max: 600, fallback: 120 },
  yandex_timeout: { min: 5, max: 600, fallback: 60 },
  remote_server_timeout: { min: 1, max: 600, fallback: 120 },
  history_max_entries: { min: 100, max: 50000, fallback: 10000 },
  log_max_size_mb: { min: 1, max: 500, fallback: 50 },
  log_retention_days: { min: 1, max: 365, fallback: 1 },
} as const;

export type NumberField = keyof typeof NUMBER_FIELDS;

/**
 * The entered text as the field's value: a whole number clamped to the
 * field's range. Text that is no number gives the field's current value.
 */
export function clampField(field: NumberField, entered: string | number, current: number): number {
  const { min, max } = NUMBER_FIELDS[field];
  const value = typeof entered === 'number' ? entered : entered.trim() === '' ? NaN : Number(entered);
  if (!Number.isFinite(value)) return current;
  return Math.min(max, Math.max(min, Math.round(value)));
}

/** "Disk usage: <size>" for bytes above 0 (rounded to whole megabytes first), else null. */
export function diskUsageSize(bytes: number | null | undefined): string | null {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return null;
  return formatMegabytes(Math.round(bytes / (1024 * 1024)));
}

export const RETENTION_DAYS = [0, 7, 30, 90, 180, 365] as const;

/**
 * The "Keep history for" values: the six choices, plus the stored number
 * when the History page stored another one (it allows any 0..365).
 */
export function retentionValues(stored: number): number[] {
  const values: number[] = [...RETENTION_DAYS];
  if (Number.isInteger(stored) && stored >= 0 && stored <= 365 && !values.includes(stored)) {
    values.push(stored);
    values.sort((a, b) => a - b);
  }
  return values;
}

/** The chosen retention as a whole number 0..365 (0 when it is not a number). */
export function parseRetention(value: string): number {
  const n = Number.parseInt(value, 10);
  if (!Number.isFinite(n)) return 0;
  return Math.min(365, Math.max(0, n));
}

/** The levels the settings accept; an older stored "WARNING" reads as WARN, anything unknown as INFO. */
export const LOGGING_LEVELS = ['DEBUG', 'INFO', 'WARN', 'ERROR'] as const;

export function loggingLevelOf(stored: unknown): string {
  const value = typeof stored === 'string' ? stored.toUpperCase() : '';
  if (value === 'WARNING') return 'WARN';
  return (LOGGING_LEVELS as readonly string[]).includes(value) ? value : 'INFO';
}

/** The file name of a program path: the text after the last "/" or "\". */
export function programName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

/** The list with `path` appended, or null when it is already listed (or empty). */
export function withProgram(list: readonly string[], path: string): string[] | null {
  if (path === '' || list.includes(path)) return null;
  return [...list, path];
}

/** The export's proposed file name, dated by the UTC day of `now`. */
export function exportFileName(now: Date): string {
  return `brimvale-settings-${now.toISOString().slice(0, 10)}.json`;
}
