// The Audio page's logic without its view: the calibration line, the
// microphone list and its selection after a refresh, and the microphone test
// with its event listeners.

import type { DeviceCalibration, ListenFn } from '../../lib/api';
import type { AudioDevice } from '../../stores/dictation.svelte';
import type { AppEvent } from '../../lib/contract';
import { eventPayload } from '../../lib/contract';

/** How long one microphone test may stream. */
export const MIC_TEST_DURATION_MS = 30_000;
/** Separation (speech ceiling minus noise floor) of an excellent calibration. */
export const EXCELLENT_SEPARATION_DB = 15;
/** Separation of an acceptable calibration. */
export const ACCEPTABLE_SEPARATION_DB = 8;

export const MIC_TEST_EVENTS = {
  level: 'bv:mic_test_level',
  complete: 'bv:mic_test_complete',
  error: 'bv:mic_test_error',
} as const;

export type CalibrationQuality = 'excellent' | 'good' | 'poor';

export interface CalibrationLine {
  floor: number;
  ceiling: number;
  quality: CalibrationQuality;
}

/** The whole-decibel numbers and quality of a calibrated device; null when not calibrated. */
export function calibrationLine(calibration: DeviceCalibration | null): CalibrationLine | null {
  if (!calibration?.calibrated) return null;
  const floor = Math.round(finite(calibration.noise_floor_db));
  const ceiling = Math.round(finite(calibration.speech_ceiling_db));
  const separation = finite(calibration.speech_ceiling_db) - finite(calibration.noise_floor_db);
  const quality = separation >= EXCELLENT_SEPARATION_DB ? 'excellent' : separation >= ACCEPTABLE_SEPARATION_DB ? 'good' : 'poor';
  return { floor, ceiling, quality };
}

function finite(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** The device at `index`, if listed. */
export function deviceAt(devices: readonly AudioDevice[], index: number | null): AudioDevice | undefined {
  return index === null ? undefined : devices.find((d) => d.index === index);
}

/**
 * The selection after a refresh of the list: null when the current one still
 * stands (nothing to do); else the default device, the first, or none.
 */
export function selectionAfterRefresh(devices: readonly AudioDevice[], selected: number | null): { index: number | null } | null {
  const listed = selected !== null && devices.some((d) => d.index === selected);
  if (listed) return null;
  if (selected === null && devices.length === 0) return null;
  const chosen = devices.find((d) => d.is_default) ?? devices[0];
  return { index: chosen ? chosen.index : null };
}

/** A chosen list value as a device index; null for a value that is not a whole number. */
export function parseDeviceValue(value: string): number | null {
  if (!/^-?\d+$/.test(value.trim())) return null;
  return Number.parseInt(value, 10);
}

export interface MicTestDeps {
  listen: ListenFn;
  start(deviceName: string | null): Promise<void>;
  stop(): Promise<void>;
  friendlyError(error: unknown): string;
  logError(message: string, error: unknown): void;
  logWarn(message: string, error: unknown): void;
  /** Called whenever running, level or error change. */
  changed(state: MicTestState): void;
}

export interface MicTestState {
  running: boolean;
  level: number;
  error: string | null;
}

/**
 * The microphone test: listens to the test's events, starts the stream
 * without waiting, and always leaves no listener behind once stopped. A
 * late failure of a test that was stopped meanwhile changes nothing.
 */
export function createMicTest(deps: MicTestDeps) {
  const state: MicTestState = { running: false, level: 0, error: null };
  let releases: (() => void)[] = [];
  let run = 0;

  const publish = () => deps.changed({ ...state });

  function removeListeners(): void {
    const current = releases;
    releases = [];
    for (const release of current) release();
  }

  function end(error: string | null = state.error): void {
    removeListeners();
    state.running = false;
    state.level = 0;
    state.error = error;
    publish();
  }

  function start(deviceName: string | null): void {
    if (state.running) return;
    const mine = ++run;
    state.running = true;
    state.level = 0;
    state.error = null;
    publish();
    const handlers: [AppEvent, (payload: unknown) => void][] = [
      [
        MIC_TEST_EVENTS.level,
        (payload) => {
          if (run !== mine || !state.running) return;
          const level = eventPayload(MIC_TEST_EVENTS.level, payload).level;
          if (typeof level === 'number' && Number.isFinite(level)) {
            state.level = level;
            publish();
          }
        },
      ],
      [MIC_TEST_EVENTS.complete, () => run === mine && end()],
      [
        MIC_TEST_EVENTS.error,
        (payload) => run === mine && end(deps.friendlyError(payload)),
      ],
    ];
    for (const [event, handler] of handlers) {
      const release = deps.listen(event, handler);
      releases.push(release);
      // A stop while the listeners were being put in place wins.
      if (run !== mine || !state.running) {
        removeListeners();
        return;
      }
    }
    deps.start(deviceName).catch((error: unknown) => {
      if (run !== mine) return;
      deps.logError('Preview failed', error);
      end(deps.friendlyError(error));
    });
  }

  /** The Stop button: ends the test here and asks the back end to stop streaming. */
  function stop(): void {
    run++;
    state.running = false;
    state.level = 0;
    publish();
    deps.stop().catch((error: unknown) => deps.logWarn('Stop preview command failed (non-fatal)', error));
    removeListeners();
  }

  /** Leaving the page: stops a running test (failure ignored) and removes the listeners in every case. */
  function dispose(): void {
    if (state.running) {
      run++;
      deps.stop().catch(() => {});
    }
    removeListeners();
    state.running = false;
    state.level = 0;
  }

  function clearError(): void {
    if (state.error === null) return;
    state.error = null;
    publish();
  }

  return {
    start,
    stop,
    dispose,
    clearError,
    get state(): MicTestState {
      return { ...state };
    },
    /** How many event listeners are in place (for checks). */
    get listening(): number {
      return releases.length;
    },
  };
}

/** The voice-activity and recording options of the page, read with their fallbacks. */
export interface RecordingValues {
  vadEnabled: boolean;
  vadThreshold: number;
  vadPaddingMs: number;
  vadMode: string;
  vadMinSpeechMs: number;
  sampleRate: number;
  micWarmup: boolean;
  micWarmupMs: number;
  extraBufferMs: number;
  feedbackStart: boolean;
  feedbackStop: boolean;
  feedbackError: boolean;
  feedbackVolume: number;
  outputDevice: string;
  startSound: string;
  stopSound: string;
  errorSound: string;
  muteDuringRecording: boolean;
  pauseMedia: boolean;
  agc: boolean;
  normalize: boolean;
  silenceRemoval: boolean;
  saveRecordings: boolean;
  retentionDays: number;
}

const num = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
const bool = (value: unknown, fallback: boolean) => (typeof value === 'boolean' ? value : fallback);
const str = (value: unknown, fallback: string) => (typeof value === 'string' ? value : fallback);

export function readRecording(settings: Record<string, unknown> | null): RecordingValues {
  const s = settings ?? {};
  return {
    vadEnabled: bool(s.vad_enabled, true),
    vadThreshold: num(s.vad_threshold, 0.24),
    vadPaddingMs: num(s.vad_padding_ms, 500),
    vadMode: str(s.vad_mode, 'trim'),
    vadMinSpeechMs: num(s.vad_min_speech_duration_ms, 100),
    sampleRate: num(s.sample_rate, 0),
    micWarmup: bool(s.mic_warmup_on_record_start, false),
    micWarmupMs: num(s.mic_warmup_ms, 300),
    extraBufferMs: num(s.extra_recording_buffer_ms, 0),
    feedbackStart: bool(s.audio_feedback_start_enabled, false),
    feedbackStop: bool(s.audio_feedback_stop_enabled, false),
    feedbackError: bool(s.audio_feedback_error_enabled, false),
    feedbackVolume: num(s.audio_feedback_volume, 100),
    outputDevice: str(s.audio_feedback_output_device, ''),
    startSound: str(s.audio_feedback_start_sound, ''),
    stopSound: str(s.audio_feedback_stop_sound, ''),
    errorSound: str(s.audio_feedback_error_sound, ''),
    muteDuringRecording: bool(s.mute_during_recording, false),
    pauseMedia: bool(s.pause_media_on_recording, true),
    agc: bool(s.agc_enabled, false),
    normalize: bool(s.normalize_enabled, false),
    silenceRemoval: bool(s.silence_removal_enabled, false),
    saveRecordings: bool(s.save_recordings, true),
    retentionDays: num(s.recording_retention_days, 1),
  };
}

/** The rows that show only under a condition. */
export interface ConditionalRows {
  vadDetails: boolean;
  silenceDuration: boolean;
  warmupDuration: boolean;
  soundOptions: boolean;
  retention: boolean;
}

export function conditionalRows(v: RecordingValues): ConditionalRows {
  return {
    vadDetails: v.vadEnabled,
    silenceDuration: v.vadEnabled && v.vadMode === 'pad',
    warmupDuration: v.micWarmup,
    soundOptions: v.feedbackStart || v.feedbackStop || v.feedbackError,
    retention: v.saveRecordings,
  };
}

export const SAMPLE_RATES = [0, 16000, 22050, 44100, 48000] as const;
export const RETENTION_DAYS = [
  [0, 'never'],
  [1, 'one_day'],
  [3, 'three_days'],
  [7, 'seven_days'],
  [14, 'fourteen_days'],
  [30, 'thirty_days'],
  [9999, 'forever'],
] as const;
export const VAD_MODES = ['trim', 'pad', 'continuous'] as const;

export const SOUND_BROWSE_TITLE = 'Select WAV sound';
export const SOUND_BROWSE_FILTERS = [{ name: 'WAV Audio', extensions: ['wav'] }];

/** A slider's text as what is stored: the threshold as a decimal (two places), the others whole. */
export function sliderValue(kind: 'decimal' | 'whole', raw: string | number): number {
  const value = typeof raw === 'number' ? raw : Number.parseFloat(raw);
  return kind === 'decimal' ? Math.round(value * 100) / 100 : Math.round(value);
}

/** The released volume, clamped to 0..100. */
export function clampVolume(value: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, Math.round(value)));
}
