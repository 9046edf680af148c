import { describe, expect, it, vi } from 'vitest';
import type { AudioDevice } from '../../stores/dictation.svelte';
import {
  calibrationLine,
  clampVolume,
  conditionalRows,
  createMicTest,
  parseDeviceValue,
  readRecording,
  selectionAfterRefresh,
  sliderValue,
  type MicTestDeps,
} from './audio';

it.each([
  ['excellent', { calibrated: true, noise_floor_db: -52, speech_ceiling_db: -30 }, { floor: -52, ceiling: -30, quality: 'excellent' }],
  ['exactly 15 dB is excellent', { calibrated: true, noise_floor_db: -45, speech_ceiling_db: -30 }, { floor: -45, ceiling: -30, quality: 'excellent' }],
  ['exactly 8 dB is acceptable', { calibrated: true, noise_floor_db: -40, speech_ceiling_db: -32 }, { floor: -40, ceiling: -32, quality: 'good' }],
  ['poor', { calibrated: true, noise_floor_db: -40, speech_ceiling_db: -35 }, { floor: -40, ceiling: -35, quality: 'poor' }],
  ['rounded to whole decibels, quality from the exact values', { calibrated: true, noise_floor_db: -47.6, speech_ceiling_db: -32.7 }, { floor: -48, ceiling: -33, quality: 'good' }],
  ['missing numbers count as 0', { calibrated: true, noise_floor_db: null, speech_ceiling_db: -20 }, { floor: 0, ceiling: -20, quality: 'poor' }],
  ['a missing ceiling is 0', { calibrated: true, noise_floor_db: -60 }, { floor: -60, ceiling: 0, quality: 'excellent' }],
  ['not calibrated', { calibrated: false, noise_floor_db: -52, speech_ceiling_db: -30 }, null],
  ['no record', null, null],
])('calibration line: %s', (_name, calibration, line) => {
  expect(calibrationLine(calibration)).toEqual(line);
});

describe('selectionAfterRefresh', () => {
  const list: AudioDevice[] = [
    { index: 3, name: 'USB', is_input: true, is_default: false } as AudioDevice,
    { index: 5, name: 'Built-in', is_input: true, is_default: true } as AudioDevice,
  ];
  it.each([
    ['a listed selection stands', list, 3, null],
    ['a vanished selection becomes the default', list, 9, { index: 5 }],
    ['without a default, the first', [list[0]], 9, { index: 3 }],
    ['an empty list clears a selection', [], 9, { index: null }],
    ['nothing selected takes the default', list, null, { index: 5 }],
    ['nothing selected and nothing listed stays so', [], null, null],
  ] as const)('%s', (_name, devices, selected, change) => {
    expect(selectionAfterRefresh(devices, selected)).toEqual(change);
  });
});

it.each([
  ['2', 2],
  ['0', 0],
  ['x', null],
  ['', null],
  ['1.5', null],
])('device value %j', (value, index) => {
  expect(parseDeviceValue(value)).toBe(index);
});

describe('microphone test', () => {
  function harness(start: (name: string | null) => Promise<void> = () => new Promise(() => {})) {
    const handlers = new Map<string, (payload: unknown) => void>();
    const deps: MicTestDeps & { states: unknown[] } = {
      states: [],
      listen: vi.fn((event: string, handler: (payload: unknown) => void) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      }),
      start: vi.fn(start),
      stop: vi.fn(async () => {}),
      friendlyError: (e: unknown) => `friendly:${e instanceof Error ? e.message : JSON.stringify(e)}`,
      logError: vi.fn(),
      logWarn: vi.fn(),
      changed(state) {
        this.states.push(state);
      },
    };
    const test = createMicTest(deps);
    const emit = (event: string, payload: unknown) => handlers.get(event)?.(payload);
    return { test, deps, handlers, emit };
  }

  it('follows the level, and completes with no listener left', () => {
    const h = harness();
    h.test.start('Mic');
    expect(h.deps.start).toHaveBeenCalledWith('Mic');
    expect([...h.handlers.keys()]).toEqual(['bv:mic_test_level', 'bv:mic_test_complete', 'bv:mic_test_error']);
    h.emit('bv:mic_test_level', { level: 0.4 });
    expect(h.test.state).toEqual({ running: true, level: 0.4, error: null });
    h.emit('bv:mic_test_complete', null);
    expect(h.test.state).toEqual({ running: false, level: 0, error: null });
    expect(h.handlers.size).toBe(0);
  });

  it('an error event ends the test with the wording of its whole payload, code and reason included', () => {
    const h = harness();
    h.test.start(null);
    const payload = { error: 'Audio stream closed unexpectedly', code: 'not_found', reason: 'mic_unavailable' };
    h.emit('bv:mic_test_error', payload);
    expect(h.test.state).toEqual({ running: false, level: 0, error: `friendly:${JSON.stringify(payload)}` });
    expect(h.handlers.size).toBe(0);
  });

  it('a failed start shows the error, logs it and removes the listeners', async () => {
    const h = harness(() => Promise.reject(new Error('no device')));
    h.test.start('Mic');
    await Promise.resolve();
    await Promise.resolve();
    expect(h.test.state).toEqual({ running: false, level: 0, error: 'friendly:no device' });
    expect(h.deps.logError).toHaveBeenCalledWith('Preview failed', expect.any(Error));
    expect(h.handlers.size).toBe(0);
  });

  it('stop before the back end answers leaves no listener, and a late failure of that run changes nothing', async () => {
    let fail: (e: Error) => void = () => {};
    const h = harness(() => new Promise((_resolve, reject) => (fail = reject)));
    h.test.start('Mic');
    h.test.stop();
    expect(h.deps.stop).toHaveBeenCalledTimes(1);
    expect(h.handlers.size).toBe(0);
    fail(new Error('stopped'));
    await Promise.resolve();
    await Promise.resolve();
    expect(h.test.state).toEqual({ running: false, level: 0, error: null });
    expect(h.deps.logError).not.toHaveBeenCalled();
  });

  it('a stop while the listeners are being put in place removes them and sends nothing', () => {
    const h = harness();
    const listen = h.deps.listen;
    let test: ReturnType<typeof createMicTest> | null = null;
    const test2 = createMicTest({
      ...h.deps,
      listen: (event, handler) => {
        const release = listen(event, handler);
        if (event === 'bv:mic_test_complete') test?.stop();
        return release;
      },
    });
    test = test2;
    test2.start('Mic');
    expect(h.deps.start).not.toHaveBeenCalled();
    expect(test2.listening).toBe(0);
    expect([...h.handlers.keys()]).toEqual([]);
  });

  it('a failed stop command is only a warning; leaving the page stops a running test', async () => {
    const h = harness();
    h.deps.stop = vi.fn(() => Promise.reject(new Error('gone')));
    const test = createMicTest(h.deps);
    test.start('Mic');
    test.stop();
    await Promise.resolve();
    await Promise.resolve();
    expect(h.deps.logWarn).toHaveBeenCalledWith('Stop preview command failed (non-fatal)', expect.any(Error));
    test.start('Mic');
    test.dispose();
    expect(h.deps.stop).toHaveBeenCalledTimes(2);
    expect(h.handlers.size).toBe(0);
    test.dispose();
    expect(h.deps.stop).toHaveBeenCalledTimes(2);
  });
});

describe('recording options', () => {
  it('fills missing keys from the table', () => {
    expect(readRecording({})).toMatchObject({
      vadEnabled: true,
      vadThreshold: 0.24,
      vadPaddingMs: 500,
      vadMode: 'trim',
      vadMinSpeechMs: 100,
      sampleRate: 0,
      extraBufferMs: 0,
      feedbackVolume: 100,
      outputDevice: '',
      pauseMedia: true,
      saveRecordings: true,
      retentionDays: 1,
    });
    expect(readRecording({ extra_recording_buffer_ms: 200, vad_threshold: 'x' })).toMatchObject({ extraBufferMs: 200, vadThreshold: 0.24 });
  });

  const off = { audio_feedback_start_enabled: false, audio_feedback_stop_enabled: false, audio_feedback_error_enabled: false };
  it.each([
    ['VAD off hides its details', { vad_enabled: false, vad_mode: 'pad' }, { vadDetails: false, silenceDuration: false }],
    ['trim mode', { vad_mode: 'trim' }, { vadDetails: true, silenceDuration: false }],
    ['pad mode shows the silence duration', { vad_mode: 'pad' }, { vadDetails: true, silenceDuration: true }],
    ['continuous mode', { vad_mode: 'continuous' }, { vadDetails: true, silenceDuration: false }],
    ['no sound on hides the sound options', off, { soundOptions: false }],
    ['the failure sound alone shows them', { ...off, audio_feedback_error_enabled: true }, { soundOptions: true }],
    ['warm-up off hides its duration', { mic_warmup_on_record_start: false }, { warmupDuration: false }],
    ['warm-up on shows it', { mic_warmup_on_record_start: true }, { warmupDuration: true }],
    ['save recordings off hides the retention', { save_recordings: false }, { retention: false }],
    ['saved recordings show it', {}, { retention: true }],
  ])('%s', (_name, settings, rows) => {
    expect(conditionalRows(readRecording(settings))).toMatchObject(rows);
  });

  it.each([
    ['the threshold stays a decimal', sliderValue('decimal', '0.5'), 0.5],
    ['the threshold keeps two places', sliderValue('decimal', '0.35000000000000003'), 0.35],
    ['milliseconds are whole', sliderValue('whole', '250'), 250],
    ['the volume is clamped above', clampVolume(140), 100],
    ['and below', clampVolume(-5), 0],
    ['and whole', clampVolume(42.6), 43],
  ])('%s', (_name, got, want) => {
    expect(got).toBe(want);
  });
});
