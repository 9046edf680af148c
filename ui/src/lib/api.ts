// The interface's error type and its client for the back end's commands,
// with one wrapper per command the views call directly.

import { engineCommand } from '../app/engine';
import { logger } from '../app/logger';
import { invoke } from './ipc';

export const UNKNOWN_ERROR_CODE = 'UNKNOWN';

export class AppError extends Error {
  readonly code: string;
  readonly details?: unknown;

  constructor(message: string, code: string = UNKNOWN_ERROR_CODE, details?: unknown) {
    super(message);
    this.name = 'AppError';
    this.code = code;
    this.details = details;
  }
}

export function toAppError(value: unknown): AppError {
  if (value instanceof AppError) return value;
  if (value instanceof Error) return new AppError(value.message, UNKNOWN_ERROR_CODE, { stack: value.stack });
  if (typeof value === 'string') return new AppError(value);
  return new AppError(String(value), UNKNOWN_ERROR_CODE, value);
}

export interface InvokeOptions {
  /** No error log (the caller reports the failure itself). */
  silent?: boolean;
  component?: string;
}

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export function createApi(send: Invoke = invoke, engine: typeof engineCommand = engineCommand) {
  /** Calls an IPC command; a failure is logged once (unless silent) and rethrown as an AppError. */
  async function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}, options: InvokeOptions = {}): Promise<T> {
    try {
      return (await send(name, args)) as T;
    } catch (error) {
      const converted = toAppError(error);
      if (!options.silent) {
        try {
          logger.error(`Invoke failed: ${name}`, {
            component: options.component ?? 'api',
            command: name,
            error: { message: converted.message, code: converted.code },
          });
        } catch {
          // A failed log must not hide the command's own error.
        }
      }
      throw converted;
    }
  }

  const none = async (promise: Promise<unknown>) => void (await promise);

  return {
    invokeCommand,
    setWindowTopmost: (enabled: boolean) => none(invokeCommand('set_window_topmost', { enabled })),
    setWindowNoActivate: (enabled: boolean) => none(invokeCommand('set_window_no_activate', { enabled })),
    forceWindowRedraw: () => none(invokeCommand('force_window_redraw')),
    exitApp: () => none(invokeCommand('exit_app')),
    crashedLastRun: async () => (await invokeCommand('crashed_last_run')) === true,
    configureWindowTransparency: (label: string) => none(invokeCommand('configure_window_transparency', { label })),
    getMonitorsWorkArea: () => invokeCommand<unknown[]>('get_monitors_work_area'),
    getCursorMonitorCenter: (barWidth: number, barHeight: number) =>
      invokeCommand<{ x: number; y: number; monitorX: number; monitorY: number }>('get_cursor_monitor_center', { barWidth, barHeight }),
    updateRecordingHotkey: (hotkey: string) => invokeCommand('update_recording_hotkey', { hotkey }),
    updateRepeatHotkey: (hotkey: string) => invokeCommand('update_repeat_hotkey', { hotkey }),
    updateCancelHotkey: (hotkey: string) => invokeCommand('update_cancel_hotkey', { hotkey }),
    startKeyCapture: () => none(invokeCommand('start_key_capture')),
    cancelKeyCapture: () => none(invokeCommand('cancel_key_capture')),
    getTargetWindowHwnd: () => invokeCommand<unknown>('get_target_window_hwnd'),
    getWindowTitle: (hwnd: unknown) => invokeCommand<string>('get_window_title', { hwnd }),
    saveTextFile: async (content: string, defaultName: string, filetypes: unknown) => {
      const answer = (await engine('save_text_file', { content, default_name: defaultName, filetypes })) as { success?: unknown } | null;
      return answer?.success === true;
    },
    saveTranscriptionFiles: async (items: unknown[]) => {
      const answer = (await engine('save_transcription_files', { items })) as { folder?: unknown } | null;
      return typeof answer?.folder === 'string' ? { folder: answer.folder } : null;
    },
    openFolderPath: (path: string) => none(engine('open_folder_path', { path })),
    openUrl: (url: string) => none(engine('open_url', { url })),
    openLogsFolder: () => none(engine('open_logs_folder')),
  };
}

export const api = createApi();
