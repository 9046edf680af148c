// Pure rules of the History page's statistics block and of the audio
// player's waveform: durations, the "today" ring, the activity bars, the
// per-model rows and the peaks of a recording.

import type { Translate } from '../../lib/format';

const MINUTE_S = 60;
/** Typing speed the "Saved ~" tile compares dictation with (words per minute). */
export const TYPING_WPM = 40;
/** "Saved ~" shows only above this many words. */
export const SAVED_MIN_WORDS = 100;
/** "By model" shows at most this many rows; more fold the rest into "Others". */
export const MODEL_ROWS_MAX = 6;
/** A bar with any count is at least this tall (percent of the track). */
export const ACTIVITY_MIN_PERCENT = 10;
/** A model's bar is at least this wide (CSS pixels). */
export const MODEL_BAR_MIN_PX = 3;

export interface StatsRecord {
  today_count?: number;
  today_duration?: number;
  today_words?: number;
  month_count?: number;
  month_duration?: number;
  total_count?: number;
  total_duration?: number;
  total_words?: number;
  avg_duration?: number;
  top_model?: string | null;
  record_day?: { date: string; count: number } | null;
  model_breakdown?: { model_id: string; count: number }[];
  streak_days?: number;
}

export interface ActivityDay {
  date: string;
  count: number;
}

const finite = (n: unknown): number => (typeof n === 'number' && Number.isFinite(n) ? n : 0);

/**
 * Seconds as "{s}s", "{m}m" or "{h}h {m}m". The value is rounded to the unit
 * before it is split, so 3599 s reads "1h", never "60m".
 */
export function durationText(seconds: unknown, t: Translate): string {
  const value = Math.max(0, finite(seconds));
  const s = t('history.stats_time_s');
  const m = t('history.stats_time_m');
  const h = t('history.stats_time_h');
  const wholeSeconds = Math.round(value);
  if (wholeSeconds < MINUTE_S) return `${wholeSeconds}${s}`;
  const minutes = Math.round(value / MINUTE_S);
  if (minutes < MINUTE_S) return `${minutes}${m}`;
  const hours = Math.floor(minutes / MINUTE_S);
  const rest = minutes % MINUTE_S;
  return rest > 0 ? `${hours}${h} ${rest}${m}` : `${hours}${h}`;
}

/** The time typing would have taken at 40 words a minute, in seconds; null up to 100 words. */
export function savedSeconds(words: unknown): number | null {
  const total = finite(words);
  return total > SAVED_MIN_WORDS ? (total * MINUTE_S) / TYPING_WPM : null;
}

/** How full the "today" ring is: today against the record day (or itself), 0..1. */
export function ringFill(todayCount: unknown, recordCount: unknown): number {
  const today = Math.max(0, finite(todayCount));
  return Math.min(today / Math.max(finite(recordCount), today, 1), 1);
}

/** Each day's bar height in percent of the track: relative to the largest day, at least 10 when above 0. */
export function activityHeights(counts: readonly number[]): number[] {
  const largest = Math.max(1, ...counts.map(finite));
  return counts.map((count) => {
    const c = finite(count);
    return Math.max((c / largest) * 100, c > 0 ? ACTIVITY_MIN_PERCENT : 0);
  });
}

/** The first two letters of the day's short weekday name; the date's last two characters when it cannot be read. */
export function activityLabel(date: string, language: string): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  const day = match ? new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3])) : null;
  if (!day || Number.isNaN(day.getTime())) return date.slice(-2);
  try {
    return day.toLocaleDateString(language === 'ru' ? 'ru-RU' : 'en-US', { weekday: 'short' }).slice(0, 2);
  } catch {
    return date.slice(-2);
  }
}

export interface ModelRow {
  label: string;
  count: number;
  share: string;
  /** The bar's CSS width. */
  width: string;
  others: boolean;
}

function shareText(count: number, total: number): string {
  if (total <= 0) return '0%';
  const percent = (count / total) * 100;
  if (percent < 1) return '<1%';
  return `${Math.round(percent)}%`;
}

/** The "By model" rows: none for one model or fewer; above six, the first five and "Others (n)". */
export function modelRows(breakdown: unknown, t: Translate): ModelRow[] {
  const rows = Array.isArray(breakdown)
    ? breakdown.filter((r): r is { model_id: string; count: number } => r !== null && typeof r === 'object').map((r) => ({ id: String(r.model_id ?? ''), count: finite(r.count) }))
    : [];
  if (rows.length <= 1) return [];
  const total = rows.reduce((sum, r) => sum + r.count, 0);
  const row = (label: string, count: number, others: boolean): ModelRow => {
    const percent = total > 0 ? (count / total) * 100 : 0;
    return { label, count, share: shareText(count, total), width: `max(${percent}%, ${MODEL_BAR_MIN_PX}px)`, others };
  };
  if (rows.length <= MODEL_ROWS_MAX) return rows.map((r) => row(r.id, r.count, false));
  const shown = rows.slice(0, MODEL_ROWS_MAX - 1);
  const folded = rows.slice(MODEL_ROWS_MAX - 1);
  return [
    ...shown.map((r) => row(r.id, r.count, false)),
    row(
      t('history.stats_others', { n: folded.length }),
      folded.reduce((sum, r) => sum + r.count, 0),
      true,
    ),
  ];
}

/** The waveform's bins: at least 256, the player's width in pixels, or 512 when it has none. */
export const MIN_PEAK_BINS = 256;
export const NO_WIDTH_BINS = 512;
/** The quietest level drawn (dBFS) and the span up to a full bar: -12 dB and louder fill it. */
const FLOOR_DB = -50;
const RANGE_DB = 38;

/** The loudness of each bin of the first channel, 0..1, on a decibel scale. */
export function computePeaks(samples: ArrayLike<number>, widthPx: number): number[] {
  const width = Math.round(finite(widthPx));
  const bins = Math.max(MIN_PEAK_BINS, width > 0 ? width : NO_WIDTH_BINS);
  const n = samples.length;
  const peaks = new Array<number>(bins);
  for (let i = 0; i < bins; i++) {
    const start = Math.floor((i * n) / bins);
    const end = Math.min(n, Math.floor(((i + 1) * n) / bins));
    let sum = 0;
    for (let j = start; j < end; j++) sum += samples[j] * samples[j];
    const rms = Math.sqrt(sum / Math.max(1, end - start));
    if (!(rms > 0)) {
      peaks[i] = 0;
      continue;
    }
    const db = 20 * Math.log10(rms);
    peaks[i] = db < FLOOR_DB ? 0 : Math.min(1, Math.max(0, (db - FLOOR_DB) / RANGE_DB));
  }
  return peaks;
}
