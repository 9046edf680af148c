import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLogSinks } from '../app/logger';
import { friendlyError, llmErrorInfo } from './errorWording';
import { locale } from './i18n';

let warnings: string[];
beforeEach(() => {
  warnings = [];
  const quiet = () => {};
  setLogSinks({
    console: { debug: quiet, info: quiet, error: quiet, warn: (line: string) => warnings.push(line) },
    backend: async () => undefined,
    report: async () => undefined,
  });
  locale.set('en');
});
afterEach(() => {
  // Every sentence exists in the dictionary.
  expect(warnings).toEqual([]);
  setLogSinks(null);
});

describe('friendlyError', () => {
  it('turns back-end texts into sentences, first match wins', () => {
    const cases: [unknown, string][] = [
      ['Model is loading (12 s)', 'The model has been loading for 12s, hold on…'],
      [new Error('engine: model is loading, queue (7s)'), 'The model has been loading for 7s, hold on…'],
      ['Model is loading', 'Model is loading, please wait…'],
      ['model failed to load: bad header', 'Could not load the model. Check accelerator/GPU settings or pick another model'],
      ['No model loaded', 'No model is loaded. Download and activate a model first'],
      ['Not recording', 'Recording is not active'],
      ['not recording yet', 'Unexpected error. See the logs for details (Settings → Advanced)'],
      ['Input device lost: timed out', 'Microphone unavailable — check the connection and the selected device'],
      ['Failed to open: No such file or directory (os error 2)', 'File not found — it may have been moved or deleted'],
      ['os error 22', 'Unexpected error. See the logs for details (Settings → Advanced)'],
      ['Доступ запрещён', 'Access denied — the file or device is busy, or permissions are missing'],
      ['Hotkey Ctrl+Alt is in use', 'This combination is already taken by another app — pick a different one'],
      ['error sending request: connection refused', 'Network problem — check your connection and retry'],
      ['segfault in ggml_graph', 'Unexpected error. See the logs for details (Settings → Advanced)'],
      [{ code: 3 }, 'Unexpected error. See the logs for details (Settings → Advanced)'],
    ];
    for (const [error, sentence] of cases) expect(friendlyError(error), String(error)).toBe(sentence);
  });

  it('speaks the page language', () => {
    locale.set('ru');
    expect(friendlyError('os error 2')).toBe('Файл не найден — возможно, он перемещён или удалён');
  });
});

describe('llmErrorInfo', () => {
  it('names the cause and offers another model where that helps', () => {
    const cases: [string, string, ('change_model' | undefined)?][] = [
      ['HTTP 429 Too Many Requests', 'OpenRouter rate limit hit. Wait a moment, switch model, or top up your balance for higher limits.', 'change_model'],
      ['No models loaded. Please load a model', 'The model is unloaded in LM Studio. Load it, or enable JIT loading (Idle TTL) in LM Studio settings.'],
      ['model "x" is not available', 'Model unavailable. Pick an installed model in Settings → LLM.', 'change_model'],
      ['HTTP 404: No endpoints found for qwen', 'Model unavailable. Pick an installed model in Settings → LLM.', 'change_model'],
      ['The answer had no text content', 'The model returned no text — likely a reasoning model (it spent its token budget thinking). Pick a regular model or raise the token limit.', 'change_model'],
      ['Invalid API key provided', 'LLM API key is wrong or missing. Check the key in Settings → LLM.'],
      ['HTTP 401 Unauthorized', 'LLM API key is wrong or missing. Check the key in Settings → LLM.'],
      ['request timed out after 30s', "LLM didn't respond in time — the model was likely not loaded. Keep it loaded in LM Studio or raise the timeout."],
      ['tcp connect error', 'LLM service unreachable. Is it running? Check the address.'],
      ['HTTP 500 Internal Server Error', 'LLM service returned an error. See the log for details.'],
      ['Base URL missing', 'Base URL is not set for the custom provider.'],
      ['code 4290 from the provider', 'LLM post-processing did not run — the text was inserted unchanged.'],
    ];
    for (const [text, message, action] of cases) {
      expect(llmErrorInfo(text), text).toEqual(action ? { message, action } : { message });
    }
  });
});
