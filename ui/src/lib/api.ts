// The interface's typed client of the back end: every command a page sends
// and every engine command goes through invoke/engineCommand here, checked
// against the tables in contract.ts (name, argument object, answer), and every
// event a page hears or sends through listen/onBackendEvent/emit/emitTo,
// checked against its list of event names. The wire is the one ipc.ts and
// engine.ts carry: the same names and argument objects. Also the interface's
// error type and one wrapper per command the views call directly.

import { engineCommand as sendEngineCommand, onBackendEvent as listenBackend, type EngineCommandOptions } from '../app/engine';
import { logger } from '../app/logger';
import { IpcError, invoke as sendInvoke, listen as listenEvent, type BackendErrorCode } from './ipc';
import type { AppEvent, BarGlowReport, DialogOpenOptions, EngineAnswer, EngineCommand, EngineParams, EventPayload, FileFilter, ShellAnswer, ShellArgs, ShellCommand } from './contract';

export type { FileFilter } from './contract';

/** Sends one of the shell's commands (contract.ts: ShellCommands). */
export type InvokeFn = <C extends ShellCommand>(cmd: C, args?: ShellArgs<C>) => Promise<ShellAnswer<C>>;
/** Sends one engine command (contract.ts: EngineCommands) with the engine's time-outs. */
export type EngineCommandFn = <C extends EngineCommand>(
  name: C,
  params?: EngineParams<C>,
  options?: EngineCommandOptions,
) => Promise<EngineAnswer<C>>;

export const invoke: InvokeFn = (cmd, args) => sendInvoke(cmd, args ?? {}) as Promise<never>;

export const engineCommand: EngineCommandFn = (name, params, options) =>
  sendEngineCommand(name, params ?? {}, options) as Promise<never>;

/** Calls `handler` with the payload of every `event`; answers the function that stops it. */
export type ListenFn = (event: AppEvent, handler: (payload: unknown) => void) => () => void;
/** Calls `handler` with the payload of every `event`, typed by the contract's EVENT_PAYLOADS. */
export type TypedListenFn = <E extends AppEvent>(event: E, handler: (payload: EventPayload<E>) => void) => () => void;
/** Sends `event` with `payload` to every window. */
export type EmitFn = (event: AppEvent, payload: unknown) => Promise<unknown>;

/**
 * listen for one event. A payload is the sender's JSON, typed by the
 * contract's EVENT_PAYLOADS; the handler still checks each field it reads.
 */
export const listen: TypedListenFn = (event, handler) => listenEvent(event, handler);

/** listen, unsubscribing once however often the answered function is called. */
export const onBackendEvent: TypedListenFn = (event, handler) => listenBackend(event, handler);

export const emit: EmitFn = (event, payload) => invoke('plugin:event|emit', { event, payload });

/** Sends `event` with `payload` to the window labelled `target` only. */
export const emitTo = (target: string, event: AppEvent, payload: unknown): Promise<unknown> =>
  invoke('plugin:event|emit_to', { target, event, payload });

/** The code of a failure that did not come from the back end (a fault of the page itself). */
export const UNKNOWN_ERROR_CODE = 'UNKNOWN';

export class AppError extends Error {
  /** The back end's code (BackendErrorCode), or UNKNOWN_ERROR_CODE for a failure of the page itself. */
  readonly code: BackendErrorCode | typeof UNKNOWN_ERROR_CODE;
  /** The back end's name for a specific refusal, when it gives one. */
  readonly reason?: string;
  readonly details?: unknown;

  constructor(
    message: string,
    code: BackendErrorCode | typeof UNKNOWN_ERROR_CODE = UNKNOWN_ERROR_CODE,
    details?: unknown,
    reason?: string,
  ) {
    super(message);
    this.name = 'AppError';
    this.code = code;
    this.details = details;
    if (reason !== undefined) this.reason = reason;
  }
}

export function toAppError(value: unknown): AppError {
  if (value instanceof AppError) return value;
  if (value instanceof IpcError) return new AppError(value.message, value.code, { stack: value.stack }, value.reason);
  if (value instanceof Error) return new AppError(value.message, UNKNOWN_ERROR_CODE, { stack: value.stack });
  if (typeof value === 'string') return new AppError(value);
  return new AppError(String(value), UNKNOWN_ERROR_CODE, value);
}

export interface InvokeOptions {
  /** No error log (the caller reports the failure itself). */
  silent?: boolean;
  component?: string;
}

/** The saved levels of a microphone (decibels), from `get_device_calibration`. */
export interface DeviceCalibration {
  calibrated?: boolean;
  noise_floor_db?: number | null;
  speech_ceiling_db?: number | null;
}

/** A recording device with its test result, from `get_devices_extended`. */
export interface ExtendedDevice {
  name: string;
  is_default?: boolean;
  test_status?: string;
  test_error?: string | null;
}

/** A playback device, from `list_audio_output_devices`. */
export interface OutputDevice {
  name: string;
  is_default?: boolean;
}

export function createApi(send: InvokeFn = invoke, engine: EngineCommandFn = engineCommand) {
  /** Calls a shell command; a failure is logged once (unless silent) and rethrown as an AppError. */
  async function invokeCommand<C extends ShellCommand>(
    name: C,
    args?: ShellArgs<C>,
    options: InvokeOptions = {},
  ): Promise<ShellAnswer<C>> {
    try {
      return await send(name, args);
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
    /** Hands the idle mic's glow to the shell: whether the shell draws it (the page then draws none). */
    setBarGlow: async (report: BarGlowReport) => (await invokeCommand('set_bar_glow', report)) === true,
    exitApp: () => none(invokeCommand('exit_app')),
    crashedLastRun: async () => (await invokeCommand('crashed_last_run')) === true,
    /** The shell's open-file dialog for one file: the chosen path, or null when cancelled. */
    chooseFile: async (filters: FileFilter[] = []) => {
      const chosen = await invokeCommand('plugin:dialog|open', { options: { multiple: false, filters } });
      return typeof chosen === 'string' ? chosen : null;
    },
    /** The shell's folder dialog titled `title`, starting at `defaultPath` when given: the chosen folder, or null when cancelled. */
    chooseFolder: async (title: string, defaultPath?: string) => {
      const options: DialogOpenOptions = { directory: true, multiple: false, title };
      if (defaultPath) options.defaultPath = defaultPath;
      const chosen = await invokeCommand('plugin:dialog|open', { options }, { silent: true });
      return typeof chosen === 'string' ? chosen : null;
    },
    /** The shell's save dialog proposing `defaultPath`: the chosen path, or null when cancelled. */
    chooseSavePath: async (defaultPath: string, filters: FileFilter[] = []) => {
      const chosen = await invokeCommand('plugin:dialog|save', { options: { defaultPath, filters } });
      return typeof chosen === 'string' ? chosen : null;
    },
    historyDiskBytes: async () => {
      const stats = await engine('get_history_stats');
      return typeof stats?.disk_bytes === 'number' ? stats.disk_bytes : null;
    },
    addHallucination: (phrase: string) => engine('add_hallucination', { phrase }),
    openHallucinationFile: () => none(engine('open_hallucination_file')),
    clearHistory: () => none(engine('clear_history', { delete_files: true })),
    openConfigFile: () => none(engine('open_config_file')),
    exportSettings: (path: string) => none(engine('export_settings', { path })),
    importSettings: (path: string) => none(engine('import_settings', { path })),
    configureWindowTransparency: (label: string) => none(invokeCommand('configure_window_transparency', { label })),
    getMonitorsWorkArea: () => invokeCommand('get_monitors_work_area'),
    getCursorMonitorCenter: (barWidth: number, barHeight: number) =>
      invokeCommand('get_cursor_monitor_center', { barWidth, barHeight }),
    updateRecordingHotkey: (hotkey: string) => invokeCommand('update_recording_hotkey', { hotkey }),
    updateRepeatHotkey: (hotkey: string) => invokeCommand('update_repeat_hotkey', { hotkey }),
    updateCancelHotkey: (hotkey: string) => invokeCommand('update_cancel_hotkey', { hotkey }),
    configureDesktopShortcuts: () => none(invokeCommand('configure_desktop_shortcuts')),
    startKeyCapture: () => none(invokeCommand('start_key_capture')),
    cancelKeyCapture: () => none(invokeCommand('cancel_key_capture')),
    getTargetWindowHwnd: () => invokeCommand('get_target_window_hwnd'),
    getWindowTitle: (hwnd: unknown) => invokeCommand('get_window_title', { hwnd }),
    saveTextFile: async (content: string, defaultName: string, filetypes: unknown) => {
      const answer = await engine('save_text_file', { content, default_name: defaultName, filetypes });
      return answer?.success === true;
    },
    saveTranscriptionFiles: async (items: unknown[]) => {
      const answer = await engine('save_transcription_files', { items });
      return typeof answer?.folder === 'string' ? { folder: answer.folder } : null;
    },
    openFolderPath: (path: string) => none(engine('open_folder_path', { path })),
    openUrl: (url: string) => none(engine('open_url', { url })),
    openLogsFolder: () => none(engine('open_logs_folder')),
    // The Recognition page's models on disk.
    modelsDiskSpace: () => engine('get_models_disk_space'),
    findLegacyModelsRoots: () => engine('find_legacy_models_roots'),
    openModelsFolder: () => none(engine('open_models_folder')),
    // Appearance and Audio pages, microphone diagnostics.
    emitToAll: (event: AppEvent, payload: unknown) => none(invokeCommand('plugin:event|emit', { event, payload }, { silent: true })),
    getPreviewStatus: async () => {
      const answer = await engine('get_preview_status');
      return { ready: Boolean(answer?.ready) };
    },
    getDeviceCalibration: (deviceName: string) => engine('get_device_calibration', { device_name: deviceName }),
    testMicrophoneStreaming: (deviceName: string | null, durationMs: number) =>
      none(engine('test_microphone_streaming', { device_name: deviceName, duration_ms: durationMs })),
    stopMicTestStreaming: () => none(engine('stop_mic_test_streaming')),
    checkMicrophonePermission: async () => {
      const answer = await engine('check_microphone_permission');
      return typeof answer?.granted === 'boolean' ? { granted: answer.granted } : null;
    },
    getDevicesExtended: async (testDevices: boolean) => {
      const answer = await engine('get_devices_extended', { test_devices: testDevices });
      return Array.isArray(answer?.devices) ? (answer.devices as ExtendedDevice[]) : [];
    },
    diagnoseError: async (errorMessage: string) => {
      const answer = await engine('diagnose_error', { error_message: errorMessage });
      return typeof answer?.code === 'string' ? answer.code : null;
    },
    listAudioOutputDevices: async () => {
      const answer = await engine('list_audio_output_devices');
      return Array.isArray(answer?.devices) ? (answer.devices as OutputDevice[]) : [];
    },
    previewSound: (soundType: 'start' | 'stop' | 'error', volume: number) => none(engine('preview_sound', { sound_type: soundType, volume })),
    // Cloud keys and the remote server. The back end caps the remote test and the scan at 30 s itself:
    // the page waits longer, so that the back end's own answer is what the user reads.
    testOpenaiKey: (params: { api_key?: string }) => engine('test_openai_key', params),
    testYandexKey: (params: { api_key?: string }) => engine('test_yandex_key', params),
    testRemoteServer: (params: { url: string; api_key?: string }) => engine('test_remote_server', params, { timeout: 40_000 }),
    scanNetworkServers: () => engine('scan_network_servers', { port: 9000, timeout: 0.5 }, { timeout: 45_000 }),
    browseFile: async (title: string, filters: { name: string; extensions: string[] }[]) => {
      const answer = await engine('browse_file', { title, filters });
      return typeof answer?.path === 'string' ? answer.path : null;
    },
  };
}

export const api = createApi();
