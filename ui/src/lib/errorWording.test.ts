import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLogSinks } from '../app/logger';
import {
  catalogDownloadErrorKey,
  friendlyError,
  isAlreadyRecording,
  isElevationCancelled,
  isModelError,
  isModelLoadingError,
  isNoModelError,
  llmDownloadFailureKey,
  llmErrorInfo,
  settingRefusal,
  updaterErrorSeverity,
  updaterErrorText,
} from './errorWording';
import { toAppError } from './api';
import { locale } from './i18n';
import { IpcError } from './ipc';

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

  it('words a back-end failure by its reason, else by its code; only the internal code is unexpected', () => {
    const coded = (message: string, code: string, reason?: string) =>
      new IpcError(message, code as IpcError['code'], reason);
    const cases: [unknown, string][] = [
      // The refusals the user met, worded where the text alone said nothing.
      [
        coded("Command error: Refusing to write into the program's own folder: '/d/x.txt'", 'refused_path', 'own_folder'),
        'The program does not write into its own folders — choose another folder',
      ],
      [
        coded('Engine error: Cannot start bench while a model is still loading', 'busy', 'model_still_loading'),
        'The model is still loading — try again once it is ready',
      ],
      [
        coded("Command error: Access denied: path '/etc/x' is outside allowed directories", 'refused_path', 'outside_roots'),
        'This path is outside the folders the program may use — choose another location',
      ],
      [coded('Engine error: perf_test bench is already running', 'busy', 'bench_running'), 'The benchmark is running — wait until it finishes'],
      // A reason the interface has no sentence for falls back to its code.
      [coded('Engine error: Already downloading model: x', 'busy', 'some_new_reason'), 'Another operation is still running — try again when it finishes'],
      [coded('Insufficient disk space: 3 MB free', 'storage'), 'The disk is full or a file is damaged — free some space or check the file'],
      [coded('Engine error: Unsupported file format: .xyz', 'unsupported'), 'Not available on this system'],
      [coded('Engine error: segfault in ggml_graph', 'internal'), 'Unexpected error. See the logs for details (Settings → Advanced)'],
      // The AppError the api layer hands pages reads the same.
      [toAppError(coded('Engine error: x', 'busy', 'model_still_loading')), 'The model is still loading — try again once it is ready'],
    ];
    for (const [error, sentence] of cases) expect(friendlyError(error), String(error)).toBe(sentence);
  });

  it('words the hotkey commands\' refusals, ahead of the causes their reasons mention', () => {
    const cases: [string, string][] = [
      ['Hotkey must contain at least one modifier (Ctrl, Alt, Shift, Win, or CapsLock)', 'Combination must contain at least one modifier (Ctrl, Alt, Shift, Super, or CapsLock)'],
      ['Cancel hotkey must not overlap the recording hotkey (one being a subset of the other)', 'This combination overlaps your other hotkey — one must not be part of the other.'],
      ['Recording hotkey must not overlap the cancel hotkey (one being a subset of the other)', 'This combination overlaps your other hotkey — one must not be part of the other.'],
      ["Hotkey 'Ctrl+Mouse4' uses a mouse button, which can't be a global shortcut; use a keyboard combo instead", "A mouse button can't be a global shortcut — use a keyboard combination."],
      ['Unsupported hotkey combination: Ctrl+Alt+Foo', 'This combination is not supported — try another one.'],
      ['Failed to register repeat hotkey: access denied', 'The system refused this shortcut — it may be taken by another program.'],
      ['Failed to register repeat hotkey: already registered', 'The system refused this shortcut — it may be taken by another program.'],
    ];
    for (const [error, sentence] of cases) expect(friendlyError(new Error(error)), error).toBe(sentence);
  });

  it('speaks the page language', () => {
    locale.set('ru');
    expect(friendlyError('os error 2')).toBe('Файл не найден — возможно, он перемещён или удалён');
  });
});

describe('settingRefusal', () => {
  it('shows the reason of a refused setting and a sentence for anything else', () => {
    const cases: [unknown, string][] = [
      [new Error("Command error: Invalid value for 'local_models_path': '/usr' is the file-system root or a system folder; choose a folder of your own for models"),
        "'/usr' is the file-system root or a system folder; choose a folder of your own for models"],
      ["Invalid value for 'shared_models_path': 'x' is not an absolute folder path", "'x' is not an absolute folder path"],
      [new Error('connection refused'), 'Network problem — check your connection and retry'],
      [new Error('segfault in the writer'), friendlyError('segfault in the writer')],
    ];
    for (const [error, shown] of cases) expect(settingRefusal(error), String(error)).toBe(shown);
  });
});

describe('llmErrorInfo', () => {
  it('names the cause and offers another model where that helps', () => {
    const cases: [string, string, ('change_model' | undefined)?][] = [
      ['HTTP 429 Too Many Requests', 'OpenRouter rate limit hit. Wait a moment, switch model, or top up your balance for higher limits.', 'change_model'],
      ['No models loaded. Please load a model', 'The model is unloaded in the local server. Load it, or let the server load models on demand.'],
      ['model "x" is not available', 'Model unavailable. Pick an installed model in Settings → LLM.', 'change_model'],
      ['HTTP 404: No endpoints found for qwen', 'Model unavailable. Pick an installed model in Settings → LLM.', 'change_model'],
      ['The answer had no text content', 'The model returned no text — likely a reasoning model (it spent its token budget thinking). Pick a regular model or raise the token limit.', 'change_model'],
      ['Invalid API key provided', 'LLM API key is wrong or missing. Check the key in Settings → LLM.'],
      ['HTTP 401 Unauthorized', 'LLM API key is wrong or missing. Check the key in Settings → LLM.'],
      ['request timed out after 30s', "LLM didn't respond in time — the model was likely not loaded. Keep the model loaded in the local server or raise the timeout."],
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

const text = (key: string, params?: Record<string, unknown>) => (params ? `${key}:${String(params.error)}` : key);

describe('update error wording', () => {
  it.each([
    ['binary x not found in the archive', 'updater.error_no_binary', 'error'],
    ['Signature verification failed: key id mismatch', 'updater.error_signature', 'error'],
    ['checksum did not match', 'updater.error_signature', 'error'],
    ['HTTP 403 Forbidden', 'updater.errorAuth', 'error'],
    ['Could not fetch a valid release JSON from the remote: HTTP 503 Service Unavailable', 'updater.errorServer', 'info'],
    ['Bad Gateway', 'updater.errorServer', 'info'],
    ['Connection timed out after 30001 milliseconds', 'updater.errorTimeout', 'info'],
    ['Could not resolve: failed to lookup address', 'updater.errorDns', 'info'],
    ['Could not fetch a valid release JSON from the remote', 'updater.error_unavailable', 'info'],
    ['Failed to connect to 127.0.0.1 port 1: Connection refused', 'updater.error_unavailable', 'info'],
    ['os error 111', 'updater.error_unavailable', 'info'],
    ['the release JSON was empty', 'updater.error_fetch_json', 'error'],
  ])('%s → %s (%s)', (error, key, severity) => {
    expect(updaterErrorText(error, text as never)).toBe(key);
    expect(updaterErrorSeverity(error)).toBe(severity);
  });

  it('keeps an unknown error raw, as an error', () => {
    expect(updaterErrorText('Installing updates is not supported on Linux', text as never)).toBe(
      'updater.error_unknown:Installing updates is not supported on Linux',
    );
    expect(updaterErrorSeverity('something else')).toBe('error');
  });

  it('takes the first matching case (a 503 mentioning a signature is still the signature)', () => {
    expect(updaterErrorText('signature verification failed after 503', text as never)).toBe('updater.error_signature');
  });
});

describe('dictation error meanings', () => {
  it.each([
    ['Model loading error: Model is loading, please wait (3 s)', { loading: true, noModel: false, model: true, already: false }],
    ['No model loaded', { loading: false, noModel: true, model: true, already: false }],
    ['Model failed to load: bad magic', { loading: false, noModel: false, model: true, already: false }],
    ['Engine error: AlreadyRecording', { loading: false, noModel: false, model: false, already: true }],
    ['Microphone unavailable', { loading: false, noModel: false, model: false, already: false }],
  ])('%s', (error, meaning) => {
    expect({
      loading: isModelLoadingError(error),
      noModel: isNoModelError(error),
      model: isModelError(error),
      already: isAlreadyRecording(error),
    }).toEqual(meaning);
  });
});

describe('download error wording', () => {
  it('words a catalogue download by the first matching cause', () => {
    const cases: [string, string][] = [
      ['Insufficient disk space', 'err_disk'],
      ['Insufficient disk space; network unreachable', 'err_disk'],
      ['Operation timed out', 'err_timeout'],
      ['network unreachable', 'err_network'],
      ['Could not connect to host', 'err_network'],
      ['HTTP error 404', 'err_http'],
      ['server said 503', 'err_http'],
      ['code 4040 in file', 'err_generic'],
      ['sha mismatch', 'err_generic'],
      ['', 'err_generic'],
    ];
    for (const [error, key] of cases) expect(catalogDownloadErrorKey(error), error).toBe(`dialogs.model_download.${key}`);
  });

  it('words a busy text-enhancement model download apart from a connection fault', () => {
    expect(llmDownloadFailureKey('Engine error: Already downloading model: tiny')).toBe('settings.llm.local_download_busy');
    expect(llmDownloadFailureKey(new Error('Engine error: Already downloading model: small'))).toBe('settings.llm.local_download_busy');
    expect(llmDownloadFailureKey('Download failed: timeout')).toBe('settings.llm.local_download_failed');
  });
});

describe('settings refusals', () => {
  it('tells a refused elevation prompt from other failures', () => {
    for (const text of ['UAC prompt dismissed', 'Операция отменена пользователем', 'The operation was cancelled by the user']) expect(isElevationCancelled(text), text).toBe(true);
    for (const text of ['Access denied', 'Elevation is not supported']) expect(isElevationCancelled(text), text).toBe(false);
  });
});
