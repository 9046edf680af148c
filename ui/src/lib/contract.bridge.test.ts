// Every command of contract.ts sent to the running program on the simulation
// through its loopback bridge: one call with valid arguments, whose answer
// must fit the command's answer shape, and one invalid call, whose failure must
// be the wire's error object. Runs when the bridge test that starts the program
// hands over its address (tests/integration/contract_bridge_test.py); a plain
// vitest run skips it.

// @ts-expect-error -- the interface's types leave Node's out; Vitest runs in Node.
import { writeFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { ENGINE_ANSWERS, SHELL_ANSWERS, type EngineCommand, type EngineParams, type ShellArgs, type ShellCommand } from './contract';
import { BACKEND_ERROR_CODES } from './ipc';
import { differences, literal, object, optional, string, type Shape } from './shape';

declare const process: { env: Record<string, string | undefined> };

const PORT = process.env.BRIMVALE_BRIDGE_PORT ?? '';
const TOKEN = process.env.BRIMVALE_BRIDGE_TOKEN ?? '';
const DATA = process.env.BRIMVALE_DATA_DIR ?? '';
/** A folder of the user's own beside the data folder, with a short recording and a text file the bridge test put there. */
const OUT = process.env.BRIMVALE_CONTRACT_OUT ?? '';
const FIXTURE_WAV = `${OUT}/speech.wav`;
const FIXTURE_TEXT = `${OUT}/words.txt`;
/** When set, every answer is also written to this file (to read a shape off the back end). */
const DUMP = process.env.BRIMVALE_CONTRACT_DUMP ?? '';

/** The wire's failed answer. */
const FAILURE = object({
  ok: literal(false),
  error: string,
  code: literal(...BACKEND_ERROR_CODES),
  reason: optional(string),
});

/** Leave `params` out of engine_command altogether. */
const NO_PARAMS = Symbol('no params');

interface Case<A> {
  valid: A;
  /** Arguments the command refuses (engine commands: the params; NO_PARAMS leaves them out). */
  invalid: unknown;
  /** Why a valid call may fail on the simulation (no network, no model or key set up); its failure is checked instead. */
  refused?: string;
  /** The call opens a file dialog, which the simulation then dismisses. */
  dialog?: true;
  /** The valid call is asked again while the program answers that it is busy (with work an earlier call started). */
  whileBusy?: true;
  /** Brings the program into the state the valid call needs. */
  before?: () => Promise<unknown>;
}

/** A shell command's invalid call: its valid arguments from a window no command is granted to. */
const UNGRANTED_WINDOW = Symbol('from an ungranted window');
/**
 * The invalid call of an application command that takes no arguments and is
 * granted to every page: its valid arguments with a window label that is not
 * a text, which the bridge refuses before the command.
 */
const BAD_WINDOW = Symbol('with a malformed window label');

const out = (name: string) => `${OUT}/${name}`;

// Calls that end the program or change what later calls see come last.
const ENGINE_CASES: { [C in EngineCommand]: Case<EngineParams<C>> } = {
  get_settings: { valid: {}, invalid: NO_PARAMS },
  get_setting: { valid: { key: 'language' }, invalid: { key: 5 } },
  set_setting: { valid: { key: 'language', value: 'en' }, invalid: { key: '../x', value: 1 } },
  bulk_update_settings: { valid: { updates: { language: 'en' } }, invalid: { updates: 'language' } },
  export_settings: { valid: { path: out('settings.json') }, invalid: { path: '/etc/passwd' } },
  reset_settings: { valid: {}, invalid: NO_PARAMS },
  import_settings: { valid: { path: out('settings.json') }, invalid: { path: 7 } },
  open_config_file: { valid: {}, invalid: NO_PARAMS },
  get_e2e_mode: { valid: {}, invalid: NO_PARAMS },
  get_data_folder_status: { valid: {}, invalid: NO_PARAMS },
  set_wizard_active: { valid: { active: false }, invalid: { active: 'no' } },
  get_system_info: { valid: {}, invalid: NO_PARAMS },
  get_autostart_status: { valid: {}, invalid: NO_PARAMS },
  // The program refuses to start at login from a temporary folder, where a
  // checkout may lie: the start-at-login pair runs as an installed program.
  enable_autostart: { valid: {}, invalid: NO_PARAMS, before: () => post('/sim/current_exe', { exe: '/usr/bin/true' }) },
  disable_autostart: { valid: {}, invalid: NO_PARAMS, before: () => post('/sim/current_exe', { exe: null }) },
  get_run_as_admin_status: { valid: {}, invalid: NO_PARAMS },
  set_run_as_admin: { valid: { enabled: false }, invalid: { enabled: 'no' } },
  // Values that are not text take their defaults, so only a call without
  // params is refused.
  report_frontend_error: {
    valid: { area: 'contract', message: 'a test report', stack: null, code: 'UNKNOWN' },
    invalid: NO_PARAMS,
  },
  list_profiles: { valid: {}, invalid: NO_PARAMS },
  get_effective_profile: { valid: {}, invalid: NO_PARAMS },
  set_active_profile: { valid: { id: '' }, invalid: { id: 5 } },
  list_capturable_targets: { valid: {}, invalid: NO_PARAMS },
  capture_foreground_exe: { valid: {}, invalid: NO_PARAMS },
  get_audio_devices: { valid: {}, invalid: NO_PARAMS },
  refresh_audio_devices: { valid: {}, invalid: NO_PARAMS },
  start_recording: { valid: { device_index: null, target_hwnd: null }, invalid: { target_hwnd: 'x' } },
  stop_recording: { valid: {}, invalid: NO_PARAMS },
  cancel_recording: { valid: {}, invalid: NO_PARAMS, before: () => engine('start_recording', { device_index: null, target_hwnd: null }) },
  has_retry_audio: { valid: {}, invalid: NO_PARAMS },
  retry_transcription: { valid: {}, invalid: NO_PARAMS, refused: 'no failed dictation is kept' },
  cancel_llm_postprocess: { valid: {}, invalid: NO_PARAMS },
  transcribe_file: { valid: { path: FIXTURE_WAV, language: null, audio_track_index: null }, invalid: { path: '/etc/passwd' } },
  get_audio_tracks: { valid: { path: FIXTURE_WAV }, invalid: { path: '/etc/passwd' } },
  save_text_file: { valid: { content: 'text', default_name: 'a.txt', filetypes: null }, invalid: { content: 5 }, dialog: true },
  save_transcription_files: { valid: { items: [{ path: FIXTURE_WAV, text: 'text' }] }, invalid: { items: 'x' } },
  get_last_transcript: { valid: {}, invalid: NO_PARAMS },
  test_all_microphones: { valid: {}, invalid: NO_PARAMS },
  test_microphone_streaming: { valid: { device_name: null, duration_ms: 200 }, invalid: { device_name: 5, duration_ms: 'x' } },
  stop_mic_test_streaming: { valid: {}, invalid: NO_PARAMS },
  check_microphone_permission: { valid: {}, invalid: NO_PARAMS },
  get_devices_extended: { valid: { test_devices: false }, invalid: { test_devices: 'x' } },
  get_device_calibration: { valid: { device_name: 'Default' }, invalid: { device_name: 5 } },
  diagnose_error: { valid: { error_message: 'No microphone found' }, invalid: { error_message: 5 } },
  list_audio_output_devices: { valid: {}, invalid: NO_PARAMS },
  preview_sound: { valid: { sound_type: 'start', volume: 10 }, invalid: { sound_type: 'boom', volume: 10 } },
  get_preview_status: { valid: {}, invalid: NO_PARAMS },
  get_models: { valid: {}, invalid: NO_PARAMS },
  get_available_models: { valid: {}, invalid: NO_PARAMS },
  download_model: { valid: { model_id: 'tiny', service: 'whisper-cpp' }, invalid: { model_id: '../x', service: 'whisper-cpp' } },
  download_ggml_hf: { valid: { repo: 'owner/repo', file: 'ggml-x.bin' }, invalid: { repo: 5, file: 5 } },
  cancel_download: { valid: { task_id: 'none' }, invalid: { task_id: 5 }, refused: 'no download runs' },
  load_model: { valid: { model_id: 'tiny' }, invalid: { model_id: 5 } },
  warmup_model: { valid: {}, invalid: NO_PARAMS },
  unload_model: { valid: {}, invalid: NO_PARAMS },
  check_model_status: { valid: { service: 'whisper-cpp', model_id: 'tiny' }, invalid: { service: 5, model_id: 5 } },
  get_gpu_status: { valid: {}, invalid: NO_PARAMS },
  list_gpus: { valid: {}, invalid: NO_PARAMS },
  find_external_engine_models: { valid: {}, invalid: NO_PARAMS },
  link_external_model: {
    valid: { engine: 'gigaam', model_id: 'contract', dir_name: 'contract', files: [{ local_name: 'speech.wav', source_path: FIXTURE_WAV }] },
    invalid: { engine: 'gigaam', model_id: 'contract', files: [{ local_name: '../x', source_path: FIXTURE_WAV }] },
  },
  scan_external_models: { valid: { model_id: 'tiny' }, invalid: { model_id: 5 } },
  import_external_model: { valid: { model_id: 'tiny', source_path: out('ggml-tiny.bin') }, invalid: { model_id: 'tiny', source_path: '/etc/passwd' } },
  open_model_folder: { valid: { path: `${DATA}/models/ggml` }, invalid: { path: 5 } },
  open_models_folder: { valid: {}, invalid: NO_PARAMS },
  get_models_disk_space: { valid: {}, invalid: NO_PARAMS },
  find_legacy_models_roots: { valid: {}, invalid: NO_PARAMS },
  search_models: { valid: { query: 'whisper', filter: 'all', limit: 5 }, invalid: { query: 5 }, refused: 'no network' },
  list_hf_files: { valid: { repo: 'owner/repo' }, invalid: { repo: 5 }, refused: 'no network' },
  test_openai_key: { valid: { api_key: 'sk-test' }, invalid: { api_key: 5 } },
  test_yandex_key: { valid: { api_key: 'test' }, invalid: { api_key: 5 } },
  test_remote_server: { valid: { url: 'http://127.0.0.1:9' }, invalid: { url: 'file:///etc/passwd' } },
  scan_network_servers: { valid: { port: 9, timeout: 50 }, invalid: { port: 'x', timeout: 'x' } },
  browse_file: { valid: { title: 'Choose', filters: [{ name: 'All', extensions: ['*'] }] }, invalid: { title: 5 }, dialog: true },
  list_llm_models_meta: { valid: {}, invalid: NO_PARAMS, refused: 'no local LLM server runs' },
  list_loaded_llm_models: { valid: {}, invalid: NO_PARAMS },
  test_llm: { valid: {}, invalid: NO_PARAMS },
  get_llm_prompt: { valid: { mode: 'clean', language: 'en' }, invalid: { mode: 5, language: 5 } },
  list_local_llm_catalog: { valid: {}, invalid: NO_PARAMS },
  load_local_llm: { valid: {}, invalid: NO_PARAMS, refused: 'no local model is installed' },
  delete_local_llm: { valid: { model_id: 'none' }, invalid: { model_id: 5 }, refused: 'no local model is installed' },
  download_local_llm: { valid: { model_id: 'qwen3-4b-instruct-2507' }, invalid: { model_id: 5 } },
  download_hf_gguf: { valid: { repo: 'owner/repo', file: 'x.gguf' }, invalid: { repo: 5, file: 5 } },
  search_hf_gguf: { valid: { query: 'qwen', sort: 'downloads' }, invalid: { query: 5, sort: 5 }, refused: 'no network' },
  get_llm_usage: { valid: {}, invalid: NO_PARAMS },
  reset_llm_usage: { valid: {}, invalid: NO_PARAMS },
  get_openrouter_balance: { valid: {}, invalid: NO_PARAMS, refused: 'no key is stored' },
  read_text_file: { valid: { path: FIXTURE_TEXT }, invalid: { path: '/etc/passwd' } },
  get_history: { valid: { limit: 10, starred_only: false }, invalid: { limit: 'x', starred_only: 'x' } },
  search_history: { valid: { query: 'hello', limit: 10, starred_only: false }, invalid: { query: 5, limit: 'x' } },
  toggle_history_star: { valid: { id: 1 }, invalid: { id: 'x' } },
  update_history_text: { valid: { id: 1, text: 'hello' }, invalid: { id: 'x', text: 5 } },
  clear_stats: { valid: {}, invalid: NO_PARAMS },
  get_history_stats: { valid: {}, invalid: NO_PARAMS },
  get_daily_activity: { valid: { days: 7 }, invalid: { days: 'x' } },
  get_history_full_text: { valid: {}, invalid: NO_PARAMS },
  export_history: { valid: { path: out('history.txt'), format: 'txt' }, invalid: { path: '/etc/passwd', format: 'txt' } },
  read_history_audio: { valid: { id: 1 }, invalid: { id: 'x' } },
  retranscribe_from_history: { valid: { id: 1 }, invalid: { id: 'x' } },
  rerefine_from_history: { valid: { id: 1, mode: 'clean' }, invalid: { id: 'x', mode: 5 }, refused: 'no text-enhancement provider is set up' },
  delete_history_entry: { valid: { id: 1 }, invalid: { id: 'x' } },
  clear_history: { valid: { delete_files: false }, invalid: { delete_files: 'x' } },
  get_voice_command_stats: { valid: {}, invalid: NO_PARAMS },
  try_voice_command_match: { valid: { text: 'open settings', language: 'en' }, invalid: { text: 5, language: 5 } },
  open_voice_commands_log: { valid: {}, invalid: NO_PARAMS },
  add_hallucination: { valid: { phrase: 'thanks for watching' }, invalid: { phrase: 5 } },
  open_hallucination_file: { valid: {}, invalid: NO_PARAMS },
  get_performance_stats: { valid: {}, invalid: NO_PARAMS },
  clear_cache: { valid: {}, invalid: NO_PARAMS },
  recommend_now: { valid: { locale: 'en' }, invalid: { locale: 5 } },
  run_perf_test: { valid: { locale: 'en' }, invalid: { locale: 5 }, whileBusy: true },
  cancel_perf_test: { valid: {}, invalid: NO_PARAMS },
  find_largest_recording: { valid: {}, invalid: NO_PARAMS },
  open_folder_path: { valid: { path: DATA }, invalid: { path: 5 } },
  open_url: { valid: { url: 'https://example.org/' }, invalid: { url: 'file:///etc/passwd' } },
  open_logs_folder: { valid: {}, invalid: NO_PARAMS },
  open_recordings_folder: { valid: {}, invalid: NO_PARAMS },
  open_about_window: { valid: {}, invalid: NO_PARAMS },
  export_diagnostics: { valid: { path: out('diagnostics.zip') }, invalid: { path: `${DATA}/diagnostics.zip` } },
  get_diagnostics_bundle: { valid: {}, invalid: NO_PARAMS },
  send_feedback: {
    valid: { category: 'bug', message: 'a test', contact: null, attach_diagnostics: false },
    invalid: { category: 5, message: 5 },
  },
  delete_model: { valid: { model_id: 'tiny' }, invalid: { model_id: '../x' }, whileBusy: true },
};

const SHELL_CASES: { [C in ShellCommand]: Case<ShellArgs<C>> } = {
  'plugin:event|emit': { valid: { event: 'tooltip:hide' }, invalid: { event: 5 } },
  'plugin:event|emit_to': { valid: { target: 'main', event: 'tooltip:hide' }, invalid: { target: 5, event: 5 } },
  'plugin:event|listen': { valid: { event: 'tooltip:hide' }, invalid: { event: 5 } },
  'plugin:event|unlisten': { valid: { event: 'tooltip:hide', eventId: 1 }, invalid: { event: 5 } },
  'plugin:window|show': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|hide': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|center': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|set_focus': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|unminimize': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|minimize': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|internal_toggle_maximize': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|start_dragging': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|is_visible': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|set_resizable': { valid: { value: true }, invalid: { value: 'x' } },
  'plugin:window|set_decorations': { valid: { value: true }, invalid: { value: 'x' } },
  'plugin:window|set_skip_taskbar': { valid: { value: false }, invalid: { value: 'x' } },
  'plugin:window|set_title': { valid: { value: 'Brimvale' }, invalid: { value: 5 } },
  'plugin:window|set_always_on_bottom': { valid: { value: false }, invalid: { value: 'x' } },
  'plugin:window|set_ignore_cursor_events': { valid: { value: false }, invalid: { value: 'x' } },
  'plugin:window|set_size': { valid: { value: { width: 800, height: 600 } }, invalid: { value: 'x' } },
  'plugin:window|set_min_size': { valid: { value: null }, invalid: { value: 'x' } },
  'plugin:window|set_position': { valid: { value: { x: 10, y: 10 } }, invalid: { value: 'x' } },
  'plugin:window|inner_size': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|outer_size': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|inner_position': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|outer_position': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|cursor_position': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|scale_factor': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|current_monitor': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|available_monitors': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:window|get_all_windows': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:webview|set_webview_zoom': { valid: { value: 1 }, invalid: { value: 'x' } },
  'plugin:webview|create_webview_window': {
    valid: { options: { label: 'contract-window', url: 'index.html', visible: false } },
    invalid: { options: 'x' },
  },
  'plugin:window|close': { valid: { label: 'about' }, invalid: { label: 5 } },
  'plugin:window|destroy': { valid: { label: 'contract-window' }, invalid: { label: 5 } },
  'plugin:dialog|open': { valid: { options: { title: 'Open' } }, invalid: UNGRANTED_WINDOW, dialog: true },
  'plugin:dialog|save': { valid: { options: { title: 'Save' } }, invalid: UNGRANTED_WINDOW, dialog: true },
  'plugin:app|version': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:log|log': { valid: { level: 3, message: 'contract test' }, invalid: { level: 'x', message: 5 } },
  'plugin:notification|is_permission_granted': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:notification|request_permission': { valid: {}, invalid: UNGRANTED_WINDOW },
  'plugin:notification|notify': { valid: { title: 'Title', body: 'Body' }, invalid: { title: 5, body: 5 } },
  'plugin:updater|check': { valid: {}, invalid: UNGRANTED_WINDOW, refused: 'automated runs reach no update server' },
  'plugin:updater|download': { valid: { rid: 0 }, invalid: { rid: 'x' }, refused: 'no update was found' },
  'plugin:updater|install': { valid: { rid: 0 }, invalid: { rid: 'x' }, refused: 'installing is not supported on Linux' },
  'plugin:updater|download_and_install': { valid: { rid: 0 }, invalid: { rid: 'x' }, refused: 'no update was found' },
  engine_command: { valid: { command: 'get_e2e_mode', params: {} }, invalid: { command: 'no_such_command', params: {} } },
  set_window_topmost: { valid: { enabled: false }, invalid: { enabled: 'x' } },
  set_window_no_activate: { valid: { enabled: false }, invalid: { enabled: 'x' } },
  force_window_redraw: { valid: {}, invalid: BAD_WINDOW },
  configure_window_transparency: { valid: { label: 'main' }, invalid: { label: 5 } },
  set_window_painted_region: { valid: { boxes: null, viewportWidth: 800 }, invalid: { boxes: 'x', viewportWidth: 'x' } },
  set_bar_glow: {
    valid: {
      face: { x: 10, y: 5, width: 30, height: 30 },
      rings: [
        { blur: 8, color: [59, 130, 246, 0.2] },
        { blur: 13, color: [59, 130, 246, 0.5] },
      ],
      running: true,
      viewportWidth: 176,
    },
    invalid: { face: { x: 10, y: 5, width: 30, height: 30 }, rings: [{ blur: 8, color: [59, 130, 246, 2] }], running: 'x' },
  },
  focus_window_by_label: { valid: { label: 'main' }, invalid: { label: 5 } },
  get_monitors_work_area: { valid: {}, invalid: BAD_WINDOW },
  get_cursor_monitor_center: { valid: { barWidth: 200, barHeight: 40 }, invalid: { barWidth: 'x', barHeight: 'x' } },
  crashed_last_run: { valid: {}, invalid: BAD_WINDOW },
  is_portable: { valid: {}, invalid: BAD_WINDOW },
  show_update_notification: { valid: { title: 'Title', body: 'Body' }, invalid: { title: 5, body: 5 } },
  open_licenses_window: { valid: {}, invalid: BAD_WINDOW },
  get_third_party_licenses: { valid: {}, invalid: BAD_WINDOW },
  update_recording_hotkey: { valid: { hotkey: 'Ctrl+Alt+R' }, invalid: { hotkey: 5 } },
  update_repeat_hotkey: { valid: { hotkey: 'Ctrl+Alt+T' }, invalid: { hotkey: 5 } },
  update_cancel_hotkey: { valid: { hotkey: 'Ctrl+Alt+C' }, invalid: { hotkey: 5 } },
  configure_desktop_shortcuts: { valid: {}, invalid: BAD_WINDOW, refused: 'the hotkey goes through no desktop portal here' },
  start_key_capture: { valid: {}, invalid: BAD_WINDOW },
  cancel_key_capture: { valid: {}, invalid: BAD_WINDOW },
  is_hotkeys_paused: { valid: {}, invalid: BAD_WINDOW },
  get_target_window_hwnd: { valid: {}, invalid: BAD_WINDOW },
  get_window_title: { valid: { hwnd: 0 }, invalid: { hwnd: 'x' } },
  capture_foreground_window: { valid: {}, invalid: BAD_WINDOW },
  insert_text: { valid: { text: 'hello', method: 'auto', targetHwnd: null }, invalid: { text: 5, method: 'auto', targetHwnd: null } },
  run_voice_command: { valid: { id: 'new-line' }, invalid: { id: 5 } },
  copy_last_transcript: { valid: {}, invalid: BAD_WINDOW },
  copy_to_clipboard: { valid: { text: '/tmp' }, invalid: { text: 5 } },
  improve_last_transcript: { valid: {}, invalid: BAD_WINDOW },
  improve_clipboard_text: { valid: {}, invalid: BAD_WINDOW },
  toggle_hotkeys_paused: { valid: {}, invalid: BAD_WINDOW },
  'plugin:process|exit': { valid: { code: 0 }, invalid: { code: 'x' } },
  exit_app: { valid: {}, invalid: BAD_WINDOW },
};

/** Commands that end the program: their valid call is the last and is checked by the program ending. */
const ENDS_PROGRAM: readonly string[] = ['plugin:process|exit', 'exit_app'];

/** A call that has not answered by then counts as hung. */
const CALL_TIMEOUT_MS = 60_000;

const headers = { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' };

async function post(route: string, body: unknown): Promise<unknown> {
  const response = await fetch(`http://127.0.0.1:${PORT}${route}`, {
    method: 'POST',
    headers,
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(CALL_TIMEOUT_MS),
  });
  return response.json();
}

/** Dismisses the dialog the pending call opens, as soon as the simulation has one open. */
async function dismissDialogOf(call: Promise<unknown>): Promise<unknown> {
  let settled = false;
  void call.finally(() => (settled = true));
  while (!settled) {
    const answer = (await post('/sim/dialog', { dismiss: true })) as { value?: { answered?: unknown } };
    if (answer.value?.answered === true) break;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return call;
}

async function send(cmd: string, args: unknown, dialog = false, window: string | number = 'main'): Promise<unknown> {
  const call = post('/invoke', { cmd, args, window });
  const answer = await (dialog ? dismissDialogOf(call) : call);
  if (DUMP) {
    dumped.push({ cmd, args, answer });
    writeFileSync(DUMP, JSON.stringify(dumped, null, 1));
  }
  return answer;
}

const isBusy = (wire: unknown) => (wire as { code?: unknown }).code === 'busy';

const engine = (command: string, params: unknown) => send('engine_command', { command, params });

const engineArgs = (command: string, params: unknown) => (params === NO_PARAMS ? { command } : { command, params });

const dumped: unknown[] = [];

/** Differences of a valid call's answer from `shape`, or of its failure from the wire's failure when it may be refused. */
function validDifferences(name: string, wire: unknown, shape: Shape<unknown>, refused: string | undefined): string[] {
  const answer = wire as { ok?: unknown; value?: unknown };
  if (answer.ok === true) return differences(shape, answer.value);
  if (refused === undefined) return [`${name}: refused ${JSON.stringify(wire)}`];
  return differences(FAILURE, wire, 'failure');
}

describe.skipIf(PORT === '')('the contract against the running program', () => {
  it('types every engine command: valid calls fit the answer shapes, invalid ones fail with the wire error', async () => {
    const problems: string[] = [];
    for (const [name, c] of Object.entries(ENGINE_CASES) as [EngineCommand, Case<unknown>][]) {
      await c.before?.();
      let valid = await send('engine_command', engineArgs(name, c.valid), c.dialog);
      for (const until = Date.now() + CALL_TIMEOUT_MS; c.whileBusy && isBusy(valid) && Date.now() < until; ) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        valid = await send('engine_command', engineArgs(name, c.valid), c.dialog);
      }
      problems.push(...validDifferences(name, valid, ENGINE_ANSWERS[name], c.refused).map((p) => `${name}: ${p}`));
      const invalid = await send('engine_command', engineArgs(name, c.invalid), c.dialog);
      problems.push(...differences(FAILURE, invalid, 'failure').map((p) => `${name} (invalid): ${p}`));
    }
    expect(problems).toEqual([]);
  }, 300_000);

  it('types every shell command the same way; the ones that end the program end it', async () => {
    const problems: string[] = [];
    for (const [name, c] of Object.entries(SHELL_CASES) as [ShellCommand, Case<unknown>][]) {
      const invalid =
        c.invalid === UNGRANTED_WINDOW
          ? await send(name, c.valid, c.dialog, 'nowhere')
          : c.invalid === BAD_WINDOW
            ? await send(name, c.valid, false, 5)
            : await send(name, c.invalid, c.dialog);
      problems.push(...differences(FAILURE, invalid, 'failure').map((p) => `${name} (invalid): ${p}`));
      if (ENDS_PROGRAM.includes(name)) continue;
      const valid = await send(name, c.valid, c.dialog);
      problems.push(...validDifferences(name, valid, SHELL_ANSWERS[name], c.refused).map((p) => `${name}: ${p}`));
    }
    expect(problems).toEqual([]);
    // The program ends without an answer; the bridge closes with it.
    await expect(send('exit_app', SHELL_CASES.exit_app.valid)).rejects.toThrow();
  }, 300_000);
});
