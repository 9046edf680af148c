// The back end's commands and the events pages hear or send, by name: each
// command with the argument object it takes and the answer it gives, each
// event with its payload. The typed client (api.ts) checks every call against
// these tables; the wire carries exactly the names and objects written here.
//
// An answer or payload typed `unknown` is one the caller reads field by field
// (the back end's JSON is not trusted to have a shape).

import type { Size } from '../windows/windowSizes';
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
export interface ShellCommands {
  // Events between pages.
  'plugin:event|emit': Cmd<{ event: AppEvent; payload?: unknown }, unknown>;
  'plugin:event|emit_to': Cmd<{ target: string; event: AppEvent; payload?: unknown }, unknown>;
  'plugin:event|listen': Cmd<{ event: string }, unknown>;
  'plugin:event|unlisten': Cmd<{ event: string; eventId: unknown }, unknown>;
  // Windows; without a label the calling page's own.
  'plugin:window|show': Cmd<Labelled, unknown>;
  'plugin:window|hide': Cmd<Labelled, unknown>;
  'plugin:window|close': Cmd<Labelled, unknown>;
  'plugin:window|destroy': Cmd<Labelled, unknown>;
  'plugin:window|center': Cmd<Labelled, unknown>;
  'plugin:window|set_focus': Cmd<Labelled, unknown>;
  'plugin:window|unminimize': Cmd<Labelled, unknown>;
  'plugin:window|minimize': Cmd<Labelled, unknown>;
  'plugin:window|internal_toggle_maximize': Cmd<Labelled, unknown>;
  'plugin:window|start_dragging': Cmd<Labelled, unknown>;
  'plugin:window|is_visible': Cmd<Labelled, unknown>;
  'plugin:window|set_resizable': Cmd<Labelled<{ value: boolean }>, unknown>;
  'plugin:window|set_decorations': Cmd<Labelled<{ value: boolean }>, unknown>;
  'plugin:window|set_skip_taskbar': Cmd<Labelled<{ value: boolean }>, unknown>;
  'plugin:window|set_always_on_bottom': Cmd<Labelled<{ value: boolean }>, unknown>;
  'plugin:window|set_ignore_cursor_events': Cmd<Labelled<{ value: boolean }>, unknown>;
  'plugin:window|set_size': Cmd<Labelled<{ value: Size & { unit?: 'physical' | 'logical' } }>, unknown>;
  'plugin:window|set_min_size': Cmd<Labelled<{ value: Size | null }>, unknown>;
  'plugin:window|set_position': Cmd<
    Labelled<{ value: Point & { unit?: 'physical' | 'logical' } }> | Labelled<{ value: Point; unit: 'physical' }>,
    unknown
  >;
  'plugin:window|inner_size': Cmd<Labelled, Size>;
  'plugin:window|outer_size': Cmd<Labelled, Size>;
  'plugin:window|inner_position': Cmd<Labelled, Point>;
  'plugin:window|outer_position': Cmd<Labelled, Point>;
  'plugin:window|cursor_position': Cmd<Labelled, Point>;
  'plugin:window|scale_factor': Cmd<Labelled, number>;
  'plugin:window|current_monitor': Cmd<Labelled, unknown>;
  'plugin:window|available_monitors': Cmd<Labelled, { position: Point; scale_factor?: number }[]>;
  'plugin:window|get_all_windows': Cmd<NoArgs, unknown>;
  'plugin:webview|set_webview_zoom': Cmd<Labelled<{ value: number }>, unknown>;
  'plugin:webview|create_webview_window': Cmd<{ options: WindowOptions }, unknown>;
  // Dialogs: the chosen path (paths when multiple), null when cancelled.
  'plugin:dialog|open': Cmd<{ options: DialogOpenOptions }, unknown>;
  'plugin:dialog|save': Cmd<{ options: DialogSaveOptions }, string | null>;
  'plugin:app|version': Cmd<NoArgs, string>;
  'plugin:process|exit': Cmd<{ code: number }, unknown>;
  'plugin:log|log': Cmd<{ level: number; message: string }, unknown>;
  'plugin:notification|is_permission_granted': Cmd<NoArgs, unknown>;
  'plugin:notification|request_permission': Cmd<NoArgs, unknown>;
  'plugin:notification|notify': Cmd<{ title: string; body: string }, unknown>;
  'plugin:updater|check': Cmd<NoArgs, unknown>;
  'plugin:updater|download': Cmd<{ rid: unknown }, unknown>;
  'plugin:updater|install': Cmd<{ rid: unknown }, unknown>;
  'plugin:updater|download_and_install': Cmd<{ rid: unknown }, unknown>;
  // The engine's own entry; pages go through engineCommand.
  engine_command: Cmd<{ command: string; params: Record<string, unknown> }, unknown>;
  // Windows and the application.
  set_window_topmost: Cmd<{ enabled: boolean }, unknown>;
  set_window_no_activate: Cmd<{ enabled: boolean }, unknown>;
  force_window_redraw: Cmd<NoArgs, unknown>;
  configure_window_transparency: Cmd<{ label: string }, unknown>;
  set_window_painted_region: Cmd<{ boxes: PaintedBox[] | null; viewportWidth: number }, unknown>;
  focus_window_by_label: Cmd<{ label: string }, unknown>;
  get_monitors_work_area: Cmd<NoArgs, WorkAreaMonitor[]>;
  get_cursor_monitor_center: Cmd<{ barWidth: number; barHeight: number }, { x: number; y: number; monitorX: number; monitorY: number }>;
  exit_app: Cmd<NoArgs, unknown>;
  crashed_last_run: Cmd<NoArgs, unknown>;
  is_portable: Cmd<NoArgs, unknown>;
  show_update_notification: Cmd<{ title: string; body: string }, unknown>;
  open_licenses_window: Cmd<NoArgs, unknown>;
  get_third_party_licenses: Cmd<NoArgs, string>;
  // Hotkeys and the target window of insertion.
  update_recording_hotkey: Cmd<{ hotkey: string }, unknown>;
  update_repeat_hotkey: Cmd<{ hotkey: string }, unknown>;
  update_cancel_hotkey: Cmd<{ hotkey: string }, unknown>;
  start_key_capture: Cmd<NoArgs, unknown>;
  cancel_key_capture: Cmd<NoArgs, unknown>;
  is_hotkeys_paused: Cmd<NoArgs, unknown>;
  get_target_window_hwnd: Cmd<NoArgs, unknown>;
  get_window_title: Cmd<{ hwnd: unknown }, string>;
  capture_foreground_window: Cmd<NoArgs, unknown>;
  insert_text: Cmd<{ text: string; method: 'auto'; targetHwnd: unknown }, unknown>;
  run_voice_command: Cmd<{ id: string }, unknown>;
  // The bar menu's commands on the last transcript, the clipboard and the hotkeys.
  copy_last_transcript: Cmd<NoArgs, unknown>;
  improve_last_transcript: Cmd<NoArgs, unknown>;
  improve_clipboard_text: Cmd<NoArgs, unknown>;
  toggle_hotkeys_paused: Cmd<NoArgs, unknown>;
}

/** The engine's commands, sent as engine_command {command, params}. */
export interface EngineCommands {
  // Settings.
  get_settings: Cmd<NoArgs, unknown>;
  get_setting: Cmd<{ key: string }, unknown>;
  set_setting: Cmd<{ key: string; value: unknown }, unknown>;
  reset_settings: Cmd<NoArgs, unknown>;
  bulk_update_settings: Cmd<{ updates: Record<string, unknown> }, unknown>;
  export_settings: Cmd<{ path: string }, unknown>;
  import_settings: Cmd<{ path: string }, unknown>;
  open_config_file: Cmd<NoArgs, unknown>;
  get_e2e_mode: Cmd<NoArgs, unknown>;
  get_data_folder_status: Cmd<NoArgs, unknown>;
  set_wizard_active: Cmd<{ active: boolean }, unknown>;
  get_system_info: Cmd<NoArgs, unknown>;
  get_autostart_status: Cmd<NoArgs, unknown>;
  enable_autostart: Cmd<NoArgs, unknown>;
  disable_autostart: Cmd<NoArgs, unknown>;
  get_run_as_admin_status: Cmd<NoArgs, unknown>;
  set_run_as_admin: Cmd<{ enabled: boolean }, unknown>;
  report_frontend_error: Cmd<{ area: string; message: string; stack: string | null; code: string }, unknown>;
  // Profiles.
  list_profiles: Cmd<NoArgs, unknown>;
  get_effective_profile: Cmd<NoArgs, unknown>;
  set_active_profile: Cmd<{ id: string }, unknown>;
  list_capturable_targets: Cmd<NoArgs, unknown>;
  capture_foreground_exe: Cmd<NoArgs, unknown>;
  // Recording and recognition.
  get_audio_devices: Cmd<NoArgs, unknown>;
  refresh_audio_devices: Cmd<NoArgs, unknown>;
  start_recording: Cmd<{ device_index: unknown; target_hwnd: unknown }, unknown>;
  stop_recording: Cmd<NoArgs, unknown>;
  cancel_recording: Cmd<NoArgs, unknown>;
  has_retry_audio: Cmd<NoArgs, unknown>;
  retry_transcription: Cmd<NoArgs, unknown>;
  cancel_llm_postprocess: Cmd<NoArgs, unknown>;
  transcribe_file: Cmd<{ path: string; language: string | null; audio_track_index: number | null }, unknown>;
  get_audio_tracks: Cmd<{ path: string }, { tracks?: unknown } | null>;
  save_text_file: Cmd<{ content: string; default_name: string; filetypes: unknown }, unknown>;
  save_transcription_files: Cmd<{ items: unknown[] }, unknown>;
  get_last_transcript: Cmd<NoArgs, unknown>;
  // Microphones and sound.
  test_all_microphones: Cmd<NoArgs, unknown>;
  test_microphone_streaming: Cmd<{ device_name: string | null; duration_ms: number }, unknown>;
  stop_mic_test_streaming: Cmd<NoArgs, unknown>;
  check_microphone_permission: Cmd<NoArgs, unknown>;
  get_devices_extended: Cmd<{ test_devices: boolean }, unknown>;
  get_device_calibration: Cmd<{ device_name: string }, unknown>;
  diagnose_error: Cmd<{ error_message: string }, unknown>;
  list_audio_output_devices: Cmd<NoArgs, unknown>;
  preview_sound: Cmd<{ sound_type: 'start' | 'stop' | 'error'; volume: number }, unknown>;
  get_preview_status: Cmd<NoArgs, unknown>;
  // Models.
  get_models: Cmd<NoArgs, unknown>;
  get_available_models: Cmd<NoArgs, unknown>;
  download_model: Cmd<{ model_id: string; service: string }, unknown>;
  download_ggml_hf: Cmd<{ repo: string; file: string }, unknown>;
  cancel_download: Cmd<{ task_id: string }, unknown>;
  delete_model: Cmd<{ model_id: string }, unknown>;
  load_model: Cmd<{ model_id: string }, unknown>;
  unload_model: Cmd<NoArgs, unknown>;
  warmup_model: Cmd<NoArgs, unknown>;
  check_model_status: Cmd<{ service: string; model_id: string }, unknown>;
  get_gpu_status: Cmd<NoArgs, unknown>;
  list_gpus: Cmd<NoArgs, unknown>;
  find_external_engine_models: Cmd<NoArgs, unknown>;
  link_external_model: Cmd<
    { engine: string; model_id: string; dir_name?: string; files: { local_name: string; source_path: string }[] },
    unknown
  >;
  scan_external_models: Cmd<{ model_id: string }, unknown>;
  import_external_model: Cmd<{ model_id: string; source_path: string }, unknown>;
  open_model_folder: Cmd<{ path: string }, unknown>;
  open_models_folder: Cmd<NoArgs, unknown>;
  get_models_disk_space: Cmd<NoArgs, unknown>;
  find_legacy_models_roots: Cmd<NoArgs, unknown>;
  search_models: Cmd<{ query: string; filter: string; limit: number }, unknown>;
  list_hf_files: Cmd<{ repo: string; ext?: string }, unknown>;
  // Cloud keys and remote servers.
  test_openai_key: Cmd<{ api_key?: string }, unknown>;
  test_yandex_key: Cmd<{ api_key?: string }, unknown>;
  test_remote_server: Cmd<{ url: string; api_key?: string }, unknown>;
  scan_network_servers: Cmd<{ port: number; timeout: number }, unknown>;
  browse_file: Cmd<{ title: string; filters: FileFilter[] }, unknown>;
  // Text enhancement.
  list_llm_models_meta: Cmd<NoArgs, unknown>;
  list_loaded_llm_models: Cmd<NoArgs, unknown>;
  test_llm: Cmd<NoArgs, unknown>;
  get_llm_prompt: Cmd<{ mode: string; language: string }, unknown>;
  list_local_llm_catalog: Cmd<NoArgs, unknown>;
  load_local_llm: Cmd<NoArgs, unknown>;
  delete_local_llm: Cmd<{ model_id: string }, unknown>;
  download_local_llm: Cmd<{ model_id: string }, unknown>;
  download_hf_gguf: Cmd<{ repo: string; file: string }, unknown>;
  search_hf_gguf: Cmd<{ query: string; sort: string }, unknown>;
  get_llm_usage: Cmd<NoArgs, unknown>;
  reset_llm_usage: Cmd<NoArgs, unknown>;
  get_openrouter_balance: Cmd<NoArgs, unknown>;
  read_text_file: Cmd<{ path: string }, unknown>;
  // History.
  get_history: Cmd<{ limit: number; starred_only: boolean; cursor?: unknown }, unknown>;
  search_history: Cmd<{ query: string; limit: number; starred_only: boolean }, unknown>;
  delete_history_entry: Cmd<{ id: number }, unknown>;
  toggle_history_star: Cmd<{ id: number }, unknown>;
  update_history_text: Cmd<{ id: number; text: string }, unknown>;
  clear_history: Cmd<{ delete_files: boolean }, unknown>;
  clear_stats: Cmd<NoArgs, unknown>;
  get_history_stats: Cmd<NoArgs, unknown>;
  get_daily_activity: Cmd<{ days: number }, unknown>;
  get_history_full_text: Cmd<NoArgs, unknown>;
  export_history: Cmd<{ path: string; format: string }, unknown>;
  read_history_audio: Cmd<{ id: number }, unknown>;
  retranscribe_from_history: Cmd<{ id: number }, unknown>;
  rerefine_from_history: Cmd<{ id: number; mode: string }, unknown>;
  get_voice_command_stats: Cmd<NoArgs, unknown>;
  // Voice commands and clean-up.
  try_voice_command_match: Cmd<{ text: string; language: string }, unknown>;
  open_voice_commands_log: Cmd<NoArgs, unknown>;
  add_hallucination: Cmd<{ phrase: string }, { success?: unknown; error?: unknown; message?: unknown } | null>;
  open_hallucination_file: Cmd<NoArgs, unknown>;
  // Performance.
  get_performance_stats: Cmd<NoArgs, unknown>;
  clear_cache: Cmd<NoArgs, unknown>;
  recommend_now: Cmd<{ locale: string }, unknown>;
  run_perf_test: Cmd<Record<string, unknown> & { locale: string }, unknown>;
  cancel_perf_test: Cmd<NoArgs, unknown>;
  find_largest_recording: Cmd<NoArgs, unknown>;
  // Folders, links, windows and diagnostics.
  open_folder_path: Cmd<{ path: string }, unknown>;
  open_url: Cmd<{ url: string }, unknown>;
  open_logs_folder: Cmd<NoArgs, unknown>;
  open_recordings_folder: Cmd<NoArgs, unknown>;
  open_about_window: Cmd<NoArgs, unknown>;
  export_diagnostics: Cmd<{ path: string }, unknown>;
  get_diagnostics_bundle: Cmd<NoArgs, unknown>;
  send_feedback: Cmd<{ category: string; message: string; contact: string | null; attach_diagnostics: boolean }, unknown>;
}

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
 * Payloads are read field by field by each handler (listen's type argument
 * names the shape a handler expects).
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

/** A box a transparent window's page paints, in its CSS pixels, corners rounded by `radius`. */
export interface PaintedBox {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
  /** A square turned by 45 degrees: the diamond inside the box. */
  diamond?: boolean;
}
