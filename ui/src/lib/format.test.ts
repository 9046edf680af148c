import { describe, expect, it } from 'vitest';
import {
  DASH,
  formatBytes,
  localCount,
  localSize,
  formatCount,
  formatDate,
  formatDuration,
  formatEta,
  formatMegabytes,
  formatMs,
  formatPercent,
  formatRelativeTime,
  formatRtf,
  formatSeconds,
  formatSpeed,
} from './format';

describe('formatters', () => {
  it('write numbers by their tables', () => {
    const cases: [string, string, string][] = [
      ['formatBytes(1500000)', formatBytes(1500000), '1.5 MB'],
      ['formatBytes(2e9)', formatBytes(2e9), '2 GB'],
      ['formatBytes(0)', formatBytes(0), '0 B'],
      ['formatBytes(999)', formatBytes(999), '999 B'],
      ['formatBytes(1e21)', formatBytes(1e21), '1000 EB'],
      ['formatBytes(-1)', formatBytes(-1), DASH],
      ['formatBytes(NaN, "?")', formatBytes(NaN, '?'), '?'],
      ['formatBytes(null)', formatBytes(null), DASH],
      ['formatCount(1234567)', formatCount(1234567), '1.2M'],
      ['formatCount(3400)', formatCount(3400), '3.4K'],
      ['formatCount(999)', formatCount(999), '999'],
      ['formatCount(Infinity)', formatCount(Infinity), '0'],
      ['formatEta(90)', formatEta(90), '1m 30s'],
      ['formatEta(44.2)', formatEta(44.2), '45s'],
      ['formatEta(7500)', formatEta(7500), '2h 5m'],
      ['formatEta(0)', formatEta(0), DASH],
      ['formatEta(null, "soon")', formatEta(null, 'soon'), 'soon'],
      ['formatSpeed(0.5)', formatSpeed(0.5), '512 KB/s'],
      ['formatSpeed(12.34)', formatSpeed(12.34), '12.3 MB/s'],
      ['formatSpeed(-2)', formatSpeed(-2), DASH],
      ['formatMs(850)', formatMs(850), '850 ms'],
      ['formatMs(1250)', formatMs(1250), '1.25 s'],
      ['formatMs(undefined)', formatMs(undefined), DASH],
      ['formatRtf(0.35)', formatRtf(0.35), '0.35\u00d7 rt'],
      ['formatRtf(2.04)', formatRtf(2.04), '2.0\u00d7 rt'],
      ['formatRtf(null)', formatRtf(null), DASH],
      ['formatPercent(0.125)', formatPercent(0.125), '12.5%'],
      ['formatPercent(null)', formatPercent(null), DASH],
      ['formatDuration(850)', formatDuration(850), '850ms'],
      ['formatDuration(12500)', formatDuration(12500), '12.5s'],
      ['formatDuration(125000)', formatDuration(125000), '2m 5s'],
      ['formatSeconds(44.6)', formatSeconds(44.6), '45s'],
      ['formatSeconds(4, "с")', formatSeconds(4, 'с'), '4с'],
      ['formatSeconds(125, "с")', formatSeconds(125, 'с'), '2:05'],
      ['formatSeconds(125)', formatSeconds(125), '2:05'],
      ['formatMegabytes(1536)', formatMegabytes(1536), '1.5 GB'],
      ['formatMegabytes(512)', formatMegabytes(512), '512 MB'],
    ];
    for (const [call, got, want] of cases) expect(got, call).toBe(want);
  });

  it('write sizes and counts in the units of the interface language', () => {
    const cases: [string, string, string][] = [
      [localSize('3.1 GB', 'ru'), '3,1 ГБ', 'decimal comma and Russian unit'],
      [localSize('~75 MB', 'ru'), '~75 МБ', 'approximate'],
      [localSize('512 KB', 'ru'), '512 КБ', 'kilobytes'],
      [localSize('3.1 GB', 'en'), '3.1 GB', 'English unchanged'],
      [localSize('Unknown', 'ru'), 'Unknown', 'no unit'],
      [localCount(200_000, 'ru'), '200 тыс.', 'thousands'],
      [localCount(1_540_000, 'ru'), '1,5 млн', 'millions'],
      [localCount(200_000, 'en'), '200.0K', 'English thousands'],
      [localCount(999, 'ru'), '999', 'small'],
    ];
    for (const [got, want, what] of cases) expect(got, what).toBe(want);
  });

  it('write dates by language and keep what they cannot read', () => {
    // The back end's UTC time of noon on that day where the test runs: the
    // date shown is the local one, which a fixed UTC noon is not everywhere.
    const noon = new Date(2026, 2, 5, 12).toISOString();
    expect(formatDate(noon, 'en')).toBe('Mar 5, 2026');
    expect(formatDate(noon, 'ru')).toMatch(/^5 мар\.? 2026/);
    expect(formatDate('', 'en')).toBe('');
    expect(formatDate('not a date', 'en')).toBe('not a date');
  });

  it('write times relative to now through the dictionary', () => {
    const now = Date.parse('2026-03-05T12:00:00Z');
    const translate = (key: string, params?: Record<string, unknown>) => `${key}${params ? JSON.stringify(params) : ''}`;
    const ago = (ms: number) => formatRelativeTime(now - ms, translate, DASH, now);
    expect(ago(30_000)).toBe('history.time_just_now');
    expect(ago(5 * 60_000)).toBe('history.time_minutes_ago{"n":5}');
    expect(ago(23 * 3_600_000)).toBe('history.time_hours_ago{"n":23}');
    expect(ago(36 * 3_600_000)).toBe('history.time_yesterday');
    expect(ago(3 * 86_400_000)).toBe('history.time_days_ago{"n":3}');
    expect(ago(40 * 86_400_000)).toBe(new Date(now - 40 * 86_400_000).toLocaleDateString());
    expect(formatRelativeTime(new Date(now - 90_000).toISOString(), translate, DASH, now)).toBe('history.time_minutes_ago{"n":1}');
    expect(formatRelativeTime(0, translate, 'never', now)).toBe('never');
    expect(formatRelativeTime('yesterday-ish', translate, DASH, now)).toBe(DASH);
  });
});
