import { describe, expect, it } from 'vitest';
import { activityHeights, activityLabel, computePeaks, durationText, modelRows, ringFill, savedSeconds } from './historyStats';

const units: Record<string, string> = { 'history.stats_time_s': 's', 'history.stats_time_m': 'm', 'history.stats_time_h': 'h' };
const t = (key: string, params?: Record<string, unknown>) => units[key] ?? (params ? `${key} ${JSON.stringify(params)}` : key);

describe('statistics figures', () => {
  it.each([
    [-5, '0s'],
    [0, '0s'],
    [Number.NaN, '0s'],
    [59.4, '59s'],
    [59.6, '1m'],
    [61, '1m'],
    [3599, '1h'],
    [3660, '1h 1m'],
    [7199, '2h'],
  ])('%d seconds read %s', (seconds, text) => {
    expect(durationText(seconds, t)).toBe(text);
  });

  it('saves typing time only above 100 words', () => {
    expect(durationText(savedSeconds(4000), t)).toBe('1h 40m');
    expect(savedSeconds(100)).toBeNull();
  });

  it.each([
    [3, 6, 0.5],
    [6, 6, 1],
    [8, 6, 1],
    [0, 6, 0],
    [0, 0, 0],
    [2, null, 1],
  ])('today %d against a record of %s fills %d', (today, record, fill) => {
    expect(ringFill(today, record)).toBe(fill);
  });

  it('draws the activity bars relative to the largest day, at least 10 % when not empty', () => {
    expect(activityHeights([0, 1, 4, 0, 2, 0, 8])).toEqual([0, 12.5, 50, 0, 25, 0, 100]);
    expect(activityHeights([1, 40])).toEqual([10, 100]);
    expect(activityHeights([0, 0])).toEqual([0, 0]);
  });

  it('labels a day by its short weekday, or by the date when it cannot be read', () => {
    expect(activityLabel('2026-12-18', 'en')).toBe('Fr');
    expect(activityLabel('2026-12-18', 'ru')).toBe('пт');
    expect(activityLabel('bad-date-17', 'en')).toBe('17');
  });
});

describe('model rows', () => {
  const models = (counts: number[]) => counts.map((count, i) => ({ model_id: `m${i + 1}`, count }));
  it.each([
    [[5], []],
    [[3, 1], ['m1 3 75%', 'm2 1 25%']],
    [[6, 5, 4, 3, 2, 1], ['m1 6 29%', 'm2 5 24%', 'm3 4 19%', 'm4 3 14%', 'm5 2 10%', 'm6 1 5%']],
    [[10, 9, 8, 7, 6, 5, 4], ['m1 10 20%', 'm2 9 18%', 'm3 8 16%', 'm4 7 14%', 'm5 6 12%', 'history.stats_others {"n":2} 9 18%']],
    [[0, 0], ['m1 0 0%', 'm2 0 0%']],
    [[999, 1], ['m1 999 100%', 'm2 1 <1%']],
  ])('%j gives %j', (counts, rows) => {
    expect(modelRows(models(counts), t).map((r) => `${r.label} ${r.count} ${r.share}`)).toEqual(rows);
  });

  it('keeps a bar at least 3 px wide', () => {
    expect(modelRows(models([999, 1]), t)[1].width).toBe('max(0.1%, 3px)');
  });
});

describe('waveform peaks', () => {
  const RATE = 48_000;
  const tone = (amplitude: number, n = RATE) => Float32Array.from({ length: n }, (_, i) => amplitude * Math.sin((2 * Math.PI * 1000 * i) / RATE));
  const square = (amplitude: number, n = RATE) => Float32Array.from({ length: n }, (_, i) => (i % 48 < 24 ? amplitude : -amplitude));

  it('fills every bin for a loud tone and none for silence', () => {
    const loud = computePeaks(tone(0.5), 300);
    expect(loud).toHaveLength(300);
    expect(loud.every((p) => p === 1)).toBe(true);
    expect(computePeaks(new Float32Array(RATE), 0).every((p) => p === 0)).toBe(true);
  });

  it('maps -31 dB to half a bar and cuts below -50 dB', () => {
    expect(computePeaks(square(0.0282), 256)[10]).toBeCloseTo(0.5, 2);
    expect(computePeaks(square(10 ** (-49 / 20)), 256)[10]).toBeCloseTo(1 / 38, 3);
    expect(computePeaks(square(10 ** (-51 / 20)), 256)[10]).toBe(0);
  });

  it('takes at least 256 bins, 512 without a width, and leaves bins without samples at 0', () => {
    expect(computePeaks(tone(0.5), 100)).toHaveLength(256);
    expect(computePeaks(tone(0.5), 0)).toHaveLength(512);
    const few = computePeaks(square(0.5, 10), 256);
    expect(few.filter((p) => p > 0)).toHaveLength(10);
    expect(few.filter((p) => p === 0)).toHaveLength(246);
  });
});
