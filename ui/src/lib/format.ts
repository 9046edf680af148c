// Sizes, speeds, times and dates as every view writes them.

/** What a value that cannot be shown becomes (an em dash). */
export const DASH = '\u2014';

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB'] as const;
const SI_STEP = 1000;
const BINARY_STEP = 1024;
const MINUTE_S = 60;
const HOUR_S = 3600;
const SECOND_MS = 1000;
const MINUTE_MS = 60_000;
const HOUR_MS = 3_600_000;
const DAY_MS = 86_400_000;
const RELATIVE_DAYS_LIMIT = 30;

const missing = (n: number | null | undefined): n is null | undefined => n === null || n === undefined || !Number.isFinite(n);
/** One decimal at most, a trailing ".0" dropped. */
const oneDecimal = (n: number) => n.toFixed(1).replace(/\.0$/, '');

export function formatBytes(n: number | null | undefined, fallback: string = DASH): string {
  if (missing(n) || n < 0) return fallback;
  if (n === 0) return '0 B';
  let value = n;
  let unit = 0;
  while (value >= SI_STEP && unit < BYTE_UNITS.length - 1) {
    value /= SI_STEP;
    unit += 1;
  }
  return `${oneDecimal(value)} ${BYTE_UNITS[unit]}`;
}

const RUSSIAN_UNITS: Readonly<Record<string, string>> = { B: 'Б', KB: 'КБ', MB: 'МБ', GB: 'ГБ', TB: 'ТБ' };

/**
 * A size written in English units ("3.1 GB", "~75 MB") in the units of the
 * interface's language: Russian writes "3,1 ГБ", "~75 МБ"; other languages
 * keep the text.
 */
export function localSize(text: string, language: string): string {
  if (language !== 'ru') return text;
  return text.replace(/(\d)\.(\d)/g, '$1,$2').replace(/\b(KB|MB|GB|TB|B)\b/g, (unit) => RUSSIAN_UNITS[unit] ?? unit);
}

/** Counts in compact form in the interface's language: "200.0K" / "200 тыс.", "1.5M" / "1,5 млн". */
export function localCount(n: number, language: string): string {
  if (language !== 'ru') return n >= 1_000_000 ? `${(n / 1_000_000).toFixed(1)}M` : n >= 1_000 ? `${(n / 1_000).toFixed(1)}K` : String(n);
  const comma = (value: number) => oneDecimal(value).replace('.', ',');
  if (n >= 1_000_000) return `${comma(n / 1_000_000)} млн`;
  if (n >= 1_000) return `${comma(n / 1_000)} тыс.`;
  return String(n);
}

export function formatCount(n: number | null | undefined): string {
  if (missing(n)) return '0';
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}K`;
  return String(Math.round(n));
}

export function formatDate(text: string, language: string): string {
  if (!text) return '';
  try {
    const date = new Date(text);
    if (Number.isNaN(date.getTime())) return text;
    return date.toLocaleDateString(language === 'ru' ? 'ru-RU' : 'en-US', { year: 'numeric', month: 'short', day: 'numeric' });
  } catch {
    return text;
  }
}

export function formatEta(seconds: number | null | undefined, fallback: string = DASH): string {
  if (missing(seconds) || seconds <= 0) return fallback;
  if (seconds < MINUTE_S) return `${Math.ceil(seconds)}s`;
  if (seconds < HOUR_S) return `${Math.floor(seconds / MINUTE_S)}m ${Math.floor(seconds % MINUTE_S)}s`;
  return `${Math.floor(seconds / HOUR_S)}h ${Math.floor((seconds % HOUR_S) / MINUTE_S)}m`;
}

export function formatSpeed(mbps: number | null | undefined, fallback: string = DASH): string {
  if (missing(mbps) || mbps <= 0) return fallback;
  if (mbps < 1) return `${Math.round(mbps * BINARY_STEP)} KB/s`;
  return `${mbps.toFixed(1)} MB/s`;
}

export function formatMs(ms: number | null | undefined): string {
  if (missing(ms)) return DASH;
  if (ms < SECOND_MS) return `${Math.round(ms)} ms`;
  return `${(ms / SECOND_MS).toFixed(2)} s`;
}

export function formatRtf(x: number | null | undefined): string {
  if (missing(x)) return DASH;
  return `${x < 1 ? x.toFixed(2) : x.toFixed(1)}\u00d7 rt`;
}

export function formatPercent(f: number | null | undefined): string {
  if (missing(f)) return DASH;
  return `${(f * 100).toFixed(1)}%`;
}

export function formatDuration(ms: number): string {
  if (ms < SECOND_MS) return `${Math.round(ms)}ms`;
  if (ms < MINUTE_MS) return `${(ms / SECOND_MS).toFixed(1)}s`;
  return `${Math.floor(ms / MINUTE_MS)}m ${Math.floor((ms % MINUTE_MS) / SECOND_MS)}s`;
}

/** Whole seconds with `unit` (the language's short unit, "с" in Russian) below a minute, else m:ss. */
export function formatSeconds(s: number, unit: string = 's'): string {
  const whole = Math.round(s);
  if (whole < MINUTE_S) return `${whole}${unit}`;
  return `${Math.floor(whole / MINUTE_S)}:${String(whole % MINUTE_S).padStart(2, '0')}`;
}

export type Translate = (key: string, params?: Record<string, unknown>) => string;

/** "just now", minutes, hours, yesterday, days ago, else the local date. */
export function formatRelativeTime(
  time: Date | number | string | null | undefined,
  translate: Translate,
  fallback: string = DASH,
  now: number = Date.now(),
): string {
  if (time === 0 || time === null || time === undefined || time === '') return fallback;
  const date = time instanceof Date ? time : new Date(time);
  const at = date.getTime();
  if (Number.isNaN(at)) return fallback;
  const elapsed = now - at;
  if (elapsed < MINUTE_MS) return translate('history.time_just_now');
  if (elapsed < HOUR_MS) return translate('history.time_minutes_ago', { n: Math.floor(elapsed / MINUTE_MS) });
  if (elapsed < DAY_MS) return translate('history.time_hours_ago', { n: Math.floor(elapsed / HOUR_MS) });
  const days = Math.floor(elapsed / DAY_MS);
  if (days === 1) return translate('history.time_yesterday');
  if (days < RELATIVE_DAYS_LIMIT) return translate('history.time_days_ago', { n: days });
  return date.toLocaleDateString();
}

export function formatMegabytes(mb: number): string {
  if (mb >= BINARY_STEP) return `${(mb / BINARY_STEP).toFixed(1)} GB`;
  return `${Math.round(mb)} MB`;
}
