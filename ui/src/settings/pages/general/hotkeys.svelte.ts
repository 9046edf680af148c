// The state and actions of the "Global Hotkeys" section: the key capture,
// registering the recording hotkey and the two shortcuts with the back end,
// storing them, and the mode, safeguard and threshold settings. Everything
// outside (commands, events, settings writes, timers, toasts, the log) comes
// in through HotkeysDeps so the revert paths can be tested on fakes.

import {
  combinationToDisplay,
  displayToStored,
  HOTKEY_MODES,
  judgeCapture,
  normaliseTapMs,
  storedTapMs,
  type CaptureResult,
  type CaptureTarget,
  type HotkeyMode,
} from './hotkeyNames';
import type { ListenFn } from '../../../lib/api';
import { toAppError } from '../../../lib/api';

/** How long the green check mark shows after a successful change. */
export const SUCCESS_MARK_MS = 2000;
export const CAPTURE_PROGRESS_EVENT = 'hotkey-capture-progress';
export const CAPTURE_RESULT_EVENT = 'hotkey-capture-result';
export const RECORDING_STARTED_EVENT = 'hotkey-start-recording';
export const RECORDING_STOPPED_EVENT = 'hotkey-stop-recording';

export interface HotkeysDeps {
  startKeyCapture(): Promise<void>;
  cancelKeyCapture(): Promise<void>;
  updateRecordingHotkey(hotkey: string): Promise<unknown>;
  updateRepeatHotkey(hotkey: string): Promise<unknown>;
  updateCancelHotkey(hotkey: string): Promise<unknown>;
  /** Subscribes to a shell event; answers the unsubscribe. May throw. */
  listen: ListenFn;
  setSetting(key: string, value: unknown): Promise<unknown>;
  friendlyError(error: unknown): string;
  t(key: string): string;
  notifyError(message: string): void;
  logError(message: string, error: unknown): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  /** The back end ended the capture as cancelled (Escape) without the page asking. */
  onCancelled?(): void;
}

type Shortcut = 'repeat' | 'cancel';
type PerTarget<T> = Record<CaptureTarget, T>;

const SHORTCUT_KEYS: Readonly<Record<Shortcut, string>> = { repeat: 'repeat_last_hotkey', cancel: 'cancel_hotkey' };
const SHORTCUT_NAMES: Readonly<Record<Shortcut, string>> = { repeat: 'repeat', cancel: 'cancel' };

export function createHotkeysSection(deps: HotkeysDeps) {
  const state = $state({
    enabled: true,
    combination: combinationToDisplay(undefined),
    mode: 'hold' as HotkeyMode,
    stuckGuard: true,
    tapMs: storedTapMs(undefined),
    repeat: '',
    cancel: '',
    capturing: false,
    target: 'record' as CaptureTarget,
    held: [] as string[],
    errors: { record: '', repeat: '', cancel: '' } as PerTarget<string>,
    success: { record: false, repeat: false, cancel: false } as PerTarget<boolean>,
    recordingActive: false,
  });

  const timers: PerTarget<unknown> = { record: null, repeat: null, cancel: null };
  let captureListeners: (() => void)[] = [];
  let recordingListeners: (() => void)[] = [];

  function load(settings: Record<string, unknown> | null): void {
    const s = settings ?? {};
    state.enabled = s.hotkeys_enabled !== false;
    state.combination = combinationToDisplay(s.hotkey_combination);
    state.mode = HOTKEY_MODES.includes(s.hotkey_mode as HotkeyMode) ? (s.hotkey_mode as HotkeyMode) : 'hold';
    state.stuckGuard = s.hotkey_stuck_key_guard !== false;
    state.tapMs = storedTapMs(s.hotkey_hybrid_tap_ms);
    state.repeat = typeof s.repeat_last_hotkey === 'string' ? s.repeat_last_hotkey : '';
    state.cancel = typeof s.cancel_hotkey === 'string' ? s.cancel_hotkey : '';
  }

  /** Highlights the current combination while a hotkey recording runs; a failure to listen is ignored. */
  function followRecording(): void {
    for (const [event, active] of [
      [RECORDING_STARTED_EVENT, true],
      [RECORDING_STOPPED_EVENT, false],
    ] as const) {
      try {
        recordingListeners.push(deps.listen(event, () => (state.recordingActive = active)));
      } catch {
        // Without the highlight the section still works.
      }
    }
  }

  function markSuccess(target: CaptureTarget): void {
    deps.clearTimer(timers[target]);
    state.success[target] = true;
    timers[target] = deps.setTimer(() => {
      state.success[target] = false;
      timers[target] = null;
    }, SUCCESS_MARK_MS);
  }

  function clearMark(target: CaptureTarget): void {
    deps.clearTimer(timers[target]);
    timers[target] = null;
    state.success[target] = false;
  }

  function stopListening(): void {
    const listeners = captureListeners;
    captureListeners = [];
    for (const unlisten of listeners) unlisten();
  }

  /** Ends a running capture: the panel's Cancel, a new capture, a hidden or left page. */
  function stopCapture(): void {
    if (!state.capturing && captureListeners.length === 0) return;
    stopListening();
    state.capturing = false;
    state.held = [];
    deps.cancelKeyCapture().catch(() => {
      // The capture ends by itself once the back end sees no key; nothing to do.
    });
  }

  async function startCapture(target: CaptureTarget): Promise<void> {
    if (state.capturing) stopCapture();
    state.target = target;
    for (const t of ['record', 'repeat', 'cancel'] as const) {
      state.errors[t] = '';
      clearMark(t);
    }
    state.capturing = true;
    state.held = [];
    try {
      captureListeners.push(
        deps.listen(CAPTURE_PROGRESS_EVENT, (payload) => {
          if (Array.isArray(payload)) state.held = payload.filter((k): k is string => typeof k === 'string');
        }),
      );
      captureListeners.push(deps.listen(CAPTURE_RESULT_EVENT, (payload) => void onResult(target, payload)));
      await deps.startKeyCapture();
    } catch (error) {
      stopListening();
      state.capturing = false;
      state.held = [];
      state.errors[target] = toAppError(error).message;
      deps.logError('Failed to start key capture', error);
    }
  }

  async function onResult(target: CaptureTarget, payload: unknown): Promise<void> {
    stopListening();
    state.capturing = false;
    state.held = [];
    const result = (payload ?? {}) as CaptureResult;
    if (result.cancelled === true) deps.onCancelled?.();
    const outcome = judgeCapture(target, result);
    if (outcome.kind === 'none') return;
    if (outcome.kind === 'error') {
      state.errors[target] = deps.t(outcome.key);
      return;
    }
    if (target === 'record') await applyRecording(outcome.hotkey);
    else await applyShortcut(target, outcome.hotkey);
  }

  /** Registers and stores a recording hotkey (from a capture or a preset). */
  async function applyRecording(hotkey: string): Promise<void> {
    state.errors.record = '';
    clearMark('record');
    const previous = state.combination;
    let registered = false;
    try {
      await deps.updateRecordingHotkey(hotkey);
      registered = true;
      await deps.setSetting('hotkey_combination', displayToStored(hotkey));
      await deps.setSetting('hotkeys_enabled', true);
      state.enabled = true;
      state.combination = hotkey;
      markSuccess('record');
    } catch (error) {
      state.errors.record = deps.friendlyError(error);
      deps.logError('Failed to register hotkey', error);
      if (registered) {
        try {
          await deps.updateRecordingHotkey(previous);
        } catch (revertError) {
          deps.logError('Failed to revert hotkey after partial failure', revertError);
        }
      }
    }
  }

  const registerShortcut = (which: Shortcut, hotkey: string) =>
    which === 'repeat' ? deps.updateRepeatHotkey(hotkey) : deps.updateCancelHotkey(hotkey);

  async function applyShortcut(which: Shortcut, hotkey: string): Promise<void> {
    state.errors[which] = '';
    clearMark(which);
    try {
      await registerShortcut(which, hotkey);
      await deps.setSetting(SHORTCUT_KEYS[which], hotkey);
      state[which] = hotkey;
      markSuccess(which);
    } catch (error) {
      state.errors[which] = deps.friendlyError(error);
      deps.logError(`Failed to register ${SHORTCUT_NAMES[which]} hotkey`, error);
    }
  }

  async function clearShortcut(which: Shortcut): Promise<void> {
    state.errors[which] = '';
    try {
      await registerShortcut(which, '');
      await deps.setSetting(SHORTCUT_KEYS[which], '');
      state[which] = '';
    } catch (error) {
      state.errors[which] = deps.friendlyError(error);
      deps.logError(`Failed to clear ${SHORTCUT_NAMES[which]} hotkey`, error);
    }
  }

  async function setEnabled(on: boolean): Promise<void> {
    const previous = state.enabled;
    state.enabled = on;
    state.errors.record = '';
    clearMark('record');
    let registered = false;
    try {
      await deps.updateRecordingHotkey(on ? state.combination : '');
      registered = true;
      await deps.setSetting('hotkeys_enabled', on);
    } catch (error) {
      state.errors.record = deps.friendlyError(error);
      deps.logError('Failed to toggle hotkeys', error);
      state.enabled = previous;
      if (registered) {
        try {
          await deps.updateRecordingHotkey(previous ? state.combination : '');
        } catch (revertError) {
          deps.logError('Failed to revert hotkey toggle after partial failure', revertError);
        }
      }
    }
  }

  async function setMode(mode: string): Promise<void> {
    if (!HOTKEY_MODES.includes(mode as HotkeyMode)) return;
    const previous = state.mode;
    state.mode = mode as HotkeyMode;
    try {
      await deps.setSetting('hotkey_mode', mode);
    } catch (error) {
      deps.logError('Failed to save hotkey_mode', error);
      state.mode = previous;
      deps.notifyError(deps.t('errors.generic'));
    }
  }

  async function setStuckGuard(on: boolean): Promise<void> {
    const previous = state.stuckGuard;
    state.stuckGuard = on;
    try {
      await deps.setSetting('hotkey_stuck_key_guard', on);
    } catch (error) {
      deps.logError('Failed to save hotkey_stuck_key_guard', error);
      state.stuckGuard = previous;
      deps.notifyError(deps.t('errors.generic'));
    }
  }

  /** The threshold input's change: normalised, shown and stored; a failure puts the earlier value back. */
  async function commitTapMs(entered: string): Promise<void> {
    const previous = state.tapMs;
    const value = normaliseTapMs(entered);
    state.tapMs = value;
    try {
      await deps.setSetting('hotkey_hybrid_tap_ms', value);
    } catch (error) {
      deps.logError('Failed to save hotkey_hybrid_tap_ms', error);
      state.tapMs = previous;
      deps.notifyError(deps.t('errors.generic'));
    }
  }

  /**
   * The threshold field's change: the field shows the normalised value at
   * once and, when the write has ended, the value kept (the earlier one after
   * a failure), unless the field was edited meanwhile: a slow write must not
   * wipe out a newer entry before its own change arrives.
   */
  async function commitTapMsField(field: { value: string }): Promise<void> {
    const saving = commitTapMs(field.value);
    const shown = String(state.tapMs);
    field.value = shown;
    await saving;
    if (field.value === shown) field.value = String(state.tapMs);
  }

  /** Leaving the page: the capture stops, the marks' timers and every listener go. */
  function destroy(): void {
    stopCapture();
    for (const t of ['record', 'repeat', 'cancel'] as const) clearMark(t);
    const listeners = recordingListeners;
    recordingListeners = [];
    for (const unlisten of listeners) unlisten();
  }

  return {
    state,
    load,
    followRecording,
    startCapture,
    stopCapture,
    applyRecording,
    applyShortcut,
    clearShortcut,
    setEnabled,
    setMode,
    setStuckGuard,
    commitTapMs,
    commitTapMsField,
    destroy,
  };
}

export type HotkeysSectionModel = ReturnType<typeof createHotkeysSection>;
