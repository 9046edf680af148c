import { afterEach, describe, expect, it, vi } from 'vitest';
import { floatingWindowSize } from './barSize';
import { createDebounceQueue } from './debounce';
import { createSettingsStore } from './settings.svelte';

// A store whose engine commands wait until the test settles them.
function harness(initial: Record<string, unknown> | null = { theme: 'dark', model_size: 'small', service: 'whisper' }) {
  const calls: { name: string; params: unknown; resolve(v: unknown): void; reject(e: unknown): void }[] = [];
  const listeners = new Map<string, (payload: unknown) => void>();
  const applied: string[] = [];
  const warnings: string[] = [];
  const queue = createDebounceQueue();
  const store = createSettingsStore({
    engineCommand: (name, params) => new Promise((resolve, reject) => calls.push({ name, params, resolve, reject })),
    listen: (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
    debounce: queue.debounce,
    cancelDebounce: queue.cancel,
    applyTheme: (theme) => applied.push(`theme ${theme}`),
    applyAccent: (value) => applied.push(`accent ${value}`),
    log: { debug: () => {}, info: () => {} },
    consoleWarn: (message) => warnings.push(message),
  });
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  const load = async () => {
    const loading = store.loadSettings();
    calls.shift()!.resolve(initial);
    await loading;
  };
  return { store, calls, listeners, applied, warnings, queue, settle, load };
}

afterEach(() => vi.useRealTimers());

describe('settings store', () => {
  it('keeps the second write when the first fails after it started', async () => {
    const h = harness();
    await h.load();
    const first = h.store.setSetting('theme', 'light');
    const second = h.store.setSetting('theme', 'cream');
    expect(h.store.currentSettings?.theme).toBe('cream');
    h.calls[0].reject(new Error('disk full'));
    await expect(first).rejects.toThrow('disk full');
    expect(h.store.currentSettings?.theme).toBe('cream');
    h.calls[1].resolve({});
    await second;
    expect(h.store.currentSettings?.theme).toBe('cream');
  });

  it('rolls a failed latest write back to the state before it', async () => {
    const h = harness();
    await h.load();
    const write = h.store.setSetting('theme', 'light');
    expect(h.store.currentSettings?.theme).toBe('light');
    h.calls[0].reject(new Error('Unknown setting key'));
    await expect(write).rejects.toThrow();
    expect(h.store.currentSettings).toEqual({ theme: 'dark', model_size: 'small', service: 'whisper' });
  });

  it('takes the model the back end synced, except for a write of model_size itself', async () => {
    const h = harness();
    await h.load();
    const service = h.store.setSetting('service', 'parakeet');
    h.calls[0].resolve({ synced_model: 'parakeet-large' });
    expect(await service).toBe('parakeet-large');
    expect(h.store.currentSettings?.model_size).toBe('parakeet-large');
    const own = h.store.setSetting('model_size', 'tiny');
    h.calls[1].resolve({ synced_model: 'other' });
    await own;
    expect(h.store.currentSettings?.model_size).toBe('tiny');
    const bulk = h.store.bulkUpdateSettings({ model_size: 'base', language: 'en' });
    expect(h.calls[2]).toMatchObject({ name: 'bulk_update_settings', params: { updates: { model_size: 'base', language: 'en' } } });
    h.calls[2].resolve({ synced_model: 'other' });
    await bulk;
    expect(h.store.currentSettings).toMatchObject({ model_size: 'base', language: 'en' });
  });

  it('leaves an unloaded store empty on writes', async () => {
    const h = harness();
    const write = h.store.setSetting('theme', 'light');
    h.calls[0].resolve({ synced_model: 'x' });
    await write;
    expect(h.store.currentSettings).toBeNull();
  });

  it('drops a pending debounced write of a key that is then written at once, and only that key', async () => {
    vi.useFakeTimers();
    const h = harness();
    await h.load();
    h.store.setSettingDebounced('remote_server_url', '');
    h.store.setSettingDebounced('theme', 'light');
    const now = h.store.setSetting('remote_server_url', 'http://127.0.0.1:9000');
    vi.advanceTimersByTime(1000);
    expect(h.calls.map((c) => c.params)).toEqual([
      { key: 'remote_server_url', value: 'http://127.0.0.1:9000' },
      { key: 'theme', value: 'light' },
    ]);
    for (const call of h.calls.splice(0)) call.resolve(null);
    await now;
    expect(h.store.currentSettings?.remote_server_url).toBe('http://127.0.0.1:9000');

    h.store.setSettingDebounced('theme', 'cream');
    const bulk = h.store.bulkUpdateSettings({ theme: 'system', window_opacity: 70 });
    vi.advanceTimersByTime(1000);
    expect(h.calls.map((c) => c.name)).toEqual(['bulk_update_settings']);
    h.calls.shift()!.resolve(null);
    await bulk;
    expect(h.store.currentSettings?.theme).toBe('system');
  });

  it('sends only the last of several debounced writes, or all pending at once on flush', async () => {
    vi.useFakeTimers();
    const h = harness();
    await h.load();
    const done: boolean[] = [];
    for (const theme of ['light', 'cream', 'system']) h.store.setSettingDebounced('theme', theme, 250, (ok) => done.push(ok));
    expect(h.store.currentSettings?.theme).toBe('system');
    vi.advanceTimersByTime(249);
    expect(h.calls).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(h.calls.map((c) => c.params)).toEqual([{ key: 'theme', value: 'system' }]);
    h.calls.shift()!.resolve(null);
    await h.settle();
    expect(done).toEqual([true]);

    h.store.setSettingDebounced('window_opacity', 80);
    h.store.setSettingDebounced('theme', 'light', 250, (ok) => done.push(ok));
    expect(h.queue.flushPending()).toBe(2);
    expect(h.calls.map((c) => c.params)).toEqual([{ key: 'window_opacity', value: 80 }, { key: 'theme', value: 'light' }]);
    h.calls[1].reject(new Error('refused'));
    await h.settle();
    expect(done).toEqual([true, false]);
    expect(h.warnings).toEqual(['[settings] debounced setSetting failed for theme:']);
    expect(h.store.currentSettings?.theme).toBe('light');
    vi.advanceTimersByTime(1000);
    expect(h.calls).toHaveLength(2);
    expect(h.queue.flushPending()).toBe(0);
  });

  it('keeps the previous copy when a load fails, with the error to show', async () => {
    const h = harness();
    await h.load();
    const again = h.store.loadSettings();
    expect(h.store.settingsLoading).toBe(true);
    h.calls.shift()!.reject(new Error('Failed to parse settings.json: line 1'));
    await expect(again).rejects.toThrow();
    expect(h.store.settingsLoading).toBe(false);
    expect(h.store.settingsError).toBe('Failed to parse settings.json: line 1');
    expect(h.store.currentSettings?.theme).toBe('dark');
  });

  it('follows settings events: reloads on "*", applies theme and accent, merges language only', async () => {
    const h = harness();
    await h.load();
    h.store.registerSettingsListeners();
    h.store.registerSettingsListeners();
    const changed = h.listeners.get('bv:settings_changed')!;
    changed({ key: 'theme', value: 'light' });
    changed({ key: 'accent_color', value: 'abc' });
    changed({ key: 'language', value: 'en' });
    expect(h.applied).toEqual(['theme light', 'accent abc']);
    expect(h.store.currentSettings).toMatchObject({ theme: 'light', accent_color: 'abc', language: 'en' });
    changed({ key: '*' });
    h.listeners.get('settings-changed-externally')!(null);
    changed({ key: 'theme' });
    expect(h.calls.map((c) => c.name)).toEqual(['get_settings', 'get_settings', 'get_settings']);
  });

  it('sizes the bar from floating_bar_size', async () => {
    const cases: [unknown, number, { width: number; height: number }][] = [
      [undefined, 1, { width: 176, height: 106 }],
      ['mini', 0.85, { width: 158, height: 99 }],
      ['large', 1.2, { width: 200, height: 115 }],
      ['huge', 1, { width: 176, height: 106 }],
    ];
    for (const [size, scale, window] of cases) {
      const h = harness(size === undefined ? {} : { floating_bar_size: size });
      await h.load();
      expect(h.store.barScale, String(size)).toBe(scale);
      expect(h.store.floatingSize, String(size)).toEqual(window);
    }
    expect(floatingWindowSize(0.85)).toEqual({ width: 158, height: 99 });
  });
});
