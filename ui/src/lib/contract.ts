// The back end's commands and the events pages hear or send, by name: each
// command with the argument object it takes and the answer it gives, each
// event with its payload. The typed client (api.ts) checks every call against
// these tables; the wire carries exactly the names and objects written here.
//
// Answers and payloads are described by shapes (shape.ts) that their types
// are read from; the contract test holds the running program's answers
// against them. `unknown` is left only where any JSON value may come: a
// setting's value, and the raw engine_command entry behind engineCommand.

import type { Size } from '../windows/windowSizes';
import { array, boolean, fittingMembers, json, literal, nullable, nullValue, number, object, openObject, optional, record, string, union, type Infer, type Shape } from './shape';
import type { BACKEND_EVENTS, STORE_RESET_EVENTS, TEXT_EVENTS, UI_EVENTS } from './events';

type Point = { x: number; y: number };
type Labelled<T = object> = T & { label?: string };
type NoArgs = Record<string, never>;

/** A file-type filter of the shell's open and save dialogs. */
export interface FileFilter {
  name: string;
  extensions: readonly string[];
}

export interface DialogOpenOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: readonly FileFilter[];
}

export interface DialogSaveOptions {
  title?: string;
  defaultPath?: string;
  filters?: readonly FileFilter[];
}

/** A monitor as the shell's work-area command describes it (physical pixels). */
export interface WorkAreaMonitor {
  position: Point;
  size: Size;
  workArea?: { left: number; top: number; right: number; bottom: number } | null;
  scale_factor?: number;
  name?: string;
}

/** Creation options of a page-made window, as the shell's creation command names them. */
export interface WindowOptions {
  label: string;
  url: string;
  title?: string;
  width?: number;
  height?: number;
  minWidth?: number;
  minHeight?: number;
  x?: number;
  y?: number;
  resizable?: boolean;
  center?: boolean;
  decorations?: boolean;
  transparent?: boolean;
  alwaysOnTop?: boolean;
  skipTaskbar?: boolean;
  visible?: boolean;
  focus?: boolean;
  shadow?: boolean;
}

/** A command entry: the argument object and the answer. */
interface Cmd<A, R> {
  args: A;
  answer: R;
}

/** The shell's own commands (window, dialogs, events, notifications, process) and the app commands beside the engine. */
interface ShellArgsTable {
  // Events between pages.
  'plugin:event|emit': { event: AppEvent; payload?: unknown };
  'plugin:event|emit_to': { target: string; event: AppEvent; payload?: unknown };
  'plugin:event|listen': { event: string };
  'plugin:event|unlisten': { event: string; eventId: unknown };
  // Windows; without a label the calling page's own.
  'plugin:window|show': Labelled;
  'plugin:window|hide': Labelled;
  'plugin:window|close': Labelled;
  'plugin:window|destroy': Labelled;
  'plugin:window|center': Labelled;
  'plugin:window|set_focus': Labelled;
  'plugin:window|unminimize': Labelled;
  'plugin:window|minimize': Labelled;
  'plugin:window|internal_toggle_maximize': Labelled;
  'plugin:window|start_dragging': Labelled;
  'plugin:window|is_visible': Labelled;
  'plugin:window|set_resizable': Labelled<{ value: boolean }>;
  'plugin:window|set_decorations': Labelled<{ value: boolean }>;
  'plugin:window|set_skip_taskbar': Labelled<{ value: boolean }>;
  'plugin:window|set_title': Labelled<{ value: string }>;
  'plugin:window|set_always_on_bottom': Labelled<{ value: boolean }>;
  'plugin:window|set_ignore_cursor_events': Labelled<{ value: boolean }>;
  'plugin:window|set_size': Labelled<{ value: Size & { unit?: 'physical' | 'logical' } }>;
  'plugin:window|set_min_size': Labelled<{ value: Size | null }>;
  'plugin:window|set_position': Labelled<{ value: Point & { unit?: 'physical' | 'logical' } }> | Labelled<{ value: Point; unit: 'physical' }>;
  'plugin:window|inner_size': Labelled;
  'plugin:window|outer_size': Labelled;
  'plugin:window|inner_position': Labelled;
  'plugin:window|outer_position': Labelled;
  'plugin:window|cursor_position': Labelled;
  'plugin:window|scale_factor': Labelled;
  'plugin:window|current_monitor': Labelled;
  'plugin:window|available_monitors': Labelled;
  'plugin:window|get_all_windows': NoArgs;
  'plugin:webview|set_webview_zoom': Labelled<{ value: number }>;
  'plugin:webview|create_webview_window': { options: WindowOptions };
  // Dialogs: the chosen path (paths when multiple), null when cancelled.
  'plugin:dialog|open': { options: DialogOpenOptions };
  'plugin:dialog|save': { options: DialogSaveOptions };
  'plugin:app|version': NoArgs;
  'plugin:process|exit': { code: number };
  'plugin:log|log': { level: number; message: string };
  'plugin:notification|is_permission_granted': NoArgs;
  'plugin:notification|request_permission': NoArgs;
  'plugin:notification|notify': { title: string; body: string };
  'plugin:updater|check': NoArgs;
  'plugin:updater|download': { rid: unknown };
  'plugin:updater|install': { rid: unknown };
  'plugin:updater|download_and_install': { rid: unknown };
  // The engine's own entry; pages go through engineCommand.
  engine_command: { command: string; params: Record<string, unknown> };
  // Windows and the application.
  set_window_topmost: { enabled: boolean };
  set_window_no_activate: { enabled: boolean };
  force_window_redraw: NoArgs;
  configure_window_transparency: { label: string };
  set_window_painted_region: { boxes: PaintedBox[] | null; viewportWidth: number; shown?: boolean };
  set_bar_glow: BarGlowReport;
  focus_window_by_label: { label: string };
  get_monitors_work_area: NoArgs;
  get_cursor_monitor_center: { barWidth: number; barHeight: number };
  exit_app: NoArgs;
  crashed_last_run: NoArgs;
  is_portable: NoArgs;
  show_update_notification: { title: string; body: string };
  open_licenses_window: NoArgs;
  get_third_party_licenses: NoArgs;
  // Hotkeys and the target window of insertion.
  update_recording_hotkey: { hotkey: string };
  update_repeat_hotkey: { hotkey: string };
  update_cancel_hotkey: { hotkey: string };
  configure_desktop_shortcuts: NoArgs;
  start_key_capture: NoArgs;
  cancel_key_capture: NoArgs;
  is_hotkeys_paused: NoArgs;
  get_target_window_hwnd: NoArgs;
  get_window_title: { hwnd: unknown };
  capture_foreground_window: NoArgs;
  insert_text: { text: string; method: 'auto'; targetHwnd: unknown };
  run_voice_command: { id: string };
  // The bar menu's commands on the last transcript, the clipboard and the hotkeys.
  copy_last_transcript: NoArgs;
  copy_to_clipboard: { text: string };
  improve_last_transcript: NoArgs;
  improve_clipboard_text: NoArgs;
  toggle_hotkeys_paused: NoArgs;
}

/** The engine's commands, sent as engine_command {command, params}. */
interface EngineArgsTable {
  // Settings.
  get_settings: NoArgs;
  get_setting: { key: string };
  set_setting: { key: string; value: unknown };
  reset_settings: NoArgs;
  bulk_update_settings: { updates: Record<string, unknown> };
  export_settings: { path: string };
  import_settings: { path: string };
  open_config_file: NoArgs;
  get_e2e_mode: NoArgs;
  get_data_folder_status: NoArgs;
  set_wizard_active: { active: boolean };
  get_system_info: NoArgs;
  get_autostart_status: NoArgs;
  enable_autostart: NoArgs;
  disable_autostart: NoArgs;
  get_run_as_admin_status: NoArgs;
  set_run_as_admin: { enabled: boolean };
  report_frontend_error: { area: string; message: string; stack: string | null; code: string };
  // Profiles.
  list_profiles: NoArgs;
  get_effective_profile: NoArgs;
  set_active_profile: { id: string };
  list_capturable_targets: NoArgs;
  capture_foreground_exe: NoArgs;
  // Recording and recognition.
  get_audio_devices: NoArgs;
  refresh_audio_devices: NoArgs;
  start_recording: { device_index: unknown; target_hwnd: unknown };
  stop_recording: NoArgs;
  cancel_recording: NoArgs;
  has_retry_audio: NoArgs;
  retry_transcription: NoArgs;
  cancel_llm_postprocess: NoArgs;
  transcribe_file: { path: string; language: string | null; audio_track_index: number | null };
  get_audio_tracks: { path: string };
  save_text_file: { content: string; default_name: string; filetypes: unknown };
  save_transcription_files: { items: unknown[] };
  get_last_transcript: NoArgs;
  // Microphones and sound.
  test_all_microphones: NoArgs;
  test_microphone_streaming: { device_name: string | null; duration_ms: number };
  stop_mic_test_streaming: NoArgs;
  check_microphone_permission: NoArgs;
  get_devices_extended: { test_devices: boolean };
  get_device_calibration: { device_name: string };
  diagnose_error: { error_message: string };
  list_audio_output_devices: NoArgs;
  preview_sound: { sound_type: 'start' | 'stop' | 'error'; volume: number };
  get_preview_status: NoArgs;
  // Models.
  get_models: NoArgs;
  get_available_models: NoArgs;
  download_model: { model_id: string; service: string };
  download_ggml_hf: { repo: string; file: string };
  cancel_download: { task_id: string };
  delete_model: { model_id: string };
  load_model: { model_id: string };
  unload_model: NoArgs;
  warmup_model: NoArgs;
  check_model_status: { service: string; model_id: string };
  get_gpu_status: NoArgs;
  list_gpus: NoArgs;
  find_external_engine_models: NoArgs;
  link_external_model: { engine: string; model_id: string; dir_name?: string; files: { local_name: string; source_path: string }[] };
  scan_external_models: { model_id: string };
  import_external_model: { model_id: string; source_path: string };
  open_model_folder: { path: string };
  open_models_folder: NoArgs;
  get_models_disk_space: NoArgs;
  find_legacy_models_roots: NoArgs;
  search_models: { query: string; filter: string; limit: number };
  list_hf_files: { repo: string; ext?: string };
  // Cloud keys and remote servers.
  test_openai_key: { api_key?: string };
  test_yandex_key: { api_key?: string };
  test_remote_server: { url: string; api_key?: string };
  scan_network_servers: { port: number; timeout: number };
  browse_file: { title: string; filters: FileFilter[] };
  // Text enhancement.
  list_llm_models_meta: NoArgs;
  list_loaded_llm_models: NoArgs;
  test_llm: NoArgs;
  get_llm_prompt: { mode: string; language: string };
  list_local_llm_catalog: NoArgs;
  load_local_llm: NoArgs;
  delete_local_llm: { model_id: string };
  download_local_llm: { model_id: string };
  download_hf_gguf: { repo: string; file: string };
  search_hf_gguf: { query: string; sort: string };
  get_llm_usage: NoArgs;
  reset_llm_usage: NoArgs;
  get_openrouter_balance: NoArgs;
  read_text_file: { path: string };
  // History.
  get_history: { limit: number; starred_only: boolean; cursor?: unknown };
  search_history: { query: string; limit: number; starred_only: boolean };
  delete_history_entry: { id: number };
  toggle_history_star: { id: number };
  update_history_text: { id: number; text: string };
  clear_history: { delete_files: boolean };
  clear_stats: NoArgs;
  get_history_stats: NoArgs;
  get_daily_activity: { days: number };
  get_history_full_text: NoArgs;
  export_history: { path: string; format: string };
  read_history_audio: { id: number };
  retranscribe_from_history: { id: number };
  rerefine_from_history: { id: number; mode: string };
  get_voice_command_stats: NoArgs;
  // Voice commands and clean-up.
  try_voice_command_match: { text: string; language: string };
  open_voice_commands_log: NoArgs;
  add_hallucination: { phrase: string };
  open_hallucination_file: NoArgs;
  // Performance.
  get_performance_stats: NoArgs;
  clear_cache: NoArgs;
  recommend_now: { locale: string };
  run_perf_test: Record<string, unknown> & { locale: string };
  cancel_perf_test: NoArgs;
  find_largest_recording: NoArgs;
  // Folders, links, windows and diagnostics.
  open_folder_path: { path: string };
  open_url: { url: string };
  open_logs_folder: NoArgs;
  open_recordings_folder: NoArgs;
  open_about_window: NoArgs;
  export_diagnostics: { path: string };
  get_diagnostics_bundle: NoArgs;
  send_feedback: { category: string; message: string; contact: string | null; attach_diagnostics: boolean };
}

// The answers' shapes. An answer is checked against these by the contract
// test; pages get their types from them (Infer), so a page reads only what the
// back end sends.

const SIZE = object({ width: number, height: number });
const POINT = object({ x: number, y: number });
const EDGES = object({ left: number, top: number, right: number, bottom: number });
/** A monitor as the window commands describe it (physical pixels). */
const MONITOR = object({ name: nullable(string), position: POINT, size: SIZE, scale_factor: number, work_area: EDGES });
/** A monitor as the shell's work-area command describes it (physical pixels). */
const WORK_AREA_MONITOR = object({ position: POINT, size: SIZE, workArea: EDGES, isPrimary: boolean });
/** Every setting by its key; the settings store reads each value. */
const SETTINGS = record(json);
const SUCCESS = object({ success: boolean });
/** A folder or file the desktop was asked to show. */
const OPENED_PATH = object({ path: string, success: boolean });
/** A file dialog's outcome: the chosen path, or cancelled. */
const DIALOG_PATH = object({ success: boolean, cancelled: optional(boolean), path: optional(string) });
/** A download that started, or the file that was already there. */
const DOWNLOAD_STARTED = object({ status: string, model_id: optional(string), path: optional(string) });
const AUTOSTART = object({ enabled: boolean, exe_path: nullable(string) });
const EFFECTIVE_PROFILE = object({ id: nullable(string), name: nullable(string), source: string });
const VOICE_COMMAND_COUNT = object({ command_id: string, fire_count: number, last_fired_at: number });
const AUDIO_DEVICES = object({
  default_device: nullable(string),
  devices: array(
    object({
      channels: number,
      index: number,
      is_default: boolean,
      is_input: boolean,
      is_output: boolean,
      name: string,
      sample_rate: number,
    }),
  ),
});
/** A check of a cloud key or a remote server; a server's own details are copied in beside these. */
const KEY_TEST = openObject({
  success: boolean,
  error: optional(string),
  code: optional(string),
  http_status: optional(number),
  elapsed_ms: optional(number),
  response: optional(string),
});
/** A model the hub's search found. */
const HUB_MODEL = object({
  model_id: string,
  name: string,
  author: string,
  downloads: number,
  likes: number,
  tags: array(string),
  size_str: string,
  size_bytes: number,
  language: optional(string),
  languages: optional(string),
  format_type: string,
  description: string,
  license_name: string,
  last_modified: string,
});
const HISTORY_ENTRY = object({
  id: number,
  timestamp: string,
  text: string,
  language: string,
  duration_secs: nullable(number),
  model_id: string,
  service: string,
  audio_path: nullable(string),
  is_starred: boolean,
  segments: nullable(string),
  raw_text: nullable(string),
  llm_mode: nullable(string),
  llm_provider: nullable(string),
  llm_model: nullable(string),
  audio_exists: boolean,
});

/** The answer of each of the shell's commands. */
export const SHELL_ANSWERS = {
  // Events between pages; listen answers the listener's id.
  'plugin:event|emit': nullValue,
  'plugin:event|emit_to': nullValue,
  'plugin:event|listen': number,
  'plugin:event|unlisten': nullValue,
  // Windows; without a label the calling page's own.
  'plugin:window|show': nullValue,
  'plugin:window|hide': nullValue,
  'plugin:window|close': nullValue,
  'plugin:window|destroy': nullValue,
  'plugin:window|center': nullValue,
  'plugin:window|set_focus': nullValue,
  'plugin:window|unminimize': nullValue,
  'plugin:window|minimize': nullValue,
  'plugin:window|internal_toggle_maximize': nullValue,
  'plugin:window|start_dragging': nullValue,
  'plugin:window|is_visible': boolean,
  'plugin:window|set_resizable': nullValue,
  'plugin:window|set_decorations': nullValue,
  'plugin:window|set_skip_taskbar': nullValue,
  'plugin:window|set_title': nullValue,
  'plugin:window|set_always_on_bottom': nullValue,
  'plugin:window|set_ignore_cursor_events': nullValue,
  'plugin:window|set_size': nullValue,
  'plugin:window|set_min_size': nullValue,
  'plugin:window|set_position': nullValue,
  'plugin:window|inner_size': SIZE,
  'plugin:window|outer_size': SIZE,
  'plugin:window|inner_position': POINT,
  'plugin:window|outer_position': POINT,
  'plugin:window|cursor_position': POINT,
  'plugin:window|scale_factor': number,
  'plugin:window|current_monitor': nullable(MONITOR),
  'plugin:window|available_monitors': array(MONITOR),
  'plugin:window|get_all_windows': array(string),
  'plugin:webview|set_webview_zoom': nullValue,
  'plugin:webview|create_webview_window': nullValue,
  // Dialogs: the chosen path (paths when multiple), null when cancelled.
  'plugin:dialog|open': union(string, array(string), nullValue),
  'plugin:dialog|save': nullable(string),
  'plugin:app|version': string,
  'plugin:process|exit': nullValue,
  'plugin:log|log': nullValue,
  'plugin:notification|is_permission_granted': boolean,
  'plugin:notification|request_permission': string,
  'plugin:notification|notify': nullValue,
  // An offered update, or null when the running version is the newest.
  'plugin:updater|check': nullable(
    object({
      rid: number,
      available: boolean,
      version: string,
      currentVersion: string,
      date: nullable(string),
      body: nullable(string),
    }),
  ),
  'plugin:updater|download': object({ path: string }),
  'plugin:updater|install': nullValue,
  'plugin:updater|download_and_install': nullValue,
  // The engine's own entry; pages go through engineCommand, typed by ENGINE_ANSWERS.
  engine_command: json,
  // Windows and the application.
  set_window_topmost: nullValue,
  set_window_no_activate: nullValue,
  force_window_redraw: nullValue,
  configure_window_transparency: nullValue,
  set_window_painted_region: nullValue,
  set_bar_glow: boolean,
  focus_window_by_label: nullValue,
  get_monitors_work_area: array(WORK_AREA_MONITOR),
  get_cursor_monitor_center: object({ x: number, y: number, monitorX: number, monitorY: number }),
  // Never answers: the program ends.
  exit_app: nullValue,
  crashed_last_run: boolean,
  is_portable: boolean,
  show_update_notification: nullValue,
  open_licenses_window: nullValue,
  get_third_party_licenses: string,
  // Hotkeys and the target window of insertion.
  update_recording_hotkey: nullValue,
  update_repeat_hotkey: nullValue,
  update_cancel_hotkey: nullValue,
  configure_desktop_shortcuts: nullValue,
  start_key_capture: nullValue,
  cancel_key_capture: nullValue,
  is_hotkeys_paused: boolean,
  get_target_window_hwnd: nullable(number),
  get_window_title: string,
  capture_foreground_window: nullable(number),
  insert_text: object({ chars_inserted: number, method_used: string }),
  run_voice_command: nullValue,
  // The bar menu's commands on the last transcript, the clipboard and the hotkeys: whether they did it.
  copy_last_transcript: boolean,
  copy_to_clipboard: nullValue,
  improve_last_transcript: boolean,
  improve_clipboard_text: boolean,
  toggle_hotkeys_paused: boolean,
} satisfies { [C in keyof ShellArgsTable]: Shape<unknown> };

type ShellAnswerTypes = { [C in keyof ShellArgsTable]: Infer<(typeof SHELL_ANSWERS)[C]> };
// Interfaces, so that an answer of a generic command name stays the table's entry.
interface ShellAnswers extends ShellAnswerTypes {}
type ShellCommandTypes = { [C in keyof ShellArgsTable]: Cmd<ShellArgsTable[C], ShellAnswers[C]> };
export interface ShellCommands extends ShellCommandTypes {}

/** The answer of each engine command. */
export const ENGINE_ANSWERS = {
  // Settings.
  get_settings: SETTINGS,
  get_setting: json,
  set_setting: object({ key: string, success: boolean, synced_model: nullable(string) }),
  reset_settings: object({ status: string }),
  bulk_update_settings: object({ applied: array(string), success: boolean, synced_model: nullable(string) }),
  export_settings: object({ path: string, status: string }),
  import_settings: object({ imported_keys: array(string), skipped_keys: array(string), status: string }),
  open_config_file: OPENED_PATH,
  get_e2e_mode: object({ active: boolean, updater_check_delay_ms: optional(number), updater_recheck_ms: optional(number) }),
  get_data_folder_status: object({
    writable: boolean,
    path: optional(string),
    error: optional(string),
    earlier_folder: optional(object({ path: string, in_use: string })),
    store_resets: optional(array(object({ event: string, backup: optional(string) }))),
  }),
  set_wizard_active: SUCCESS,
  get_system_info: object({
    app_version: string,
    cpu_count: number,
    cpu_model: string,
    cpu_percent: number,
    disk_free_gb: number,
    engine: string,
    gpu_available: boolean,
    gpu_name: nullable(string),
    kernel_version: string,
    platform: string,
    platform_version: string,
    ram_percent: number,
    ram_total_mb: number,
    ram_used_mb: number,
    tray_icon_shown: boolean,
    desktop_session: optional(
      object({ type: string, desktop: string, xwayland: boolean, focused_window_known: optional(boolean) }),
    ),
    hotkey_path: optional(object({ path: string, trigger: string, configurable: boolean, input_devices: optional(boolean) })),
    voice_commands: object({
      audit_log_enabled: boolean,
      audit_log_size_kb_today: number,
      command_count: number,
      enabled: boolean,
      prefix_en: string,
      prefix_ru: string,
      top_commands: array(VOICE_COMMAND_COUNT),
      total_fires: number,
    }),
    vram_percent: number,
    vram_total_mb: number,
    vram_used_mb: number,
  }),
  get_autostart_status: AUTOSTART,
  enable_autostart: AUTOSTART,
  disable_autostart: AUTOSTART,
  get_run_as_admin_status: object({ elevated: boolean, enabled: boolean, justRelaunched: boolean, supported: boolean }),
  set_run_as_admin: object({ elevated: boolean, enabled: boolean, supported: boolean }),
  report_frontend_error: object({ ok: boolean }),
  // Profiles.
  list_profiles: object({ active_id: string, enabled: boolean, profiles: union(array(record(json)), nullValue) }),
  get_effective_profile: EFFECTIVE_PROFILE,
  set_active_profile: EFFECTIVE_PROFILE,
  list_capturable_targets: object({
    processes: array(object({ exe: string, icon: nullable(string) })),
    windows: array(object({ exe: string, icon: nullable(string), title: string })),
  }),
  capture_foreground_exe: object({ exe: nullable(string) }),
  // Recording and recognition.
  get_audio_devices: AUDIO_DEVICES,
  refresh_audio_devices: AUDIO_DEVICES,
  start_recording: object({ status: string }),
  stop_recording: object({ status: string, reason: optional(string) }),
  cancel_recording: object({ status: string, reason: optional(string) }),
  has_retry_audio: object({ available: boolean }),
  retry_transcription: object({ status: string }),
  cancel_llm_postprocess: object({ cancelled: boolean }),
  transcribe_file: object({ duration_ms: number, file: string, success: boolean, text: string }),
  get_audio_tracks: object({
    tracks: array(
      object({
        bitrate: optional(number),
        channels: optional(number),
        codec: optional(string),
        index: number,
        language: optional(string),
        sample_rate: optional(number),
        title: optional(string),
      }),
    ),
  }),
  save_text_file: DIALOG_PATH,
  save_transcription_files: object({ errors: array(string), folder: nullable(string), success: boolean, written: number }),
  get_last_transcript: object({ text: nullable(string) }),
  // Microphones and sound.
  test_all_microphones: object({
    alternative_devices: array(record(json)),
    devices: array(
      object({
        api: string,
        error: nullable(string),
        has_signal: boolean,
        index: number,
        is_default: boolean,
        is_primary: boolean,
        name: string,
        needs_resampling: boolean,
        peak_level: number,
        unstable: boolean,
        working: boolean,
        working_sample_rate: nullable(number),
      }),
    ),
    hints: array(json),
    unstable_count: number,
  }),
  test_microphone_streaming: object({ status: string }),
  stop_mic_test_streaming: object({ status: string }),
  check_microphone_permission: object({ granted: boolean, hint: nullable(string), message: string }),
  get_devices_extended: object({
    devices: array(
      object({
        channels: number,
        default_sample_rate: number,
        hostapi: number,
        hostapi_name: string,
        is_default: boolean,
        name: string,
        test_error: nullable(string),
        test_status: string,
      }),
    ),
  }),
  get_device_calibration: object({
    calibrated: boolean,
    noise_floor_db: optional(nullable(number)),
    speech_ceiling_db: optional(nullable(number)),
    sample_count: optional(number),
  }),
  diagnose_error: object({ code: string, hint: string, message: string }),
  list_audio_output_devices: object({ devices: array(object({ is_default: boolean, name: string })) }),
  preview_sound: SUCCESS,
  get_preview_status: object({ ready: boolean, service: string }),
  // Models.
  get_models: object({
    models: array(
      object({
        description: string,
        id: string,
        is_installed: boolean,
        is_loaded: boolean,
        languages: array(string),
        name: string,
        path: nullable(string),
        service: string,
        size: string,
        size_bytes: number,
        source: string,
      }),
    ),
  }),
  get_available_models: object({
    models: array(
      object({
        description: string,
        engine: string,
        format: string,
        id: string,
        installed: boolean,
        languages: array(string),
        loaded: boolean,
        local_path: nullable(string),
        name: string,
        service: optional(string),
        size_bytes: number,
      }),
    ),
  }),
  download_model: DOWNLOAD_STARTED,
  download_ggml_hf: DOWNLOAD_STARTED,
  cancel_download: object({ status: string }),
  // Deleted, or refused for now while the model is in use.
  delete_model: union(
    object({ model_id: string, path: string, success: boolean }),
    object({ model_id: string, status: literal('busy'), reason: string }),
  ),
  load_model: object({ model_id: string, status: string }),
  unload_model: object({ status: string, reason: optional(string) }),
  warmup_model: object({ status: string }),
  check_model_status: object({ downloading: boolean, installed: boolean }),
  get_gpu_status: object({ fallback_reason: nullable(string), model: nullable(string), on_gpu: boolean }),
  list_gpus: object({
    configured: string,
    configured_present: boolean,
    gpu_restart_pending: boolean,
    gpus: array(
      object({
        id: string,
        name: string,
        vendorId: number,
        deviceId: number,
        isDiscrete: boolean,
        vulkanIndex: nullable(number),
        dxgiIndex: nullable(number),
        vramDedicatedMb: number,
        vramSharedMb: number,
      }),
    ),
    pinned_vulkan_index: nullable(number),
  }),
  find_external_engine_models: object({ models: array(record(json)) }),
  link_external_model: object({ copied: number, linked: number, skipped: number, status: string, target: string }),
  scan_external_models: object({ found: array(object({ model_id: string, path: string, size_bytes: number })) }),
  import_external_model: object({ path: string, status: string, model_id: optional(string), size_bytes: optional(number) }),
  open_model_folder: OPENED_PATH,
  open_models_folder: OPENED_PATH,
  get_models_disk_space: object({ free_bytes: number, path: string }),
  find_legacy_models_roots: object({
    roots: array(object({ path: string, source: string, ggml: number, parakeet: number, gigaam: number, total: number })),
  }),
  search_models: object({ models: array(HUB_MODEL), error: optional(string) }),
  list_hf_files: object({ files: array(object({ file: string, quant: string, size_bytes: number, size_str: string })) }),
  // Cloud keys and remote servers.
  test_openai_key: KEY_TEST,
  test_yandex_key: KEY_TEST,
  test_remote_server: KEY_TEST,
  scan_network_servers: object({ local_ip: string, scanned_port: number, servers: array(record(json)) }),
  browse_file: DIALOG_PATH,
  // Text enhancement.
  list_llm_models_meta: object({ models: array(record(json)) }),
  list_loaded_llm_models: object({ models: array(string), reachable: boolean, supported: boolean }),
  test_llm: object({
    elapsed_ms: number,
    success: boolean,
    error: optional(string),
    code: optional(string),
    reason: optional(string),
    model_loaded: optional(nullable(boolean)),
    warning: optional(json),
  }),
  get_llm_prompt: object({ default_body: string, guard: string }),
  list_local_llm_catalog: object({
    loaded: boolean,
    models: array(
      object({
        active: boolean,
        downloaded: boolean,
        file: string,
        id: string,
        license: string,
        name: string,
        path: string,
        recommended_lang: string,
        repo: string,
        size_mb: number,
        thinking: boolean,
      }),
    ),
  }),
  load_local_llm: object({ loaded: boolean }),
  delete_local_llm: object({ success: boolean, model_id: string, path: string }),
  download_local_llm: DOWNLOAD_STARTED,
  download_hf_gguf: DOWNLOAD_STARTED,
  search_hf_gguf: object({ models: array(HUB_MODEL) }),
  get_llm_usage: object({
    usage: array(
      object({
        provider: string,
        prompt_tokens: number,
        completion_tokens: number,
        cost_usd: number,
        requests: number,
        today_prompt_tokens: number,
        today_completion_tokens: number,
        today_cost_usd: number,
        today_requests: number,
        month_prompt_tokens: number,
        month_completion_tokens: number,
        month_cost_usd: number,
        month_requests: number,
      }),
    ),
  }),
  reset_llm_usage: SUCCESS,
  get_openrouter_balance: object({
    success: boolean,
    remaining: nullable(number),
    total_credits: nullable(number),
    total_usage: nullable(number),
    low: boolean,
    threshold: number,
  }),
  read_text_file: object({ content: string }),
  // History.
  get_history: object({ entries: array(HISTORY_ENTRY), has_more: boolean, next_cursor: nullable(number), total: number }),
  search_history: object({ entries: array(HISTORY_ENTRY) }),
  delete_history_entry: SUCCESS,
  toggle_history_star: object({ id: number, is_starred: boolean }),
  update_history_text: object({ id: number, text: string }),
  clear_history: object({ deleted: number }),
  clear_stats: SUCCESS,
  get_history_stats: object({
    avg_duration: number,
    disk_bytes: number,
    model_breakdown: array(object({ model_id: string, count: number })),
    month_count: number,
    month_duration: number,
    month_words: number,
    record_day: nullable(object({ date: string, count: number, duration: number })),
    streak_days: number,
    today_count: number,
    today_duration: number,
    today_words: number,
    top_model: string,
    total_chars: number,
    total_count: number,
    total_duration: number,
    total_words: number,
  }),
  get_daily_activity: object({ days: array(object({ count: number, date: string })) }),
  get_history_full_text: object({ count: number, text: string }),
  export_history: object({ count: number, path: string, status: string }),
  read_history_audio: object({ data: string, mime: string }),
  retranscribe_from_history: object({ duration_secs: nullable(number), status: string }),
  rerefine_from_history: object({
    id: number,
    text: string,
    raw_text: string,
    llm_mode: string,
    llm_provider: string,
    llm_model: string,
  }),
  get_voice_command_stats: object({ stats: array(VOICE_COMMAND_COUNT) }),
  // Voice commands and clean-up.
  try_voice_command_match: object({
    outcome: string,
    language: optional(string),
    reason: optional(string),
    normalised_tail: optional(string),
    command_id: optional(string),
    phrase: optional(string),
    distance: optional(number),
    action_kind: optional(string),
    action_target: optional(string),
  }),
  open_voice_commands_log: object({ kind: string, path: string, success: boolean }),
  add_hallucination: object({ count: optional(number), phrase: optional(string), success: boolean, error: optional(string), message: optional(string) }),
  open_hallucination_file: OPENED_PATH,
  // Performance.
  get_performance_stats: object({
    cpu_count: number,
    cpu_percent: number,
    current_model: nullable(string),
    engine: string,
    is_api_service: boolean,
    last_transcription_ms: nullable(number),
    model_status: string,
    ram_mb: number,
    ram_percent: number,
    ram_process_percent: number,
    service: string,
    vram_mb: number,
    vram_percent: number,
    vram_total_mb: number,
  }),
  clear_cache: object({
    cleared_bytes: number,
    cleared_files: number,
    cleared_mb: number,
    errors: nullable(array(string)),
    success: boolean,
  }),
  recommend_now: object({
    default_bench_set: array(string),
    recommendation: object({
      config: object({
        gpu_device: string,
        model_id: string,
        ort_accelerator: string,
        service: string,
        whisper_accelerator: string,
      }),
      reason_i18n_key: string,
      rule_name: string,
    }),
    snapshot: object({
      discrete_gpu_id: string,
      discrete_gpu_name: string,
      has_discrete_gpu: boolean,
      has_integrated_gpu: boolean,
      installed_model_count: number,
      integrated_gpu_id: string,
      integrated_gpu_name: string,
      locale: string,
      max_vram_dedicated_mb: number,
      ram_mb: number,
    }),
  }),
  run_perf_test: object({ generation: number, status: string }),
  cancel_perf_test: object({ status: string }),
  find_largest_recording: object({ duration_sec: number, path: nullable(string), size_bytes: number }),
  // Folders, links, windows and diagnostics.
  open_folder_path: OPENED_PATH,
  open_url: SUCCESS,
  open_logs_folder: OPENED_PATH,
  open_recordings_folder: OPENED_PATH,
  open_about_window: SUCCESS,
  export_diagnostics: object({ path: string, status: string }),
  get_diagnostics_bundle: object({ bundle: string }),
  send_feedback: object({ sent: boolean, reason: optional(string) }),
} satisfies { [C in keyof EngineArgsTable]: Shape<unknown> };

type EngineAnswerTypes = { [C in keyof EngineArgsTable]: Infer<(typeof ENGINE_ANSWERS)[C]> };
// Interfaces, so that an answer of a generic command name stays the table's entry.
interface EngineAnswers extends EngineAnswerTypes {}
type EngineCommandTypes = { [C in keyof EngineArgsTable]: Cmd<EngineArgsTable[C], EngineAnswers[C]> };
export interface EngineCommands extends EngineCommandTypes {}

export type ShellCommand = keyof ShellCommands;
/** The shell's window commands by their name after `plugin:window|`. */
export type WindowCommand = { [K in ShellCommand]: K extends `plugin:window|${infer N}` ? N : never }[ShellCommand];
export type EngineCommand = keyof EngineCommands;
export type ShellArgs<C extends ShellCommand> = ShellCommands[C]['args'];
export type ShellAnswer<C extends ShellCommand> = ShellCommands[C]['answer'];
export type EngineParams<C extends EngineCommand> = EngineCommands[C]['args'];
export type EngineAnswer<C extends EngineCommand> = EngineCommands[C]['answer'];

type ValueOf<T> = T[keyof T];

/**
 * Every event a page hears or sends: the back end's "bv:" events, the ones
 * pages send each other, the shell's window events and the menu's actions.
 * EVENT_PAYLOADS below types the payloads pages read.
 */
export type AppEvent =
  | ValueOf<typeof BACKEND_EVENTS>
  | ValueOf<typeof UI_EVENTS>
  | ValueOf<typeof TEXT_EVENTS>
  | ValueOf<typeof STORE_RESET_EVENTS>
  | 'bv:mic_test_error'
  | 'bv:updater_state_changed'
  | 'bv:updater_state_request'
  | 'bv:settings_window_ready'
  | 'bv:about_window_ready'
  // The shell's window events (the page's own window).
  | 'window://moved'
  | 'window://resized'
  | 'window://focus'
  | 'window://blur'
  | 'window://close-requested'
  | 'window://scale-changed'
  | 'display-config-changed'
  | 'device-changed'
  | 'updater://download-progress'
  | 'log://log'
  // Hotkeys: capture in the settings and the wizard, presses of the recording hotkey.
  | 'hotkey-capture-progress'
  | 'hotkey-capture-result'
  | 'hotkey-start-recording'
  | 'hotkey-stop-recording'
  // Between the interface's own windows.
  | 'open-settings'
  | 'settings-changed-externally'
  | 'settings:accent-changed'
  | 'settings:always-on-top-changed'
  | 'splash:progress'
  | 'splash:status'
  | 'splash:ready'
  | 'tooltip:update'
  | 'tooltip:hide'
  | 'tooltip:action'
  | 'coach:dismiss'
  | 'crash:dismiss'
  | 'crash:showlog'
  | 'cpudg:dismiss'
  | 'cpudg:download'
  | 'context-menu:measured'
  | `context-menu:${string}`;

/** An error event: the back end's text and code beside whatever the sender adds. */
const ERROR_EVENT = openObject({ error: string, code: optional(string), reason: optional(string) });

/**
 * The payloads of the events pages read, by event. Senders add fields of
 * their own to some, and several places send the same event with different
 * fields, so most members are optional; a handler still checks each one it
 * reads. An event not named here has an `unknown` payload.
 */
export const EVENT_PAYLOADS = {
  'bv:error': openObject({ message: optional(json), details: optional(json), kind: optional(json) }),
  'bv:settings_changed': object({ key: string, value: json }),
  'bv:mic_test_level': openObject({ level: number }),
  'bv:mic_test_error': openObject({ error: string }),
  'bv:transcription_progress': openObject({ stage: optional(string), percent: optional(number) }),
  'bv:transcription_completed': openObject({
    text: optional(string),
    cancelled: optional(boolean),
    reason: optional(string),
    auto_insert: optional(boolean),
    file: optional(string),
    duration_ms: optional(number),
  }),
  'bv:transcription_error': ERROR_EVENT,
  'bv:llm_processing': object({ active: boolean }),
  'bv:llm_error': ERROR_EVENT,
  'bv:llm_download_progress': openObject({ model_id: string, percent: number }),
  'bv:llm_download_completed': openObject({ model_id: string }),
  'bv:llm_download_error': openObject({ model_id: optional(string), error: string }),
  // Between the interface's own windows.
  'bv:model_busy': object({ active: boolean }),
  'bv:batch_progress': openObject({ current: optional(number), total: optional(number), done: optional(boolean) }),
  'bv:result_retry_failed': object({ paths: array(string) }),
  'bv:transcribe_action': openObject({ type: string, trackIndex: optional(number) }),
  'splash:status': openObject({ key: string, model: optional(string) }),
  'context-menu:measured': openObject({ width: number, height: number, report: optional(json) }),
  'log://log': openObject({ level: number, message: string }),
  'bv:result_text': openObject({
    text: string,
    targetHwnd: nullable(number),
    folder: nullable(string),
    failedPaths: optional(array(string)),
    unsaved: optional(array(string)),
  }),
  'bv:result_progress': openObject({ current: number, total: number }),
  'bv:transcribe_state': openObject({ showTrackDialog: boolean, pendingVideoPath: string }),
  'settings:accent-changed': openObject({ color: string }),
  'settings:always-on-top-changed': openObject({ enabled: boolean }),
  // Key capture: the keys held so far, then the outcome.
  'hotkey-capture-progress': array(string),
  'hotkey-capture-result': openObject({ keys: optional(array(string)), hotkey: optional(string), cancelled: optional(boolean) }),
} satisfies { [E in AppEvent]?: Shape<unknown> };

type EventPayloadTypes = { [E in keyof typeof EVENT_PAYLOADS]: Infer<(typeof EVENT_PAYLOADS)[E]> };
interface EventPayloads extends EventPayloadTypes {}
/** The payload a handler of `E` gets. */
export type EventPayload<E extends AppEvent> = E extends keyof EventPayloads ? EventPayloads[E] : unknown;

/** The members of an `event` payload that have the contract's types; any other member is left out. */
export function eventPayload<E extends keyof EventPayloads>(event: E, payload: unknown): Partial<EventPayloads[E]> {
  return fittingMembers<EventPayloads[E]>(EVENT_PAYLOADS[event] as Shape<EventPayloads[E]>, payload);
}

/** One glow around the mic's round face: a box-shadow's blur radius (CSS pixels) and colour [red, green, blue of 0 to 255, alpha 0 to 1]. */
export interface GlowRing {
  blur: number;
  color: [number, number, number, number];
}

/**
 * The idle mic's glow for the shell to draw: the face's box (CSS pixels of
 * the page, null: no glow for the shell), its resting and full glows, and
 * whether the breathe runs. The shell answers whether it draws it.
 */
export type BarGlowReport =
  | { face: null; viewportWidth: number }
  | { face: { x: number; y: number; width: number; height: number }; rings: [GlowRing, GlowRing]; running: boolean; viewportWidth: number };

/** A box a transparent window's page paints, in its CSS pixels, corners rounded by `radius`. */
export interface PaintedBox {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
  /** A square turned by 45 degrees: the diamond inside the box. */
  diamond?: boolean;
  /** The plain colour the box paints, [red, green, blue] of 0 to 255. */
  fill?: [number, number, number];
}
