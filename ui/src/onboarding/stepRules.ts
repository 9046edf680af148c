// Rules of the Microphone, Hotkey and Try it steps that need no page: the
// microphone list's order, labels and status line, the hotkey presets and
// what a stored or captured combination selects, and the Try it states.

import { isVirtualDevice, type AudioDevice } from '../stores/dictation.svelte';
import type { ProbeResults } from './wizardLogic';

// Microphone step.

type Device = Pick<AudioDevice, 'index' | 'name' | 'is_default'>;

/** With probes: signal, then working but silent, then failed or unprobed; real before virtual in each group. */
export function orderMicrophones<T extends Device>(devices: readonly T[], probes: ProbeResults): T[] {
  if (Object.keys(probes).length === 0) return [...devices];
  const group = (d: T) => {
    const probe = probes[d.index];
    return probe?.hasSignal ? 0 : probe?.working ? 1 : 2;
  };
  return [...devices].sort((a, b) => group(a) - group(b) || Number(isVirtualDevice(a.name)) - Number(isVirtualDevice(b.name)));
}

export interface MicTexts {
  default: string;
  notWorking: string;
  silent: string;
  virtual: string;
}

/** "Name (Default, silent)": the default badge, then one of not working, silent or virtual. */
export function microphoneLabel(device: Device, probes: ProbeResults, texts: MicTexts): string {
  const badges: string[] = [];
  if (device.is_default) badges.push(texts.default);
  const probe = probes[device.index];
  if (probe && !probe.working) badges.push(texts.notWorking);
  else if (probe && !probe.hasSignal) badges.push(texts.silent);
  else if (isVirtualDevice(device.name)) badges.push(texts.virtual);
  return badges.length > 0 ? `${device.name} (${badges.join(', ')})` : device.name;
}

export type MicStatus = 'working' | 'not_working' | 'silent' | 'auto_selected' | null;

/** The line under the list: heard in this preview, else the probe, else an only device. */
export function microphoneStatus(heard: boolean, probe: { working: boolean; hasSignal: boolean } | undefined, deviceCount: number): MicStatus {
  if (heard) return 'working';
  if (probe) return !probe.working ? 'not_working' : !probe.hasSignal ? 'silent' : 'working';
  return deviceCount === 1 ? 'auto_selected' : null;
}

/** A preview level above this marks the microphone as heard. */
export const HEARD_LEVEL = 0.06;

// Hotkey step.

export interface HotkeyPreset {
  id: 'ctrl_alt' | 'ctrl_shift' | 'ctrl_space' | 'caps_lock';
  keys: readonly string[];
  registration: string;
  label: string;
  description: string;
  warning: string | null;
}

/** The CapsLock preset stores "capslock", the name key capture and the back end's parser use. */
export const HOTKEY_PRESETS: readonly HotkeyPreset[] = [
  { id: 'ctrl_alt', keys: ['ctrl', 'alt'], registration: 'Ctrl+Alt', label: 'onboarding.hotkey_preset_ctrl_alt', description: 'onboarding.hotkey_preset_ctrl_alt_desc', warning: null },
  { id: 'ctrl_shift', keys: ['ctrl', 'shift'], registration: 'Ctrl+Shift', label: 'onboarding.hotkey_preset_ctrl_shift', description: 'onboarding.hotkey_preset_ctrl_shift_desc', warning: 'onboarding.hotkey_warn_ctrl_shift' },
  { id: 'ctrl_space', keys: ['ctrl', 'space'], registration: 'Ctrl+Space', label: 'onboarding.hotkey_preset_ctrl_space', description: 'onboarding.hotkey_preset_ctrl_space_desc', warning: 'onboarding.hotkey_warn_ctrl_space' },
  { id: 'caps_lock', keys: ['capslock'], registration: 'CapsLock', label: 'onboarding.hotkey_preset_capslock', description: 'onboarding.hotkey_preset_capslock_desc', warning: 'onboarding.hotkey_warn_capslock' },
];
export const DEFAULT_PRESET = HOTKEY_PRESETS[0];

export type HotkeySelection = { kind: 'preset'; preset: HotkeyPreset } | { kind: 'custom'; keys: string[]; registration: string };

/** What a stored combination selects; empty or missing falls back to Ctrl + Alt, which pushes to talk. */
export function selectionOf(stored: unknown): HotkeySelection {
  const keys = Array.isArray(stored) ? stored.map((k) => String(k)) : [];
  if (keys.length === 0) return { kind: 'preset', preset: DEFAULT_PRESET };
  const joined = keys.join('+').toLowerCase();
  const preset = HOTKEY_PRESETS.find((p) => p.keys.join('+') === joined || (p.id === 'caps_lock' && joined === 'caps_lock'));
  return preset ? { kind: 'preset', preset } : { kind: 'custom', keys, registration: keys.join('+') };
}

const MODIFIER_NAMES = new Set(['ctrl', 'control', 'alt', 'shift', 'win', 'meta', 'super', 'capslock', 'caps_lock']);

export type CaptureOutcome = { kind: 'fallback' } | { kind: 'needs_modifier' } | { kind: 'save'; keys: string[]; hotkey: string };

/** A capture's result: cancelled or empty falls back, no modifier is refused, otherwise saved lower-cased. */
export function captureOutcome(result: { keys?: unknown; hotkey?: unknown; cancelled?: unknown }): CaptureOutcome {
  const keys = Array.isArray(result.keys) ? result.keys.map((k) => String(k)) : [];
  if (result.cancelled === true || keys.length === 0) return { kind: 'fallback' };
  if (!keys.some((k) => MODIFIER_NAMES.has(k.toLowerCase()))) return { kind: 'needs_modifier' };
  const hotkey = typeof result.hotkey === 'string' && result.hotkey !== '' ? result.hotkey : keys.join('+');
  return { kind: 'save', keys: keys.map((k) => k.toLowerCase()), hotkey };
}

// Try it step.

export type TryItState = 'loading_model' | 'idle' | 'recording' | 'processing' | 'success' | 'error';
export type TryItEvent =
  | { type: 'hotkey_start'; modelReady: boolean }
  | { type: 'hotkey_stop' }
  | { type: 'completed'; text: unknown; cancelled: unknown }
  | { type: 'transcription_error'; error: string }
  | { type: 'timeout' };

export interface TryItNext {
  state: TryItState;
  text?: string;
  error?: string;
  /** What the step does on the way: start or stop a recording. */
  effect?: 'start_recording' | 'stop_recording';
}

/** The Try it step's answer to an event; null when the event changes nothing. */
export function tryItTransition(state: TryItState, event: TryItEvent): TryItNext | null {
  switch (event.type) {
    case 'hotkey_start':
      return ['idle', 'success', 'error'].includes(state) && event.modelReady ? { state: 'recording', effect: 'start_recording' } : null;
    case 'hotkey_stop':
      return state === 'recording' ? { state: 'processing', effect: 'stop_recording' } : null;
    case 'completed': {
      if (state !== 'processing') return null;
      if (event.cancelled === true) return { state: 'idle' };
      const text = typeof event.text === 'string' ? event.text.trim() : '';
      return text !== '' ? { state: 'success', text } : { state: 'error', error: 'onboarding.tryit_error' };
    }
    case 'transcription_error':
      return state === 'processing' ? { state: 'error', error: event.error } : null;
    case 'timeout':
      return state === 'processing' ? { state: 'error', error: 'onboarding.tryit_processing_timeout' } : null;
  }
}
