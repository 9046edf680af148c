// How the main window answers the back end's dictation, download and model
// events: the transcribing flags, the retry offer, the bar's notices, error
// toasts and dialogs, the tray's model switch and the CPU downgrade.

import { isFolderShownInstead } from '../lib/ipc';
import { downloadErrorKey, isCancelledDownload, isModelLoadingError, isNoModelError } from '../lib/errorWording';
import { BACKEND_EVENTS, UI_EVENTS } from '../lib/events';
import type { PresentedError } from './errorPresenter';
import type { DictationStore } from '../stores/dictation.svelte';
import type { ModelStore } from '../stores/models.svelte';
import type { EmitFn, EngineCommandFn, ListenFn } from '../lib/api';
import { toAppError } from '../lib/api';

export const RETRY_TOAST_MS = 10_000;
export const ERROR_TOAST_MS = 6000;
export const MODEL_LOADING_TOAST_MS = 4000;
export const WATCHDOG_TOAST_MS = 6000;
export const CPU_DOWNGRADE_TOAST_MS = 8000;

type Notice = (message: string, options?: { duration?: number }) => void;

export interface DictationReactionDeps {
  listen: ListenFn;
  /** Sends a page event to every window (this one included). */
  emit: EmitFn;
  engineCommand: EngineCommandFn;
  models: Pick<ModelStore, 'models' | 'selectModel' | 'loadModel' | 'refreshModels' | 'retryFailedDownload' | 'failedDownloads' | 'offerCpuDowngrade'>;
  dictation: Pick<
    DictationStore,
    'setTranscribing' | 'setTranscriptionProgress' | 'markRetryAvailable' | 'clearRetry' | 'retryTranscription' | 'recordSilenceNotice'
  >;
  present(error: PresentedError): void;
  notifyWarning: Notice;
  notifyError: Notice;
  notifyWithAction(message: string, severity: 'error', action: { label: string; onClick: () => void }, options?: { duration?: number }): void;
  sendOsNotification(title: string, body: string): Promise<void>;
  /** Puts a text on the system clipboard. */
  copyText(text: string): Promise<unknown>;
  t(key: string, params?: Record<string, unknown>): string;
  friendlyError(error: unknown): string;
  log: {
    info(message: string, context?: Record<string, unknown>): void;
    warn(message: string, context?: Record<string, unknown>): void;
    error(message: string, context?: Record<string, unknown>): void;
  };
}

const record = (payload: unknown): Record<string, unknown> =>
  payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
const text = (value: unknown): string => (typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value));

export function installDictationReactions(deps: DictationReactionDeps): () => void {
  const component = { component: 'App' };
  let cpuDowngradeSeen = false;

  const quietly = (what: string) => (e: unknown) => deps.log.warn(`${what}: ${toAppError(e).message}`, component);

  async function onTranscriptionError(payload: unknown): Promise<void> {
    const p = record(payload);
    const error = text(p.error);
    deps.dictation.setTranscribing(false);
    deps.log.error('Transcription error', { ...component, file: p.file ?? null, error });
    const message = deps.friendlyError(p);
    if (p.file === undefined || p.file === null) {
      let available = false;
      try {
        available = record(await deps.engineCommand('has_retry_audio')).available === true;
      } catch {
        available = false;
      }
      if (available) {
        deps.dictation.markRetryAvailable();
        deps.notifyWithAction(
          message,
          'error',
          { label: deps.t('common.retry'), onClick: () => void deps.dictation.retryTranscription() },
          { duration: RETRY_TOAST_MS },
        );
        return;
      }
    }
    deps.notifyError(message, { duration: ERROR_TOAST_MS });
    deps.sendOsNotification(deps.t('dialogs.error.transcription_error'), message).catch(quietly('OS notification failed'));
  }

  function onDownloadError(payload: unknown): void {
    const p = record(payload);
    const id = text(p.model_id);
    const error = text(p.error);
    if (isCancelledDownload(p)) return;
    const key = downloadErrorKey(p);
    const folder = text(p.folder);
    deps.present({
      title: deps.t('dialogs.error.download_error'),
      message: deps.t(key, { model: id }),
      details: error,
      // Where a model file fetched by other means goes: "Try again" finds it there.
      folder:
        folder === ''
          ? null
          : {
              label: deps.t('dialogs.model_download.folder_hint'),
              path: folder,
              open: () =>
                void deps.engineCommand('open_folder_path', { path: folder }).catch((e: unknown) => {
                  if (!isFolderShownInstead(e)) quietly('Opening the models folder failed')(e);
                }),
              copy: () => deps.copyText(folder),
            },
      action: {
        label: deps.t('common.retry'),
        onClick: () => {
          // The model store records the failure from the same event; read it when the user asks.
          const failed = deps.models.failedDownloads.find((f) => f.modelId === id);
          const service = deps.models.models.find((m) => m.id === id)?.service;
          const retry = failed ?? { modelId: id, service: typeof service === 'string' && service !== '' ? service : 'whisper-cpp', error, timestamp: 0 };
          deps.models.retryFailedDownload(retry).catch(quietly('Download retry failed'));
        },
      },
    });
  }

  async function onTraySwitchModel(payload: unknown): Promise<void> {
    const id = text(record(payload).model_id);
    deps.log.info('Tray: switching model', { ...component, model_id: id });
    try {
      await deps.models.selectModel(id);
      await deps.models.loadModel(id);
    } catch (e) {
      deps.notifyError(deps.friendlyError(e), { duration: ERROR_TOAST_MS });
    }
  }

  function onRecordingError(payload: unknown): void {
    const p = record(payload);
    const error = text(p.error);
    deps.log.error('Recording error', { ...component, error });
    if (isModelLoadingError(p)) {
      deps.notifyWarning(deps.t('dialogs.error.model_loading_wait'), { duration: MODEL_LOADING_TOAST_MS });
      return;
    }
    if (isNoModelError(p)) {
      deps.dictation.recordSilenceNotice('no_model');
      return;
    }
    const message = deps.friendlyError(p);
    deps.notifyError(message, { duration: ERROR_TOAST_MS });
    deps.sendOsNotification(deps.t('dialogs.error.recording_error'), message).catch(quietly('OS notification failed'));
  }

  function onCpuDowngrade(payload: unknown): void {
    if (cpuDowngradeSeen) return;
    cpuDowngradeSeen = true;
    const p = record(payload);
    const target = text(p.target);
    if (p.target_installed === true) {
      deps.models.loadModel(target).catch(quietly('CPU downgrade load failed'));
      deps.notifyWarning(deps.t('models.cpu_downgrade_applied', { target }), { duration: CPU_DOWNGRADE_TOAST_MS });
    } else {
      deps.models.offerCpuDowngrade(target);
    }
  }

  const unlisteners = [
    deps.listen(BACKEND_EVENTS.TRANSCRIPTION_ERROR, (payload) => void onTranscriptionError(payload)),
    deps.listen(BACKEND_EVENTS.DOWNLOAD_ERROR, onDownloadError),
    deps.listen(BACKEND_EVENTS.TRANSCRIPTION_STARTED, () => deps.dictation.setTranscribing(true)),
    deps.listen(BACKEND_EVENTS.TRANSCRIPTION_PROGRESS, (payload) => {
      const p = record(payload);
      const percent = Number(p.percent);
      deps.dictation.setTranscriptionProgress(text(p.stage), Number.isFinite(percent) ? percent : 0);
    }),
    deps.listen(BACKEND_EVENTS.TRANSCRIPTION_COMPLETED, (payload) => {
      const p = record(payload);
      deps.dictation.setTranscribing(false);
      deps.dictation.clearRetry();
      if (p.cancelled !== true) return;
      if (p.reason === 'silence' || p.reason === 'no_audio') deps.dictation.recordSilenceNotice('silence');
      else if (p.reason === 'too_short') deps.dictation.recordSilenceNotice('too_short');
    }),
    deps.listen(BACKEND_EVENTS.RECORDING_ERROR, onRecordingError),
    deps.listen(BACKEND_EVENTS.TRAY_SWITCH_MODEL, (payload) => void onTraySwitchModel(payload)),
    deps.listen(BACKEND_EVENTS.MODEL_MISSING, () => {
      deps.log.warn('Model missing: opening the model setup', component);
      deps.models.refreshModels().catch(quietly('Refreshing the model list failed'));
      deps.emit(UI_EVENTS.LAUNCH_MODEL_SETUP, null).catch(quietly('Emitting launch_model_setup failed'));
    }),
    deps.listen(BACKEND_EVENTS.RECORDING_STOPPED, (payload) => {
      if (record(payload).reason !== 'watchdog_timeout') return;
      deps.dictation.setTranscribing(false);
      deps.notifyWarning(deps.t('errors.transcription_watchdog_reset'), { duration: WATCHDOG_TOAST_MS });
    }),
    deps.listen(BACKEND_EVENTS.RECORDING_CANCELLED, () => {
      deps.dictation.setTranscribing(false);
      deps.dictation.clearRetry();
    }),
    deps.listen(BACKEND_EVENTS.CPU_DOWNGRADE, onCpuDowngrade),
  ];
  return () => unlisteners.forEach((unlisten) => unlisten());
}
