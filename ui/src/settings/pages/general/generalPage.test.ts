import { describe, expect, it } from 'vitest';
import {
  autoCloseSeconds,
  insertMethodDescriptionKey,
  readinessHeadingKey,
  rollbackUrl,
  updateStatus,
  type UpdateView,
} from './generalPage';

const t = (key: string, params?: Record<string, unknown>) => (params ? `${key}(${JSON.stringify(params)})` : key);
const errorText = (error: unknown) => `wording(${error instanceof Error ? `${error.name}:${error.message}` : String(error)})`;
const formatTime = (ms: number) => `time(${ms})`;
const idle: UpdateView = { available: null, isPortable: false, checking: false, installing: false, installProgress: null, lastError: null, lastCheckedAt: null };

describe('General page rules', () => {
  it('words the update status row by state', () => {
    const offer = { version: '0.2.0' };
    const cases: [string, UpdateView, boolean, string, string, string][] = [
      ['available, portable', { ...idle, available: offer }, true, 'updater.portableUpdateAvailable({"version":"0.2.0"})', 'updater.statusHintPortable', 'portable'],
      ['available, installable', { ...idle, available: offer }, false, 'updater.update_available({"version":"0.2.0"})', 'updater.statusHint', 'install'],
      ['installing with progress', { ...idle, available: offer, installing: true, installProgress: { percent: 5 } }, false, 'updater.update_available({"version":"0.2.0"})', 'updater.statusHint', 'none'],
      ['checking', { ...idle, checking: true, lastCheckedAt: 7 }, false, 'updater.check', 'updater.last_checked time(7)', 'checking'],
      ['error', { ...idle, lastError: 'dns failure', lastCheckedAt: 7 }, false, 'updater.check', 'wording(dns failure)', 'check'],
      ['available with an error', { ...idle, available: offer, lastError: 'boom' }, true, 'updater.portableUpdateAvailable({"version":"0.2.0"})', 'wording(boom)', 'portable'],
      // The failure behind the text, with its code, is what gets worded.
      ['a coded error', { ...idle, lastError: 'dns failure', lastFailure: new TypeError('dns failure') }, false, 'updater.check', 'wording(TypeError:dns failure)', 'check'],
      ['checked', { ...idle, lastCheckedAt: 1700000000000 }, false, 'updater.up_to_date', 'updater.last_checked time(1700000000000)', 'check'],
      ['never checked', idle, false, 'updater.check', '', 'check'],
    ];
    for (const [name, store, portable, label, description, button] of cases) {
      expect(updateStatus(store, portable, t, errorText, formatTime), name).toEqual({ label, description, button });
    }
  });

  it('heads the readiness panel by whether recording is possible', () => {
    const cases: [boolean, boolean, boolean, string][] = [
      [true, true, true, 'settings.readiness.ready'],
      [false, true, true, 'settings.readiness.not_ready'],
      [true, false, true, 'settings.readiness.not_ready'],
      [true, true, false, 'settings.readiness.not_ready'],
    ];
    for (const [modelReady, micReady, hotkeyReady, key] of cases) {
      const canRecord = modelReady && micReady && hotkeyReady;
      expect(readinessHeadingKey({ modelReady, micReady, hotkeyReady, canRecord })).toBe(key);
    }
  });

  it('builds a rollback address only for a semantic version', () => {
    expect(rollbackUrl('0.1.0', 'https://example.test/')).toBe('https://example.test/releases/tag/v0.1.0');
    expect(rollbackUrl('1.2.3-beta.1', 'https://example.test')).toBe('https://example.test/releases/tag/v1.2.3-beta.1');
    for (const bad of ['', '1.2', 'v1.2.3', '1.2.3/../../evil', '1.2.3?x=1', '1.2.3 ']) expect(rollbackUrl(bad, 'https://example.test'), bad).toBeNull();
  });


  it('reads insertion method descriptions and auto-close times with their fallbacks', () => {
    expect(insertMethodDescriptionKey('clipboard')).toBe('settings.general.clipboard_paste_desc');
    expect(insertMethodDescriptionKey('weird')).toBe('settings.general.keyboard_simulation_desc');
    const cases: [unknown, number][] = [[30, 30], ['10', 10], ['soon', 0], [null, 0], [undefined, 0], [Number.NaN, 0]];
    for (const [stored, seconds] of cases) expect(autoCloseSeconds(stored), String(stored)).toBe(seconds);
  });
});
