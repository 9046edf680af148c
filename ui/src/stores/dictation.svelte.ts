// The page's dictation state: the microphones and the chosen one, whether a
// recording runs and its level, the transcribing flags and progress, the
// retry offer, the last silence notice and whether the user can dictate at
// all. Recordings started by the hotkey or the tray show like a click's.

import { isAlreadyRecording } from '../lib/errorWording';
import { BACKEND_EVENTS } from '../lib/events';
import type { EngineCommandFn, InvokeFn, ListenFn } from '../lib/api';
import { toAppError } from '../lib/api';

/** Lower-cased name parts that mark a virtual (not physical) input device. */
export const VIRTUAL_DEVICE_MARKERS: readonly string[] = [
  'voicemeeter',
  'vb-audio',
  'virtual',
  'cable',
  'stereo mix',
  'wave link',
  'loopback',
  'mix (',
  'what u hear',
];
/** Services that recognise speech without a local model. */
export const CLOUD_SERVICES: readonly string[] = ['openai', 'yandex', 'remote-server'];
/** The back end's answer when it started the recording itself a moment earlier. */

export type SilenceReason = 'silence' | 'too_short' | 'no_model';

export interface AudioDevice {
  index: number;
  name: string;
  is_input: boolean;
  is_output: boolean;
  is_default: boolean;
}

export interface Readiness {
  modelReady: boolean;
  micReady: boolean;
  hotkeyReady: boolean;
  canRecord: boolean;
}

export function isVirtualDevice(name: string): boolean {
  const lower = name.toLowerCase();
  return VIRTUAL_DEVICE_MARKERS.some((marker) => lower.includes(marker));
}

/** Real devices before virtual ones; in each group the default first, then by name. */
export function sortInputDevices(devices: readonly AudioDevice[], compare: (a: string, b: string) => number): AudioDevice[] {
  return [...devices].sort((a, b) => {
    const virtual = Number(isVirtualDevice(a.name)) - Number(isVirtualDevice(b.name));
    if (virtual !== 0) return virtual;
    const byDefault = Number(b.is_default) - Number(a.is_default);
    return byDefault !== 0 ? byDefault : compare(a.name, b.name);
  });
}

type Context = Record<string, unknown>;

export interface DictationStoreDeps {
  engineCommand: EngineCommandFn;
  /** The shell's own commands (target window and its title). */
  invoke: InvokeFn;
  listen: ListenFn;
  settings(): Record<string, unknown> | null;
  /** Whether a speech model is loaded (the model store). */
  speechModelLoaded(): boolean;
  now(): number;
  compareNames?(a: string, b: string): number;
  log: {
    debug(message: string, context?: Context): void;
    warn(message: string, context?: Context): void;
    error(message: string, context?: Context): void;
  };
}

const record = (payload: unknown): Record<string, unknown> =>
  payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};

export interface StartOptions {
  deviceIndex?: number | null;
  skipHwndDetection?: boolean;
  onAudioLevel?: (level: number) => void;
}

export function createDictationStore(deps: DictationStoreDeps) {
  const compare = deps.compareNames ?? ((a: string, b: string) => a.localeCompare(b));
  const state = $state({
    devices: [] as AudioDevice[],
    inputDevices: [] as AudioDevice[],
    selectedDeviceIndex: null as number | null,
    isRecording: false,
    stopOnRelease: false,
    audioLevel: 0,
    isTranscribing: false,
    isFileTranscribing: false,
    transcriptionProgress: { stage: '', percent: 0 },
    retryAvailable: false,
    silenceReason: 'silence' as SilenceReason,
    silenceAt: 0,
  });
  let levelSubscription: (() => void) | null = null;

  function dropLevel(): void {
    levelSubscription?.();
    levelSubscription = null;
  }

  function subscribeLevel(onLevel?: (level: number) => void): () => void {
    return deps.listen(BACKEND_EVENTS.AUDIO_LEVEL, (payload) => {
      const level = Number(record(payload).level);
      if (!Number.isFinite(level)) return;
      if (onLevel) onLevel(level);
      else state.audioLevel = level;
    });
  }

  function endRecording(): void {
    dropLevel();
    state.isRecording = false;
    state.audioLevel = 0;
  }

  async function loadDevices(): Promise<AudioDevice[]> {
    const answer = record(await deps.engineCommand('get_audio_devices'));
    const devices = Array.isArray(answer.devices) ? (answer.devices as AudioDevice[]) : [];
    state.devices = devices;
    state.inputDevices = sortInputDevices(
      devices.filter((d) => d.is_input),
      compare,
    );
    if (state.selectedDeviceIndex === null) {
      const wanted = deps.settings()?.input_device;
      const named = typeof wanted === 'string' && wanted !== '' ? state.inputDevices.find((d) => d.name === wanted) : undefined;
      const chosen = named ?? state.inputDevices.find((d) => d.is_default);
      if (chosen) state.selectedDeviceIndex = chosen.index;
    }
    return devices;
  }

  async function refreshDevices(): Promise<AudioDevice[]> {
    await deps.engineCommand('refresh_audio_devices');
    return loadDevices();
  }

  async function targetWindow(): Promise<{ hwnd: number | null; title: string }> {
    let hwnd: number | null = null;
    try {
      const answer = Number(await deps.invoke('get_target_window_hwnd'));
      hwnd = Number.isFinite(answer) && answer !== 0 ? answer : null;
    } catch {
      deps.log.warn('Could not get target window HWND', { component: 'dictation' });
      return { hwnd: null, title: 'Unknown' };
    }
    if (hwnd === null) return { hwnd, title: 'Unknown' };
    let title = '';
    try {
      const answer = await deps.invoke('get_window_title', { hwnd });
      title = typeof answer === 'string' ? answer : '';
    } catch {
      title = '';
    }
    if (title === '') {
      deps.log.debug('Could not get window title; using HWND fallback', { component: 'dictation' });
      title = `HWND:${hwnd}`;
    }
    return { hwnd, title };
  }

  async function startRecording(options: StartOptions = {}): Promise<void> {
    dropLevel();
    const target = options.skipHwndDetection ? { hwnd: null, title: 'Unknown' } : await targetWindow();
    deps.log.debug(`Starting recording → Target window: "${target.title}" (HWND: ${target.hwnd ?? 'none'})`, { component: 'dictation' });
    levelSubscription = subscribeLevel(options.onAudioLevel);
    state.isRecording = true;
    const device = options.deviceIndex ?? state.selectedDeviceIndex;
    try {
      await deps.engineCommand('start_recording', { device_index: device ?? null, target_hwnd: target.hwnd });
    } catch (error) {
      if (isAlreadyRecording(error)) {
        deps.log.debug('start_recording raced a back-end start (AlreadyRecording); treating as started', { component: 'dictation' });
        return;
      }
      endRecording();
      throw error;
    }
  }

  async function stopRecording(): Promise<unknown> {
    try {
      return await deps.engineCommand('stop_recording');
    } finally {
      endRecording();
    }
  }

  async function cancelRecording(): Promise<unknown> {
    try {
      return await deps.engineCommand('cancel_recording');
    } finally {
      endRecording();
    }
  }

  /**
   * Follows the recordings the back end starts and ends. With `followLevel`
   * false the page does not hear the microphone level while they run (about
   * 40 events a second): for windows that show no level, such as the hidden
   * pre-warmed settings page.
   */
  function startRecordingListeners({ followLevel = true }: { followLevel?: boolean } = {}): (() => void)[] {
    return [
      deps.listen(BACKEND_EVENTS.RECORDING_STARTED, (payload) => {
        state.stopOnRelease = record(payload).stop_on_release === true;
        if (state.isRecording) return;
        state.isRecording = true;
        deps.log.debug('Recording state set by bv:recording_started event', { component: 'dictation' });
        if (!followLevel || levelSubscription !== null) return;
        try {
          const subscription = subscribeLevel();
          if (state.isRecording) levelSubscription = subscription;
          else subscription();
        } catch (e) {
          deps.log.warn('Failed to subscribe to audio_level in recording_started handler', { component: 'dictation', error: toAppError(e).message });
        }
      }),
      deps.listen(BACKEND_EVENTS.RECORDING_PROMOTED_TO_TOGGLE, () => {
        state.stopOnRelease = false;
      }),
      deps.listen(BACKEND_EVENTS.RECORDING_STOPPED, () => {
        state.stopOnRelease = false;
        if (!state.isRecording) return;
        endRecording();
        deps.log.debug('Recording state reset by bv:recording_stopped event', { component: 'dictation' });
      }),
      deps.listen(BACKEND_EVENTS.RECORDING_CANCELLED, () => {
        state.stopOnRelease = false;
        if (!state.isRecording) return;
        endRecording();
        deps.log.debug('Recording state reset by bv:recording_cancelled event', { component: 'dictation' });
      }),
      deps.listen(BACKEND_EVENTS.INPUT_DEVICE_CHANGED, () => {
        loadDevices().catch((e: unknown) => deps.log.warn('Failed to reload devices after mic change', { component: 'dictation', error: toAppError(e).message }));
      }),
      dropLevel,
    ];
  }

  async function checkRetryAvailable(): Promise<boolean> {
    try {
      state.retryAvailable = record(await deps.engineCommand('has_retry_audio')).available === true;
    } catch {
      state.retryAvailable = false;
    }
    return state.retryAvailable;
  }

  async function retryTranscription(): Promise<boolean> {
    if (!state.retryAvailable) return false;
    try {
      await deps.engineCommand('retry_transcription');
      state.retryAvailable = false;
      return true;
    } catch (e) {
      deps.log.error('Retry transcription failed', { component: 'retryManager', error: toAppError(e).message });
      return false;
    }
  }

  function getReadiness(): Readiness {
    const settings = deps.settings();
    const service = typeof settings?.service === 'string' && settings.service !== '' ? settings.service : 'whisper-cpp';
    const modelReady = CLOUD_SERVICES.includes(service) || deps.speechModelLoaded();
    const micReady = state.inputDevices.length > 0;
    const hotkey = settings?.hotkey_combination;
    const hotkeyReady = Array.isArray(hotkey) ? hotkey.length > 0 : typeof hotkey === 'string' && hotkey !== '';
    return { modelReady, micReady, hotkeyReady, canRecord: modelReady && micReady && hotkeyReady };
  }

  return {
    get devices() {
      return state.devices;
    },
    get inputDevices() {
      return state.inputDevices;
    },
    get selectedDeviceIndex() {
      return state.selectedDeviceIndex;
    },
    get isRecording() {
      return state.isRecording;
    },
    get stopOnRelease() {
      return state.stopOnRelease;
    },
    get audioLevel() {
      return state.audioLevel;
    },
    get isTranscribing() {
      return state.isTranscribing;
    },
    get isFileTranscribing() {
      return state.isFileTranscribing;
    },
    get transcriptionProgress() {
      return state.transcriptionProgress;
    },
    get retryAvailable() {
      return state.retryAvailable;
    },
    get silenceNotice(): { reason: SilenceReason; at: number } {
      return { reason: state.silenceReason, at: state.silenceAt };
    },
    loadDevices,
    refreshDevices,
    startRecording,
    stopRecording,
    cancelRecording,
    setSelectedDevice: (index: number | null) => {
      state.selectedDeviceIndex = index;
    },
    isVirtualDevice,
    setTranscribing: (on: boolean) => {
      state.isTranscribing = on;
      if (!on) state.transcriptionProgress = { stage: '', percent: 0 };
    },
    setFileTranscribing: (on: boolean) => {
      state.isFileTranscribing = on;
    },
    setTranscriptionProgress: (stage: string, percent: number) => {
      state.transcriptionProgress = { stage, percent };
    },
    markRetryAvailable: () => {
      state.retryAvailable = true;
    },
    clearRetry: () => {
      state.retryAvailable = false;
    },
    retryTranscription,
    checkRetryAvailable,
    recordSilenceNotice: (reason: SilenceReason = 'silence') => {
      state.silenceReason = reason;
      state.silenceAt = deps.now();
    },
    getReadiness,
    startRecordingListeners,
  };
}

export type DictationStore = ReturnType<typeof createDictationStore>;
