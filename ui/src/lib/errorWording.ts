// What an error means to users (a sentence, a severity, what to do next),
// decided in one place. A back-end failure carries a code and, for the
// refusals the interface words on their own, a reason: both decide here,
// never the back end's text. The only text patterns read the words of
// outside services that a failure quotes (LLM providers and local LLM
// servers, the update server's status).
import { isBackendErrorCode, type BackendErrorCode } from './ipc';
import { t } from './i18n';

/** The sentence of each back-end code; "internal" alone is the unexpected error. */
export const CODE_WORDING: Readonly<Record<BackendErrorCode, string>> = {
  refused_path: 'errors.refused_path',
  busy: 'errors.busy',
  not_found: 'errors.missing_file',
  invalid_argument: 'errors.invalid_argument',
  unsupported: 'errors.unsupported',
  network: 'errors.network',
  service: 'errors.service',
  storage: 'errors.storage',
  cancelled: 'errors.cancelled',
  internal: 'errors.unexpected',
};

/** Refusals with their own sentence, by the back end's reason. */
export const REASON_WORDING: Readonly<Record<string, string>> = {
  own_folder: 'errors.own_folder',
  outside_roots: 'errors.outside_roots',
  model_still_loading: 'errors.model_still_loading',
  model_load_failed: 'errors.model_load_failed',
  bench_running: 'errors.bench_running',
  already_recording: 'errors.already_recording',
  no_model_loaded: 'errors.no_model',
  not_recording: 'errors.not_recording',
  hotkey_needs_modifier: 'errors.hotkey_need_modifier',
  hotkey_needs_key: 'errors.hotkey_needs_key',
  hotkey_overlap: 'errors.hotkey_overlap',
  hotkey_mouse_button: 'errors.hotkey_mouse_button',
  hotkey_unsupported: 'errors.hotkey_unsupported',
  hotkey_taken: 'errors.hotkey_refused',
  mic_unavailable: 'errors.mic_unavailable',
  access_denied: 'errors.access_denied',
  control_characters: 'errors.path_control_characters',
  not_absolute: 'errors.path_not_absolute',
  system_folder: 'errors.path_system_folder',
  not_a_folder: 'errors.path_not_a_folder',
  folder_not_creatable: 'errors.path_folder_not_creatable',
  path_missing: 'errors.path_missing',
  sound_too_large: 'errors.sound_too_large',
  not_a_sound: 'errors.not_a_sound',
  not_a_model_file: 'errors.not_a_model_file',
};

/** The back end's code and reason of an error (a failed call or an error event's payload), when it has them. */
export function backendError(error: unknown): { code: BackendErrorCode; reason?: string } | null {
  if (typeof error !== 'object' || error === null || !('code' in error)) return null;
  const code = error.code;
  if (!isBackendErrorCode(code)) return null;
  const reason = 'reason' in error ? error.reason : undefined;
  return typeof reason === 'string' ? { code, reason } : { code };
}

/** The back end's reason of an error, if it gave one. */
export const reasonOf = (error: unknown): string | undefined => backendError(error)?.reason;
/** The back end's code of an error; none for an error that did not come from it. */
export const codeOf = (error: unknown): BackendErrorCode | undefined => backendError(error)?.code;

/** A sentence for users, by the back end's reason, else its code; a raw back-end message is never passed through. */
export function friendlyError(error: unknown): string {
  const coded = backendError(error);
  const byReason = coded?.reason === undefined ? undefined : REASON_WORDING[coded.reason];
  if (byReason) return t(byReason);
  return t(coded ? CODE_WORDING[coded.code] : 'errors.unexpected');
}

export interface LlmErrorInfo {
  message: string;
  action?: 'change_model';
}

/** The back end's own LLM refusals, by reason: the sentence and whether another model helps. */
const LLM_REASONS: Readonly<Record<string, [string, 'change_model'?]>> = {
  llm_model_unavailable: ['settings.llm.err_model_unavailable', 'change_model'],
  llm_model_missing: ['settings.llm.err_model_unavailable', 'change_model'],
  llm_no_content: ['settings.llm.err_no_content', 'change_model'],
  llm_key_missing: ['settings.llm.err_auth'],
  llm_base_url_missing: ['settings.llm.err_base_url'],
  timed_out: ['settings.llm.err_timeout'],
};

// The words of the LLM services themselves, which the back end passes on
// inside its own text: the status line and message of a cloud provider
// (OpenAI-compatible APIs, OpenRouter, Anthropic) or of a local LLM server
// (LM Studio, Ollama, llama.cpp server). First match wins.
const LLM_SERVICE_TEXTS: readonly [RegExp, string, 'change_model'?][] = [
  // A local LLM server that holds no model in memory.
  [/model unloaded|no models loaded/i, 'settings.llm.err_model_unloaded'],
  // A provider's rate limit.
  [/\b429\b|too many requests|rate.?limit/i, 'settings.llm.err_rate_limited', 'change_model'],
  // A provider refusing the key.
  [/\b40[13]\b|unauthorized|forbidden|authentication/i, 'settings.llm.err_auth'],
  // A provider without the model (OpenRouter: "No endpoints found").
  [/\b404\b|model.?not.?found|no endpoints found/i, 'settings.llm.err_model_unavailable', 'change_model'],
];

const LLM_CODES: Partial<Record<BackendErrorCode, string>> = {
  network: 'settings.llm.err_connection',
  service: 'settings.llm.err_server',
};

/**
 * The sentence for an LLM failure and whether picking another model helps:
 * by the back end's reason, else by the service's own words it carries, else
 * by its code. A text without a code is a service's answer (a connection test).
 */
export function llmErrorInfo(error: unknown): LlmErrorInfo {
  const coded = backendError(error);
  const own = coded?.reason === undefined ? undefined : LLM_REASONS[coded.reason];
  const info = (key: string, action?: 'change_model'): LlmErrorInfo => (action ? { message: t(key), action } : { message: t(key) });
  if (own) return info(...own);
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : messageOfPayload(error);
  for (const [pattern, key, action] of LLM_SERVICE_TEXTS) if (pattern.test(text)) return info(key, action);
  const byCode = coded ? LLM_CODES[coded.code] : undefined;
  return info(byCode ?? 'settings.llm.err_generic');
}

function messageOfPayload(error: unknown): string {
  if (typeof error !== 'object' || error === null || !('error' in error)) return '';
  return typeof error.error === 'string' ? error.error : '';
}

// Updates. The back end's own refusals and transfer faults by reason, then
// the update server's status that its refusal quotes, then the code. Each case gives the sentence and whether it is an
// information or an error.
export type UpdaterErrorSeverity = 'info' | 'error';

interface ErrorCase {
  key: string;
  severity: UpdaterErrorSeverity;
}

const UPDATER_REASONS: Readonly<Record<string, ErrorCase>> = {
  update_signature: { key: 'updater.error_signature', severity: 'error' },
  update_bad_release: { key: 'updater.error_fetch_json', severity: 'error' },
  timed_out: { key: 'updater.errorTimeout', severity: 'info' },
  host_unknown: { key: 'updater.errorDns', severity: 'info' },
};

interface TextCase extends ErrorCase {
  pattern: RegExp;
}

/** In order: the first match wins. */
export const UPDATER_TEXT_CASES: Readonly<Partial<Record<BackendErrorCode, readonly TextCase[]>>> = {
  // The update server's HTTP status, as the refusal quotes it.
  service: [
    { pattern: /\b(401|403|unauthorized|forbidden)\b/i, key: 'updater.errorAuth', severity: 'error' },
    { pattern: /\b(500|502|503|504|internal server error|bad gateway|service unavailable)\b/i, key: 'updater.errorServer', severity: 'info' },
  ],
};

const UPDATER_CODES: Partial<Record<BackendErrorCode, ErrorCase>> = {
  network: { key: 'updater.error_unavailable', severity: 'info' },
  service: { key: 'updater.error_unavailable', severity: 'info' },
};

function updaterCase(error: unknown): ErrorCase | null {
  const coded = backendError(error);
  if (!coded) return null;
  const byReason = coded.reason === undefined ? undefined : UPDATER_REASONS[coded.reason];
  if (byReason) return byReason;
  const text = error instanceof Error ? error.message : '';
  return UPDATER_TEXT_CASES[coded.code]?.find((c) => c.pattern.test(text)) ?? UPDATER_CODES[coded.code] ?? null;
}

const textOf = (error: unknown): string => (error instanceof Error ? error.message : typeof error === 'string' ? error : '');

/** The sentence shown for an update error; other errors keep their raw text. */
export function updaterErrorText(error: unknown, translate: typeof t = t): string {
  const match = updaterCase(error);
  return match ? translate(match.key) : translate('updater.error_unknown', { error: textOf(error) });
}

export function updaterErrorSeverity(error: unknown): UpdaterErrorSeverity {
  return updaterCase(error)?.severity ?? 'error';
}

// Model downloads.

/** The wording both download views share: a time-out, a full disk, no connection. */
function sharedDownloadKey(error: unknown): string | undefined {
  if (reasonOf(error) === 'timed_out') return 'dialogs.model_download.err_timeout';
  const code = codeOf(error);
  if (code === 'storage') return 'dialogs.model_download.err_disk';
  if (code === 'network') return 'dialogs.model_download.err_network';
  return undefined;
}

/** The dictionary key of a download failure's message, by the back end's code. */
export function downloadErrorKey(error: unknown): string {
  return sharedDownloadKey(error) ?? 'dialogs.error.model_download_failed';
}

/**
 * The dictionary key of a download failure as the Recognition page's catalogue
 * and storage list word it (a refusal by the hub has its own sentence there).
 */
export function catalogDownloadErrorKey(error: unknown): string {
  const shared = sharedDownloadKey(error);
  if (shared !== undefined) return shared;
  return codeOf(error) === 'service' ? 'dialogs.model_download.err_http' : 'dialogs.model_download.err_generic';
}

/** The dictionary key of the toast for a failed text-enhancement model download: a busy refusal is not a connection fault. */
export function llmDownloadFailureKey(error: unknown): 'settings.llm.local_download_busy' | 'settings.llm.local_download_failed' {
  return codeOf(error) === 'busy' ? 'settings.llm.local_download_busy' : 'settings.llm.local_download_failed';
}

/** A download the user cancelled ends without any notice. */
export const isCancelledDownload = (error: unknown): boolean => codeOf(error) === 'cancelled';

// Dictation.

/** A recording refused because the model is still loading. */
export const isModelLoadingError = (error: unknown): boolean => reasonOf(error) === 'model_still_loading';
/** A recording refused because no model is loaded. */
export const isNoModelError = (error: unknown): boolean => reasonOf(error) === 'no_model_loaded';
const MODEL_REASONS: readonly (string | undefined)[] = ['model_load_failed', 'model_still_loading', 'no_model_loaded'];
/** An error the model settings can mend (it failed to load, is loading or is missing). */
export const isModelError = (error: unknown): boolean => MODEL_REASONS.includes(reasonOf(error));
/** A start refused because a recording already runs. */
export const isAlreadyRecording = (error: unknown): boolean => reasonOf(error) === 'already_recording';

// Settings.

/** A refused elevation prompt (run as administrator), which changes nothing and is no error. */
export const isElevationCancelled = (error: unknown): boolean => codeOf(error) === 'cancelled';
/** Run as administrator on a system without elevation. */
export const isUnsupported = (error: unknown): boolean => codeOf(error) === 'unsupported';

/**
 * Why the back end refused a setting's value, shown under the field that
 * holds the value: the reason's sentence, else the code's.
 */
export const settingRefusal = (error: unknown): string => friendlyError(error);
