// The bar's file transcription: the file dialog, a single file (with the
// audio-track question for a video), a batch of files one after another, the
// transcript files saved beside them, and the result window that shows the
// text. Errors a user must see go to `onError`; the rest are logged.

import { UI_EVENTS } from '../../lib/events';
import type { Translate } from '../../popups/tooltipContent';
import { APP_WINDOW_STYLE, type WindowOptions } from '../windowApi';
import { fileName, isVideoFile, type AudioTrack } from './audioTracks';
import { batchBlock, joinBlocks } from './resultText';
import type { TranscribeFile } from './transcribeFile';
import type { EmitFn, EngineCommandFn, InvokeFn, ListenFn } from '../../lib/api';
import type { emitTo } from '../../lib/api';
import type { AppEvent } from '../../lib/contract';
import { eventPayload } from '../../lib/contract';
import { memberOf } from '../../lib/shape';
import { toAppError } from '../../lib/api';

export const RESULT_LABEL = 'result';
export const TRANSCRIBE_LABEL = 'transcribe';

export const RESULT_WINDOW = { width: 600, height: 500, minWidth: 400, minHeight: 300 } as const;
export const TRANSCRIBE_WINDOW = { width: 640, height: 600, minWidth: 420, minHeight: 400 } as const;

/** The file dialog's filters. */
export const FILE_FILTERS = [
  { name: 'Audio', extensions: ['wav', 'mp3', 'm4a', 'ogg', 'flac', 'aac', 'wma'] },
  { name: 'Video', extensions: ['mp4', 'mkv', 'avi', 'mov', 'webm'] },
] as const;

export interface TrackDialogState {
  showTrackDialog: boolean;
  pendingVideoPath: string;
}

export interface BatchProgress {
  current: number;
  total: number;
}

export type TranscribeAction = { type: 'track-select'; trackIndex: number } | { type: 'track-close' };

export interface ControllerCallbacks {
  onError?: (text: string) => void;
  onStateChange?: (state: TrackDialogState) => void;
  onResultReady?: (text: string) => void;
}

export interface FileTranscriptionDeps {
  transcribeFile: TranscribeFile;
  engineCommand: EngineCommandFn;
  invoke: InvokeFn;
  /** A UI event to every window. */
  emit: EmitFn;
  /** A UI event to the window `label` only. */
  emitTo: typeof emitTo;
  listen: ListenFn;
  createWindow(options: WindowOptions): Promise<unknown>;
  closeWindow(label: string): Promise<unknown>;
  destroyWindow(label: string): Promise<unknown>;
  /** Calls `handler` once when the window `label` is gone; answers the unsubscribe. */
  onWindowGone(label: string, handler: () => void): () => void;
  t: Translate;
  log: {
    warn(message: string, context?: Record<string, unknown>): void;
    error(message: string, context?: Record<string, unknown>): void;
  };
}

function pathsOf(chosen: unknown): string[] {
  if (typeof chosen === 'string') return chosen === '' ? [] : [chosen];
  if (Array.isArray(chosen)) return chosen.filter((p): p is string => typeof p === 'string' && p !== '');
  return [];
}

function tracksOf(answer: unknown): AudioTrack[] {
  const tracks = memberOf(answer, 'tracks');
  return Array.isArray(tracks) ? (tracks as AudioTrack[]) : [];
}

/** Where the transcripts went, and the items not written (each named). */
interface SaveOutcome {
  folder: string | null;
  unsaved: string[];
}

/** The result window's `unsaved` field, only when something was not saved. */
function unsavedField(unsaved: readonly string[]): { unsaved?: string[] } {
  return unsaved.length > 0 ? { unsaved: [...unsaved] } : {};
}

export class FileTranscriptionController {
  private showTrackDialog = false;
  private pendingVideoPath = '';
  private batchProgress: BatchProgress | null = null;
  private callbacks: ControllerCallbacks = {};

  private resultOpen = false;
  /** Counts the result windows made, so a batch only answers its own. */
  private resultGeneration = 0;
  private resultGone: (() => void) | null = null;
  private resultReady: Promise<void> = Promise.resolve();
  private resolveReady: (() => void) | null = null;
  private readySubscription: (() => void) | null = null;
  private retrySubscription: (() => void) | null = null;

  private transcribeOpen = false;
  private transcribeSubscriptions: (() => void)[] = [];
  private destroyed = false;

  constructor(private readonly deps: FileTranscriptionDeps) {}

  setCallbacks(callbacks: ControllerCallbacks): void {
    this.callbacks = callbacks;
  }

  getState(): TrackDialogState {
    return { showTrackDialog: this.showTrackDialog, pendingVideoPath: this.pendingVideoPath };
  }

  isVideoFile(path: string): boolean {
    return isVideoFile(path);
  }

  private report(key: string): void {
    this.callbacks.onError?.(this.deps.t(key));
  }

  /** Asks for files and transcribes them: one file alone, several as a batch. */
  async loadFile(): Promise<void> {
    let paths: string[];
    try {
      const chosen = await this.deps.invoke('plugin:dialog|open', {
        options: { multiple: true, title: this.deps.t('dialogs.file_browser.select_audio_video'), filters: FILE_FILTERS },
      });
      paths = pathsOf(chosen);
    } catch (e) {
      this.deps.log.error('File browser failed', { operation: 'loadFile', error: toAppError(e).message });
      this.report('errors.load_file_failed');
      return;
    }
    if (paths.length === 0) return;
    if (paths.length === 1) await this.processSingleFile(paths[0]);
    else await this.processBatchFiles(paths);
  }

  /** One file; a video with several audio tracks first asks which one. */
  async processSingleFile(path: string): Promise<void> {
    if (isVideoFile(path)) {
      try {
        const tracks = tracksOf(await this.deps.engineCommand('get_audio_tracks', { path }));
        if (tracks.length > 1) {
          this.pendingVideoPath = path;
          this.showTrackDialog = true;
          await this.publishState();
          return;
        }
      } catch (e) {
        this.deps.log.warn('Failed to detect audio tracks, using default', { operation: 'processSingleFile', path, error: toAppError(e).message });
      }
    }
    await this.transcribeAndShowResult(path, null);
  }

  /** Transcribes one file, saves its transcript and shows the text. */
  async transcribeAndShowResult(path: string, trackIndex: number | null): Promise<void> {
    let text: string;
    try {
      text = (await this.deps.transcribeFile(path, { audioTrackIndex: trackIndex })).text;
    } catch (e) {
      this.deps.log.error('File transcription failed', { operation: 'transcribeAndShowResult', path, error: toAppError(e).message });
      this.report('errors.transcribe_file_failed');
      return;
    }
    if (text.trim() === '') {
      this.report('errors.no_speech_in_file');
      return;
    }
    const saved = await this.save([{ path, text }], 'Failed to save transcription file');
    await this.openResultWindow(text, saved.folder, saved.unsaved);
  }

  /** Several files one after another into one result window. */
  async processBatchFiles(paths: readonly string[]): Promise<void> {
    const targetHwnd = await this.captureTarget();
    const total = paths.length;
    this.batchProgress = { current: 0, total };
    await this.createResultWindow(() => {
      if (this.batchProgress) void this.sendToResult(UI_EVENTS.RESULT_PROGRESS, { ...this.batchProgress });
    });
    const generation = this.resultGeneration;
    const resultReady = this.resultReady;

    const blocks: string[] = [];
    const items: { path: string; text: string }[] = [];
    const failedPaths: string[] = [];
    for (const [i, path] of paths.entries()) {
      this.batchProgress = { current: i + 1, total };
      void this.sendToResult(UI_EVENTS.RESULT_PROGRESS, { ...this.batchProgress });
      void this.deps.emit(UI_EVENTS.BATCH_PROGRESS, { ...this.batchProgress }).catch(() => {});
      try {
        const { text } = await this.deps.transcribeFile(path, {});
        if (text.trim() !== '') {
          blocks.push(batchBlock(fileName(path), text));
          items.push({ path, text });
        }
      } catch (e) {
        failedPaths.push(path);
        this.deps.log.error('Batch file transcription failed', { operation: 'processBatchFiles', path, error: toAppError(e).message });
      }
    }
    this.batchProgress = null;
    void this.deps.emit(UI_EVENTS.BATCH_PROGRESS, { done: true }).catch(() => {});

    if (blocks.length === 0 && failedPaths.length === 0) {
      await this.closeResultWindow();
      this.report('errors.no_speech_in_file');
      return;
    }
    const saved = items.length > 0 ? await this.save(items, 'Failed to save transcription files') : { folder: null, unsaved: [] };
    const folder = saved.folder;
    const text = joinBlocks(blocks);
    await resultReady;
    if (!this.resultOpen || this.resultGeneration !== generation) {
      // The window went before it listened: the transcripts are saved, nothing waits.
      this.deps.log.warn('The result window closed before the batch ended', { operation: 'processBatchFiles', folder });
    } else {
      await this.sendToResult(UI_EVENTS.RESULT_TEXT, { text, targetHwnd, folder, failedPaths, ...unsavedField(saved.unsaved) });
    }
    if (text !== '') this.callbacks.onResultReady?.(text);
  }

  /** Shows a single file's text in a new result window, with the transcripts that were not saved. */
  async openResultWindow(text: string, folder: string | null, unsaved: readonly string[] = []): Promise<void> {
    if (text === '') return;
    const targetHwnd = await this.captureTarget();
    await this.createResultWindow(
      () => void this.sendToResult(UI_EVENTS.RESULT_TEXT, { text, targetHwnd, folder, ...unsavedField(unsaved) }),
    );
    this.callbacks.onResultReady?.(text);
  }

  /** A new result window (replacing any earlier one) that runs `send` once it listens. */
  async createResultWindow(send: () => void): Promise<void> {
    await this.closeResultWindow();
    this.resultGeneration += 1;
    this.resultReady = new Promise<void>((resolve) => (this.resolveReady = resolve));
    const ready = () => {
      const resolve = this.resolveReady;
      this.resolveReady = null;
      resolve?.();
    };
    try {
      await this.deps.destroyWindow(RESULT_LABEL).catch(() => {});
      let signalled = false;
      this.readySubscription = this.deps.listen(UI_EVENTS.RESULT_READY, () => {
        if (signalled) return;
        signalled = true;
        send();
        ready();
      });
      this.retrySubscription = this.deps.listen(UI_EVENTS.RESULT_RETRY_FAILED, (payload) => {
        const paths = pathsOf(eventPayload(UI_EVENTS.RESULT_RETRY_FAILED, payload).paths);
        if (paths.length > 0) void this.processBatchFiles(paths);
      });
      await this.deps.createWindow({
        label: RESULT_LABEL,
        url: 'index.html?mode=result',
        title: this.deps.t('dialogs.transcription_result.title'),
        ...RESULT_WINDOW,
        ...APP_WINDOW_STYLE,
      });
      this.resultOpen = true;
      this.resultGone = this.deps.onWindowGone(RESULT_LABEL, () => {
        this.resultOpen = false;
        this.resultGone = null;
        ready();
      });
    } catch (e) {
      this.deps.log.error('Failed to open result window', { operation: 'createResultWindow', error: toAppError(e).message });
      this.resultOpen = false;
      ready();
    }
  }

  async closeResultWindow(): Promise<void> {
    this.readySubscription?.();
    this.retrySubscription?.();
    this.resultGone?.();
    this.readySubscription = this.retrySubscription = this.resultGone = null;
    // Whoever still waits for this window's ready signal goes on.
    this.resolveReady?.();
    this.resolveReady = null;
    if (!this.resultOpen) return;
    this.resultOpen = false;
    await this.deps.closeWindow(RESULT_LABEL).catch(() => {});
  }

  /** The user chose a track of the remembered video. */
  async handleTrackSelect(index: number): Promise<void> {
    const path = this.pendingVideoPath;
    this.showTrackDialog = false;
    this.pendingVideoPath = '';
    await this.publishState();
    if (path !== '') await this.transcribeAndShowResult(path, index);
  }

  async closeTrackDialog(): Promise<void> {
    this.showTrackDialog = false;
    this.pendingVideoPath = '';
    await this.publishState();
  }

  async openAboutWindow(): Promise<void> {
    await this.deps.engineCommand('open_about_window', {}).catch((e: unknown) =>
      this.deps.log.error('Failed to open about window', { operation: 'openAboutWindow', error: toAppError(e).message }),
    );
  }

  /** Closes the windows this controller opened. */
  async destroy(): Promise<void> {
    this.destroyed = true;
    await Promise.all([this.closeResultWindow(), this.closeTranscribeWindow()]);
  }

  private async publishState(): Promise<void> {
    const state = this.getState();
    this.callbacks.onStateChange?.(state);
    if (this.destroyed) return;
    if (state.showTrackDialog) {
      if (!this.transcribeOpen) await this.ensureTranscribeWindow();
      await this.deps.emitTo(TRANSCRIBE_LABEL, UI_EVENTS.TRANSCRIBE_STATE, state).catch(() => {});
    } else if (this.transcribeOpen) {
      await this.closeTranscribeWindow();
    }
  }

  private async ensureTranscribeWindow(): Promise<void> {
    try {
      await this.deps.destroyWindow(TRANSCRIBE_LABEL).catch(() => {});
      this.transcribeSubscriptions = [
        this.deps.listen(UI_EVENTS.TRANSCRIBE_READY, () => {
          void this.deps.emitTo(TRANSCRIBE_LABEL, UI_EVENTS.TRANSCRIBE_STATE, this.getState()).catch(() => {});
        }),
        this.deps.listen(UI_EVENTS.TRANSCRIBE_ACTION, (payload) => this.runAction(payload)),
      ];
      await this.deps.createWindow({
        label: TRANSCRIBE_LABEL,
        url: 'index.html?mode=transcribe',
        title: this.deps.t('dialogs.transcription_progress.title'),
        ...TRANSCRIBE_WINDOW,
        ...APP_WINDOW_STYLE,
      });
      this.transcribeOpen = true;
      this.transcribeSubscriptions.push(
        this.deps.onWindowGone(TRANSCRIBE_LABEL, () => {
          this.transcribeOpen = false;
          this.dropTranscribeSubscriptions();
        }),
      );
    } catch (e) {
      this.dropTranscribeSubscriptions();
      this.deps.log.error('Failed to open transcribe window', { operation: 'ensureTranscribeWindow', error: toAppError(e).message });
    }
  }

  private runAction(payload: unknown): void {
    const action = eventPayload(UI_EVENTS.TRANSCRIBE_ACTION, payload);
    if (action.type === 'track-select' && typeof action.trackIndex === 'number' && Number.isInteger(action.trackIndex)) {
      void this.handleTrackSelect(action.trackIndex);
    } else if (action.type === 'track-close') {
      void this.closeTrackDialog();
    }
  }

  private dropTranscribeSubscriptions(): void {
    const subscriptions = this.transcribeSubscriptions;
    this.transcribeSubscriptions = [];
    subscriptions.forEach((stop) => stop());
  }

  private async closeTranscribeWindow(): Promise<void> {
    this.dropTranscribeSubscriptions();
    if (!this.transcribeOpen) return;
    this.transcribeOpen = false;
    await this.deps.closeWindow(TRANSCRIBE_LABEL).catch(() => {});
  }

  private async captureTarget(): Promise<number | null> {
    try {
      const hwnd = await this.deps.invoke('capture_foreground_window');
      return typeof hwnd === 'number' ? hwnd : null;
    } catch {
      return null;
    }
  }

  /**
   * Writes the transcripts beside their files: the folder of the first one
   * written, and what was not saved (the back end names each item it did not
   * write; a failed command leaves them all unsaved).
   */
  private async save(items: { path: string; text: string }[], failure: string): Promise<SaveOutcome> {
    try {
      const answer = await this.deps.engineCommand('save_transcription_files', { items });
      const folder = typeof answer?.folder === 'string' ? answer.folder : null;
      if (answer?.success === true) return { folder, unsaved: [] };
      const named = Array.isArray(answer?.errors) ? answer.errors.filter((e): e is string => typeof e === 'string') : [];
      const unsaved = named.length > 0 ? named : items.map((item) => item.path);
      this.deps.log.warn(failure, { unsaved });
      return { folder, unsaved };
    } catch (e) {
      const error = toAppError(e).message;
      this.deps.log.error(failure, { error });
      return { folder: null, unsaved: [error] };
    }
  }

  private sendToResult(event: AppEvent, payload: unknown): Promise<unknown> {
    return this.deps.emitTo(RESULT_LABEL, event, payload).catch(() => {});
  }
}
