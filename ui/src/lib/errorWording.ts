// The back end's technical error texts turned into sentences for users.
import { t } from './i18n';

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

const LOADING_FOR = /model is loading.*?\((\d+)\s*s\)/i;

/** Checked in order; the first match gives the sentence. */
const FRIENDLY: readonly [RegExp, string][] = [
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
  const message = messageOf(error);
  const loading = LOADING_FOR.exec(message);
  if (loading) return t('errors.model_loading_for', { seconds: Number(loading[1]) });
  for (const [pattern, key] of FRIENDLY) if (pattern.test(message)) return t(key);
  return t('errors.unexpected');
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
