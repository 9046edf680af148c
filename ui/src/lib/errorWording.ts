// What an error means to users (a sentence, a severity, what to do next),
// decided in one place. A back-end failure carries a code and, for the
// refusals the interface words on their own, a reason: both decide here. The
// text patterns below read errors that carry no code of ours.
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
  bench_running: 'errors.bench_running',
  already_recording: 'errors.already_recording',
  no_model_loaded: 'errors.no_model',
  not_recording: 'errors.not_recording',
};

/** The back end's code and reason of an error, when it has them. */
export function backendError(error: unknown): { code: BackendErrorCode; reason?: string } | null {
  if (typeof error !== 'object' || error === null || !('code' in error)) return null;
  const code = error.code;
  if (!isBackendErrorCode(code)) return null;
  const reason = 'reason' in error ? error.reason : undefined;
  return typeof reason === 'string' ? { code, reason } : { code };
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

const LOADING_FOR = /model is loading.*?\((\d+)\s*s\)/i;

/** Checked in order; the first match gives the sentence. */
const FRIENDLY: readonly [RegExp, string][] = [
  // The hotkey commands' refusals, before the general causes their reasons may mention.
  [/hotkey must contain at least one modifier/i, 'errors.hotkey_need_modifier'],
  [/must not overlap/i, 'errors.hotkey_overlap'],
  [/uses a mouse button/i, 'errors.hotkey_mouse_button'],
  [/unsupported hotkey combination/i, 'errors.hotkey_unsupported'],
  [/failed to register repeat hotkey/i, 'errors.hotkey_refused'],
  [/model is loading/i, 'errors.model_loading'],
  [/model failed to load/i, 'errors.model_load_failed'],
  [/no model loaded/i, 'errors.no_model'],
  [/^not recording$/i, 'errors.not_recording'],
  [/microphone|audio device|input device|wasapi/i, 'errors.mic_unavailable'],
  [/file not found|no such file|path not found|os error 2\b|cannot find the (file|path)/i, 'errors.missing_file'],
  [/access (is )?denied|permission denied|os error 5\b|доступ запрещ/i, 'errors.access_denied'],
  [/already registered|hot\s?key.*in use|in use by another/i, 'errors.hotkey_in_use'],
  [/timed out|timeout|connect|refused|network|dns|tls|ssl|stream error/i, 'errors.network'],
];

/** A sentence for users; a raw back-end message is never passed through. */
export function friendlyError(error: unknown): string {
  const coded = backendError(error);
  const byReason = coded?.reason === undefined ? undefined : REASON_WORDING[coded.reason];
  if (byReason) return t(byReason);
  const message = messageOf(error);
  const loading = LOADING_FOR.exec(message);
  if (loading) return t('errors.model_loading_for', { seconds: Number(loading[1]) });
  for (const [pattern, key] of FRIENDLY) if (pattern.test(message)) return t(key);
  return t(coded ? CODE_WORDING[coded.code] : 'errors.unexpected');
}

export interface LlmErrorInfo {
  message: string;
  action?: 'change_model';
}

const LLM_ERRORS: readonly [RegExp, string, 'change_model'?][] = [
  [/model unloaded|no models loaded/i, 'settings.llm.err_model_unloaded'],
  [/is not available|model is not configured/i, 'settings.llm.err_model_unavailable', 'change_model'],
  [/no text content|no answer/i, 'settings.llm.err_no_content', 'change_model'],
  [/\b429\b|too many requests|rate.?limit/i, 'settings.llm.err_rate_limited', 'change_model'],
  [/api key/i, 'settings.llm.err_auth'],
  [/\b40[13]\b|unauthorized|forbidden|authentication/i, 'settings.llm.err_auth'],
  [/\b404\b|model.?not.?found|no endpoints found/i, 'settings.llm.err_model_unavailable', 'change_model'],
  [/timed out|timeout/i, 'settings.llm.err_timeout'],
  [/request failed|connect|refused|dns|tcp/i, 'settings.llm.err_connection'],
  [/http [45]\d\d|api error/i, 'settings.llm.err_server'],
  [/base url/i, 'settings.llm.err_base_url'],
];

/** The sentence for an LLM failure and whether picking another model helps. */
export function llmErrorInfo(text: string): LlmErrorInfo {
  for (const [pattern, key, action] of LLM_ERRORS) {
    if (pattern.test(text)) return action ? { message: t(key), action } : { message: t(key) };
  }
  return { message: t('settings.llm.err_generic') };
}

// Updates: the first matching pattern decides the sentence shown and whether
// it is an information or an error.
export type UpdaterErrorSeverity = 'info' | 'error';

interface ErrorCase {
  pattern: RegExp;
  key: string;
  severity: UpdaterErrorSeverity;
}

/** In order: the first match wins. */
export const UPDATER_ERROR_CASES: readonly ErrorCase[] = [
  { pattern: /not found in the archive/i, key: 'updater.error_no_binary', severity: 'error' },
  { pattern: /signature.*(verif|match)|did not match/i, key: 'updater.error_signature', severity: 'error' },
  { pattern: /\b(401|403|unauthorized|forbidden|authentication)\b/i, key: 'updater.errorAuth', severity: 'error' },
  { pattern: /\b(500|502|503|504|internal server|bad gateway|service unavailable)\b/i, key: 'updater.errorServer', severity: 'info' },
  { pattern: /timed?\s*out|timeout/i, key: 'updater.errorTimeout', severity: 'info' },
  { pattern: /dns|failed to lookup|no such host|name resolution/i, key: 'updater.errorDns', severity: 'info' },
  {
    pattern:
      /could not fetch|fetch a valid release|connection refused|connect(\s*(reset|closed|aborted))?|network|tcp|sending request|econnrefused|unreachable|os error 10061|os error 111|curl|libcurl/i,
    key: 'updater.error_unavailable',
    severity: 'info',
  },
  { pattern: /release json/i, key: 'updater.error_fetch_json', severity: 'error' },
];

function matchCase(error: string): ErrorCase | null {
  return UPDATER_ERROR_CASES.find((c) => c.pattern.test(error)) ?? null;
}

/** The sentence shown for an update error; unknown errors keep their raw text. */
export function updaterErrorText(error: string, translate: typeof t = t): string {
  const match = matchCase(error);
  return match ? translate(match.key) : translate('updater.error_unknown', { error });
}

export function updaterErrorSeverity(error: string): UpdaterErrorSeverity {
  return matchCase(error)?.severity ?? 'error';
}

// Model downloads.

/** The dictionary key of a download failure's message, by the words of the back end's error. */
export function downloadErrorKey(error: string): string {
  const lower = error.toLowerCase();
  if (lower.includes('disk space') || lower.includes('insufficient disk')) return 'dialogs.model_download.err_disk';
  if (lower.includes('timed out') || lower.includes('timeout')) return 'dialogs.model_download.err_timeout';
  if (['network', 'connect', 'dns', 'stream error'].some((word) => lower.includes(word))) return 'dialogs.model_download.err_network';
  return 'dialogs.error.model_download_failed';
}

/**
 * The dictionary key of a download failure as the Recognition page's catalogue
 * and storage list word it, first match wins (HTTP failures have their own
 * sentence there).
 */
export function catalogDownloadErrorKey(error: unknown): string {
  const text = (error instanceof Error ? error.message : String(error ?? '')).toLowerCase();
  const has = (...parts: string[]) => parts.some((p) => text.includes(p));
  if (has('disk space', 'insufficient disk')) return 'dialogs.model_download.err_disk';
  if (has('timed out', 'timeout')) return 'dialogs.model_download.err_timeout';
  if (has('network', 'connect', 'dns', 'stream error', 'request failed')) return 'dialogs.model_download.err_network';
  if (has('http') || /\b[45]\d\d\b/.test(text)) return 'dialogs.model_download.err_http';
  return 'dialogs.model_download.err_generic';
}

/** The back end's refusal of a second text-enhancement model download while one runs (the whole program runs one). */
const LLM_DOWNLOAD_BUSY = 'Already downloading model';

/** The dictionary key of the toast for a failed text-enhancement model download: a busy refusal is not a connection fault. */
export function llmDownloadFailureKey(error: unknown): 'settings.llm.local_download_busy' | 'settings.llm.local_download_failed' {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return message.includes(LLM_DOWNLOAD_BUSY) ? 'settings.llm.local_download_busy' : 'settings.llm.local_download_failed';
}

/** A download the user cancelled ends without any notice. */
export const isCancelledDownload = (error: string): boolean => {
  const lower = error.toLowerCase();
  return lower.includes('cancel') || lower.includes('отмен');
};

// Dictation.

/** How the back end's refusal of a recording while the model loads begins. */
export const MODEL_LOADING_PREFIX = 'Model loading error:';
/** The back end's answer to a start while a recording runs. */
export const ALREADY_RECORDING = 'AlreadyRecording';
const MODEL_ERROR = /model (failed to load|is loading)|no model loaded/i;
const NO_MODEL = /no model loaded/i;

/** A recording refused because the model is still loading. */
export const isModelLoadingError = (error: string): boolean => error.startsWith(MODEL_LOADING_PREFIX);
/** A recording refused because no model is loaded. */
export const isNoModelError = (error: string): boolean => NO_MODEL.test(error);
/** An error the model settings can mend (it failed to load, is loading or is missing). */
export const isModelError = (error: string): boolean => MODEL_ERROR.test(error);
/** A start refused because a recording already runs. */
export const isAlreadyRecording = (error: string): boolean => error.includes(ALREADY_RECORDING);

// Settings.

/** A refused elevation prompt (run as administrator), which changes nothing and is no error. */
export const isElevationCancelled = (error: string): boolean => /uac|отмен|cancel/i.test(error);

const SETTING_REFUSAL = /Invalid value for '[^']*': (.+)$/s;

/**
 * Why the back end refused a setting's value (its own sentence, shown under
 * the field that holds the value), or the friendly sentence of any other failure.
 */
export function settingRefusal(error: unknown): string {
  const refused = SETTING_REFUSAL.exec(messageOf(error));
  return refused ? refused[1] : friendlyError(error);
}
