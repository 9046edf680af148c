import type { BackendErrorCode } from '../../../lib/ipc';
import { describe, expect, it, vi } from 'vitest';
import { createDebounceQueue } from '../../../stores/debounce';
import type { ExternalModel, ModelEntry } from '../../../stores/models.svelte';
import {
  RESCAN_DELAY_MS,
  candidateSubtitle,
  createStorageWrites,
  folderValue,
  freeBytesOf,
  freeSpaceText,
  installedSubtitle,
  legacyRootsOf,
  problemLine,
  rowStatus,
  sourceBadge,
} from './storage';

const MB = 1_048_576;
const t = (key: string, params?: Record<string, unknown>) => (params ? `${key}${JSON.stringify(params)}` : key);
const english: Record<string, string> = {
  'models.external_engine_whisper': 'Whisper',
  'models.external_engine_parakeet': 'Parakeet',
  'models.external_engine_gigaam': 'GigaAM',
};
const words = (key: string, params?: Record<string, unknown>) => english[key] ?? t(key, params);

describe('free disk space', () => {
  it('shows whole megabytes below 1024 MB and gigabytes with one decimal from there', () => {
    const cases: [number, string][] = [
      [0, '0 MB'],
      [852_072_448, '813 MB'], // 812.6 MB
      [1023.4 * MB, '1023 MB'],
      [1024 * MB, '1.0 GB'],
      [5 * 1024 * MB, '5.0 GB'],
    ];
    for (const [bytes, shown] of cases) expect(freeSpaceText(bytes), String(bytes)).toBe(shown);
  });

  it('reads the free bytes only when the answer has a usable number', () => {
    const cases: [unknown, number | null][] = [
      [{ free_bytes: 42 }, 42],
      [{ free_bytes: null, path: '/m' }, null],
      [{ free_bytes: -1 }, null],
      [{ free_bytes: '42' }, null],
      [null, null],
    ];
    for (const [answer, bytes] of cases) expect(freeBytesOf(answer), JSON.stringify(answer)).toBe(bytes);
  });

  it('keeps the older folders that have a path', () => {
    expect(legacyRootsOf({ roots: [{ path: '/old/models', total: 3 }, { total: 2 }, { path: '', total: 1 }, { path: '/x' }] })).toEqual([
      { path: '/old/models', total: 3 },
      { path: '/x', total: 0 },
    ]);
    expect(legacyRootsOf({ roots: 'nope' })).toEqual([]);
  });
});

describe('installed-models rows', () => {
  it('writes a candidate line with the decimal size and the engine of its service', () => {
    const candidate = (service: string | undefined, total_size_bytes: number | undefined): ExternalModel => ({
      engine: 'e',
      model_id: 'm',
      service,
      total_size_bytes,
    });
    const cases: [ExternalModel, string][] = [
      [candidate('gigaam', 225_002_010), '225 MB · GigaAM'],
      [candidate('parakeet', 1_500_000_000), '1.5 GB · Parakeet'],
      [candidate('whisper-cpp', 0), '0 B · Whisper'],
      [candidate('whisper-cpp', 999), '999 B · Whisper'],
      [candidate(undefined, undefined), 'Whisper'],
    ];
    for (const [c, line] of cases) expect(candidateSubtitle(c, words), line).toBe(line);
  });

  it('joins an installed row\'s size and service, each only when present', () => {
    const cases: [Partial<ModelEntry>, string][] = [
      [{ size: '74 MB', service: 'whisper-cpp' }, '74 MB · whisper-cpp'],
      [{ service: 'whisper-cpp' }, 'whisper-cpp'],
      [{ size: '74 MB' }, '74 MB'],
      [{ size: 74 }, ''],
    ];
    for (const [row, line] of cases) expect(installedSubtitle({ id: 'x', ...row }), JSON.stringify(row)).toBe(line);
  });

  it('takes the first matching status: activating, then loaded, then installed', () => {
    const cases: [Partial<ModelEntry>, string | null, string][] = [
      [{ is_loaded: true, is_installed: true }, 'tiny', 'activating'],
      [{ is_loaded: true, is_installed: true }, 'base', 'loaded'],
      [{ is_loaded: true, is_installed: true }, null, 'loaded'],
      [{ is_installed: true }, null, 'installed'],
      [{ is_installed: false }, null, 'none'],
    ];
    for (const [row, activating, status] of cases) expect(rowStatus({ id: 'tiny', ...row }, activating), `${JSON.stringify(row)} ${activating}`).toBe(status);
  });

  it('badges only the known sources', () => {
    expect(sourceBadge('hf_cache')).toEqual({ key: 'settings.model.source_hf_cache', color: 'purple' });
    expect(sourceBadge('api')?.color).toBe('green');
    expect(sourceBadge('unknown')).toBeNull();
    expect(sourceBadge(undefined)).toBeNull();
  });
});

describe('download problems', () => {
  const now = Date.UTC(2026, 5, 15, 12);
  const line = (error: string, ago: number, code?: BackendErrorCode) =>
    problemLine({ modelId: 'small', service: 'whisper-cpp', error, ...(code ? { code } : {}), timestamp: now - ago }, t, now);

  it('words the error and tells the age at the edges of each unit', () => {
    const s = 1000;
    const cases: [number, string][] = [
      [59 * s, 'history.time_just_now'],
      [60 * s, 'history.time_minutes_ago{"n":1}'],
      [59 * 60 * s, 'history.time_minutes_ago{"n":59}'],
      [23 * 3600 * s, 'history.time_hours_ago{"n":23}'],
      [24 * 3600 * s, 'history.time_yesterday'],
      [29 * 86_400 * s, 'history.time_days_ago{"n":29}'],
      [30 * 86_400 * s, new Date(now - 30 * 86_400 * s).toLocaleDateString()],
    ];
    for (const [ago, age] of cases) expect(line('network unreachable', ago, 'network'), String(ago)).toBe(`dialogs.model_download.err_network · ${age}`);
  });

  it('picks the wording by the failure\'s code, not its text', () => {
    expect(line('Insufficient disk space', 0, 'storage')).toMatch(/^dialogs\.model_download\.err_disk · /);
    expect(line('Download HTTP 404 for a.bin', 0, 'service')).toMatch(/^dialogs\.model_download\.err_http · /);
    expect(line('checksum mismatch', 0, 'internal')).toMatch(/^dialogs\.model_download\.err_generic · /);
    expect(line('Insufficient disk space', 0)).toMatch(/^dialogs\.model_download\.err_generic · /);
  });
});

describe('storage writes', () => {
  function harness(refuse: (key: string, value: unknown) => string | null = () => null) {
    vi.useFakeTimers();
    const queue = createDebounceQueue();
    const sent: [string, unknown][] = [];
    const outcomes: [string, unknown][] = [];
    let rescans = 0;
    const writes = createStorageWrites({
      setSetting: async (key, value) => {
        sent.push([key, value]);
        const reason = refuse(key, value);
        if (reason !== null) throw new Error(reason);
      },
      rescan: async () => {
        rescans += 1;
      },
      debounce: queue.debounce,
      written: (key, error) => outcomes.push([key, error === null ? null : (error as Error).message]),
    });
    return { writes, sent, outcomes, rescans: () => rescans };
  }

  it('writes a typed path once, whole, and rescans once, after the typing pauses', async () => {
    const h = harness();
    const path = '/home/user/models/for/brimvale';
    expect(path).toHaveLength(30);
    for (let i = 1; i <= path.length; i += 1) {
      h.writes.typed('local_models_path', path.slice(0, i));
      await vi.advanceTimersByTimeAsync(RESCAN_DELAY_MS - 100);
    }
    expect(h.sent).toEqual([]);
    expect(h.rescans()).toBe(0);
    await vi.advanceTimersByTimeAsync(99);
    expect(h.sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.sent).toEqual([['local_models_path', path]]);
    expect(h.rescans()).toBe(1);
    vi.useRealTimers();
  });

  it('writes each field typed during one pause once, then rescans once', async () => {
    const h = harness();
    h.writes.typed('local_models_path', '/home/u/a');
    h.writes.typed('shared_models_path', folderValue('shared_models_path', '/srv/shared'));
    h.writes.typed('local_models_path', '/home/u/ab');
    h.writes.typed('shared_models_path', folderValue('shared_models_path', '   '));
    await vi.advanceTimersByTimeAsync(RESCAN_DELAY_MS);
    expect(h.sent).toEqual([
      ['local_models_path', '/home/u/ab'],
      ['shared_models_path', null],
    ]);
    expect(h.rescans()).toBe(1);
    vi.useRealTimers();
  });

  it('writes a choice and rescans at once, dropping the typed value of that field', async () => {
    const h = harness();
    h.writes.typed('custom_model_path', '/home/u/half');
    await h.writes.chosen('custom_model_path', '');
    expect(h.sent).toEqual([['custom_model_path', '']]);
    expect(h.rescans()).toBe(1);
    await vi.advanceTimersByTimeAsync(RESCAN_DELAY_MS);
    expect(h.sent).toEqual([['custom_model_path', '']]);
    vi.useRealTimers();
  });

  it('reports a refused folder with its reason and clears it on the next taken write', async () => {
    const h = harness((key, value) => (value === '/usr' ? `Invalid value for '${key}': '/usr' is a system folder` : null));
    h.writes.typed('local_models_path', '/usr');
    await vi.advanceTimersByTimeAsync(RESCAN_DELAY_MS);
    h.writes.typed('local_models_path', '/home/u/m');
    await vi.advanceTimersByTimeAsync(RESCAN_DELAY_MS);
    expect(h.outcomes).toEqual([
      ['local_models_path', "Invalid value for 'local_models_path': '/usr' is a system folder"],
      ['local_models_path', null],
    ]);
    expect(h.rescans()).toBe(2);
    vi.useRealTimers();
  });

  it('writes null for a blank shared folder and the text for the others', () => {
    expect(folderValue('shared_models_path', '')).toBeNull();
    expect(folderValue('shared_models_path', ' \t')).toBeNull();
    expect(folderValue('shared_models_path', '/srv/m')).toBe('/srv/m');
    expect(folderValue('custom_model_path', '')).toBe('');
  });
});
