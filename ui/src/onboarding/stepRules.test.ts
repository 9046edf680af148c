import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { hotkeyLabel } from '../windows/bar/barDerived';
import { DOWNLOAD_LIMIT_MS, setUpModel, type ModelSetupDeps } from './modelSetup';
import { captureOutcome, microphoneLabel, microphoneStatus, orderMicrophones, selectionOf, tryItTransition, type TryItEvent, type TryItState } from './stepRules';

const texts = { default: 'Default', notWorking: 'not working', silent: 'silent', virtual: 'virtual' };

describe('microphone list', () => {
  it('orders by signal, then working, then the rest, real before virtual, and labels each', () => {
    const devices = [
      { index: 3, name: 'Loopback Monitor', is_default: false },
      { index: 2, name: 'Mic C', is_default: false },
      { index: 1, name: 'Mic B', is_default: false },
      { index: 0, name: 'Mic A', is_default: true },
    ];
    const probes = { 0: { working: true, hasSignal: true }, 1: { working: true, hasSignal: false }, 2: { working: false, hasSignal: false } };
    expect(orderMicrophones(devices, probes).map((d) => microphoneLabel(d, probes, texts))).toEqual([
      'Mic A (Default)',
      'Mic B (silent)',
      'Mic C (not working)',
      'Loopback Monitor (virtual)',
    ]);
    expect(orderMicrophones(devices, {}).map((d) => d.index)).toEqual([3, 2, 1, 0]);
  });

  it('says what the preview heard, else what the probe found, else that an only device was chosen', () => {
    const cases: [boolean, { working: boolean; hasSignal: boolean } | undefined, number, string | null][] = [
      [true, { working: false, hasSignal: false }, 2, 'working'],
      [false, { working: false, hasSignal: false }, 2, 'not_working'],
      [false, { working: true, hasSignal: false }, 2, 'silent'],
      [false, { working: true, hasSignal: true }, 2, 'working'],
      [false, undefined, 1, 'auto_selected'],
      [false, undefined, 2, null],
    ];
    for (const [heard, probe, count, status] of cases) expect(microphoneStatus(heard, probe, count), JSON.stringify([heard, probe, count])).toBe(status);
  });
});

describe('hotkey choice', () => {
  it('selects the preset a stored combination names, else a custom one', () => {
    const cases: [unknown, string][] = [
      [['ctrl', 'alt'], 'ctrl_alt'],
      [['Ctrl', 'Shift'], 'ctrl_shift'],
      [['capslock'], 'caps_lock'],
      [['caps_lock'], 'caps_lock'],
      [[], 'ctrl_alt'],
      [undefined, 'ctrl_alt'],
      [['alt', 'v'], 'custom "Alt + V" registered as alt+v'],
    ];
    for (const [stored, wanted] of cases) {
      const s = selectionOf(stored);
      const got = s.kind === 'preset' ? s.preset.id : `custom "${hotkeyLabel(s.keys)}" registered as ${s.registration}`;
      expect(got, JSON.stringify(stored)).toBe(wanted);
    }
    expect(selectionOf(['capslock']).kind === 'preset' && selectionOf(['capslock'])).toMatchObject({ preset: { keys: ['capslock'], registration: 'CapsLock' } });
  });

  it('reads a capture: cancelled or empty falls back, no modifier is refused, else saved lower-cased', () => {
    expect(captureOutcome({ keys: [], hotkey: '', cancelled: true })).toEqual({ kind: 'fallback' });
    expect(captureOutcome({ keys: ['V'], hotkey: 'V', cancelled: false })).toEqual({ kind: 'needs_modifier' });
    expect(captureOutcome({ keys: ['Alt', 'V'], hotkey: 'Alt+V', cancelled: false })).toEqual({ kind: 'save', keys: ['alt', 'v'], hotkey: 'Alt+V' });
    expect(captureOutcome({ keys: ['CapsLock', 'X'], cancelled: false })).toEqual({ kind: 'save', keys: ['capslock', 'x'], hotkey: 'CapsLock+X' });
  });
});

describe('Try it states', () => {
  it('answers every event in every state', () => {
    const events: Record<string, TryItEvent> = {
      start: { type: 'hotkey_start', modelReady: true },
      startUnready: { type: 'hotkey_start', modelReady: false },
      stop: { type: 'hotkey_stop' },
      text: { type: 'completed', text: '  Hello world. ', cancelled: false },
      blank: { type: 'completed', text: '  ', cancelled: false },
      cancelled: { type: 'completed', text: 'x', cancelled: true },
      error: { type: 'transcription_error', error: 'boom' },
      timeout: { type: 'timeout' },
    };
    const table: Record<TryItState, Record<string, string | null>> = {
      loading_model: { start: null, startUnready: null, stop: null, text: null, blank: null, cancelled: null, error: null, timeout: null },
      idle: { start: 'recording', startUnready: null, stop: null, text: null, blank: null, cancelled: null, error: null, timeout: null },
      recording: { start: null, startUnready: null, stop: 'processing', text: null, blank: null, cancelled: null, error: null, timeout: null },
      processing: { start: null, startUnready: null, stop: null, text: 'success Hello world.', blank: 'error onboarding.tryit_error', cancelled: 'idle', error: 'error boom', timeout: 'error onboarding.tryit_processing_timeout' },
      success: { start: 'recording', startUnready: null, stop: null, text: null, blank: null, cancelled: null, error: null, timeout: null },
      error: { start: 'recording', startUnready: null, stop: null, text: null, blank: null, cancelled: null, error: null, timeout: null },
    };
    for (const [state, row] of Object.entries(table) as [TryItState, Record<string, string | null>][]) {
      for (const [name, wanted] of Object.entries(row)) {
        const next = tryItTransition(state, events[name]);
        const got = next === null ? null : [next.state, next.text ?? next.error].filter(Boolean).join(' ');
        expect(got, `${state} + ${name}`).toBe(wanted);
      }
    }
  });
});

describe('model setup', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function fakeModels(initial: { installed: boolean; loaded?: boolean; downloadMs?: number }) {
    const calls: string[] = [];
    let installed = initial.installed;
    let downloading = false;
    let current: string | null = initial.loaded ? 'base' : null;
    const deps: ModelSetupDeps = {
      selectModelForService: async (id, service) => void calls.push(`select ${id} ${service}`),
      refreshModels: async () => void calls.push('refresh'),
      downloadModel: async (id) => {
        calls.push(`download ${id}`);
        downloading = true;
        if (initial.downloadMs !== undefined) {
          setTimeout(() => {
            downloading = false;
            installed = true;
          }, initial.downloadMs);
        }
      },
      isInstalled: () => installed,
      isDownloading: () => downloading,
      currentModel: () => current,
      loadModel: async (id) => {
        calls.push(`load ${id}`);
        current = id;
      },
      wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
      now: () => Date.now(),
    };
    return { deps, calls };
  }
  const model = { id: 'base', service: 'whisper-cpp' };

  it('is ready at once when the model is installed and loaded', async () => {
    const { deps, calls } = fakeModels({ installed: true, loaded: true });
    const phases: string[] = [];
    await expect(setUpModel(deps, model, (p) => phases.push(p), () => false)).resolves.toBe(true);
    expect(calls).toEqual(['select base whisper-cpp', 'refresh']);
    expect(phases).toEqual(['checking']);
  });

  it('downloads a missing model, waits for it and loads it', async () => {
    const { deps, calls } = fakeModels({ installed: false, downloadMs: 1200 });
    const phases: string[] = [];
    const done = setUpModel(deps, model, (p) => phases.push(p), () => false);
    await vi.advanceTimersByTimeAsync(2000);
    await expect(done).resolves.toBe(true);
    expect(calls).toEqual(['select base whisper-cpp', 'refresh', 'download base', 'refresh', 'load base']);
    expect(phases).toEqual(['checking', 'downloading', 'downloading', 'loading']);
  });

  it('gives up on a download after half an hour, and returns quietly within 500 ms when cancelled', async () => {
    const slow = fakeModels({ installed: false });
    const timedOut = setUpModel(slow.deps, model, () => {}, () => false);
    const failed = expect(timedOut).rejects.toThrow('Model download timed out: base');
    await vi.advanceTimersByTimeAsync(DOWNLOAD_LIMIT_MS + 500);
    await failed;

    const left = fakeModels({ installed: false });
    let gone = false;
    const cancelled = setUpModel(left.deps, model, () => {}, () => gone);
    await vi.advanceTimersByTimeAsync(1000);
    gone = true;
    await vi.advanceTimersByTimeAsync(500);
    await expect(cancelled).resolves.toBe(false);
    expect(left.calls).not.toContain('load base');
  });

  it('fails when the model is still missing after the download', async () => {
    const { deps } = fakeModels({ installed: false });
    deps.downloadModel = async () => {
      throw new Error('offline');
    };
    await expect(setUpModel(deps, model, () => {}, () => false)).rejects.toThrow('Selected model is not installed yet');
  });
});
