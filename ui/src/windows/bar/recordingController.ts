// The bar's recording controller: its state follows the dictation store's
// flags (never a command's answer), it polls the level while recording,
// runs one mic action at a time, shows errors for a while, and hides the bar
// for fullscreen windows between dictations.

import { isModelError } from '../../lib/errorWording';
import { deriveBarState, type BarState } from './barDerived';
import type { EngineCommandFn, ListenFn } from '../../lib/api';

export const SHOW_DEBOUNCE_MS = 400;
export const AUDIO_LEVEL_POLL_INTERVAL = 50;
export const ERROR_DISPLAY_DURATION = 3000;
/** A failed show after a fullscreen window went away is tried again this often. */
export const FULLSCREEN_SHOW_RETRY_MS = 1000;

export interface ControllerCallbacks {
  onStateChange(state: BarState): void;
  onAudioLevelChange(level: number): void;
  onError(text: string): void;
}

export interface RecordingControllerDeps {
  dictation: {
    readonly isRecording: boolean;
    readonly isTranscribing: boolean;
    readonly audioLevel: number;
    startRecording(options?: { deviceIndex?: number | null }): Promise<unknown>;
    stopRecording(): Promise<unknown>;
    setTranscribing(on: boolean): void;
    readonly selectedDeviceIndex: number | null;
  };
  engineCommand: EngineCommandFn;
  listen: ListenFn;
  window: { show(): Promise<unknown>; hide(): Promise<unknown> };
  setTopmost(on: boolean): Promise<unknown>;
  /** An error toast (with `openModelSettings` carrying the "Model settings" action): a text the page worded itself is shown as it is, a back-end error by its wording. */
  toastError(error: unknown, openModelSettings: boolean): void;
  errorText(): string;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  setRepeating(fn: () => void, ms: number): unknown;
  clearRepeating(timer: unknown): void;
  log: {
    warn(message: string, context?: Record<string, unknown>): void;
    error(message: string, context?: Record<string, unknown>): void;
  };
}

const messageOf = (error: unknown): string => (error instanceof Error ? error.message : typeof error === 'string' ? error : '');

export class RecordingController {
  private barState: BarState = 'idle';
  private audioLevel = 0;
  private errorMessage = '';
  private showCloseButton = false;
  private isHiddenForFullscreen = false;
  private fullscreenActive = false;
  private operationInProgress = false;
  private levelPoll: unknown = null;
  private fullscreenSubscription: (() => void) | null = null;
  private showDebounce: unknown = null;
  private errorTimer: unknown = null;
  private readonly pending = new Set<unknown>();
  private callbacks: Partial<ControllerCallbacks> = {};

  constructor(private readonly deps: RecordingControllerDeps) {}

  start(): void {
    this.fullscreenSubscription ??= this.deps.listen('bv:fullscreen_changed', (payload) => void this.onFullscreen(payload === true));
  }

  destroy(): void {
    this.fullscreenSubscription?.();
    this.fullscreenSubscription = null;
    this.stopPolling();
    this.cancelShow();
    if (this.errorTimer !== null) this.deps.clearTimer(this.errorTimer);
    this.errorTimer = null;
    for (const timer of this.pending) this.deps.clearTimer(timer);
    this.pending.clear();
  }

  setCallbacks(callbacks: Partial<ControllerCallbacks>): void {
    this.callbacks = { ...this.callbacks, ...callbacks };
  }

  setShowCloseButton(on: boolean): void {
    this.showCloseButton = on;
  }

  isOperationInProgress(): boolean {
    return this.operationInProgress;
  }

  getState() {
    return {
      barState: this.barState,
      audioLevel: this.audioLevel,
      errorMessage: this.errorMessage,
      showCloseButton: this.showCloseButton,
      isHiddenForFullscreen: this.isHiddenForFullscreen,
    };
  }

  /** Follows the store's flags; answers whether the state changed. */
  syncState(): boolean {
    const next = deriveBarState(this.deps.dictation.isRecording, this.deps.dictation.isTranscribing);
    const previous = this.barState;
    if (next === 'idle' && previous !== 'idle' && this.fullscreenActive && !this.isHiddenForFullscreen) {
      this.isHiddenForFullscreen = true;
      this.deps.window.hide().catch((e: unknown) => this.deps.log.warn('Fullscreen hide/show failed', { error: messageOf(e) }));
    }
    if (next === 'recording') this.startPolling();
    else {
      this.stopPolling();
      this.setLevel(0);
    }
    if (next !== 'idle' && this.isHiddenForFullscreen) {
      this.cancelShow();
      this.isHiddenForFullscreen = false;
      this.deps.window.show().catch((e: unknown) => this.deps.log.warn('Show for recording failed', { error: messageOf(e) }));
    }
    this.barState = next;
    if (next === previous) return false;
    this.callbacks.onStateChange?.(next);
    return true;
  }

  async handleMicClick(): Promise<void> {
    if (this.operationInProgress) {
      this.deps.log.warn('Operation already in progress, ignoring click');
      return;
    }
    if (this.barState === 'processing') return;
    this.operationInProgress = true;
    try {
      if (this.barState === 'idle') {
        await this.deps.dictation.startRecording({ deviceIndex: this.deps.dictation.selectedDeviceIndex });
        this.clearError();
      } else {
        await this.deps.dictation.stopRecording();
      }
    } catch (error) {
      this.setError(error);
    } finally {
      this.operationInProgress = false;
      this.syncState();
    }
  }

  async cancelRecording(): Promise<void> {
    this.deps.dictation.setTranscribing(false);
    try {
      await this.deps.engineCommand('cancel_recording');
    } catch (e) {
      this.deps.log.error('Cancel recording failed', { error: messageOf(e) });
    }
    this.deps.dictation.setTranscribing(false);
    this.stopPolling();
    this.setLevel(0);
    if (this.barState !== 'idle') {
      this.barState = 'idle';
      this.callbacks.onStateChange?.('idle');
    }
  }

  /** A failure of the bar's own action (coded by the back end) or a text the page has worded already. */
  setError(error: unknown): void {
    const text = typeof error === 'string' ? error : messageOf(error) || this.deps.errorText();
    this.deps.log.error('Recording error occurred', { error: text });
    this.deps.toastError(error, isModelError(error));
    this.errorMessage = text;
    if (this.errorTimer !== null) this.deps.clearTimer(this.errorTimer);
    this.errorTimer = this.deps.setTimer(() => {
      this.errorTimer = null;
      this.errorMessage = '';
    }, ERROR_DISPLAY_DURATION);
    this.callbacks.onError?.(text);
    this.stopPolling();
    this.setLevel(0);
    this.barState = 'idle';
    this.callbacks.onStateChange?.('idle');
  }

  clearError(): void {
    if (this.errorTimer !== null) this.deps.clearTimer(this.errorTimer);
    this.errorTimer = null;
    this.errorMessage = '';
  }

  private setLevel(level: number): void {
    if (level === this.audioLevel) return;
    this.audioLevel = level;
    this.callbacks.onAudioLevelChange?.(level);
  }

  private startPolling(): void {
    if (this.levelPoll !== null) return;
    this.levelPoll = this.deps.setRepeating(() => this.setLevel(this.deps.dictation.audioLevel), AUDIO_LEVEL_POLL_INTERVAL);
  }

  private stopPolling(): void {
    if (this.levelPoll !== null) this.deps.clearRepeating(this.levelPoll);
    this.levelPoll = null;
  }

  private cancelShow(): void {
    if (this.showDebounce !== null) this.deps.clearTimer(this.showDebounce);
    this.showDebounce = null;
  }

  private later(fn: () => void, ms: number): unknown {
    const timer = this.deps.setTimer(() => {
      this.pending.delete(timer);
      fn();
    }, ms);
    this.pending.add(timer);
    return timer;
  }

  private async onFullscreen(active: boolean): Promise<void> {
    this.fullscreenActive = active;
    if (active) {
      this.cancelShow();
      if (this.barState !== 'idle' || this.isHiddenForFullscreen) return;
      this.isHiddenForFullscreen = true;
      await this.deps.window.hide().catch((e: unknown) => this.deps.log.warn('Fullscreen hide/show failed', { error: messageOf(e) }));
      return;
    }
    if (!this.isHiddenForFullscreen) return;
    this.cancelShow();
    this.showDebounce = this.deps.setTimer(() => {
      this.showDebounce = null;
      void this.showAfterFullscreen();
    }, SHOW_DEBOUNCE_MS);
  }

  private async showAfterFullscreen(): Promise<void> {
    if (this.fullscreenActive || !this.isHiddenForFullscreen) return;
    try {
      await this.deps.window.show();
      this.isHiddenForFullscreen = false;
      await this.deps.setTopmost(true).catch(() => {
        // The next focus change puts the bar on top again.
      });
    } catch (e) {
      this.deps.log.warn('Show after fullscreen failed — retrying', { error: messageOf(e) });
      this.later(() => void this.showAfterFullscreen(), FULLSCREEN_SHOW_RETRY_MS);
    }
  }
}
