import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLogSinks } from '../app/logger';
import {
  CODE_WORDING,
  REASON_WORDING,
  catalogDownloadErrorKey,
  downloadErrorKey,
  friendlyError,
  isAlreadyRecording,
  isCancelledDownload,
  isElevationCancelled,
  isUnsupported,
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
import { locale, t } from './i18n';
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

const coded = (message: string, code: string, reason?: string) => new IpcError(message, code as IpcError['code'], reason);
const UNEXPECTED = 'Unexpected error. See the logs for details (Settings → Advanced)';

describe('friendlyError', () => {
  it('words a back-end failure by its reason, else by its code; only the internal code is unexpected', () => {
    const cases: [unknown, string][] = [
      // The refusals a user meets, worded where the text alone said nothing.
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
      [coded('Model load error: Model failed to load.', 'internal', 'model_load_failed'), 'Could not load the model. Check accelerator/GPU settings or pick another model'],
      [coded('Audio device error: Failed to start capture: busy', 'not_found', 'mic_unavailable'), 'Microphone unavailable — check the connection and the selected device'],
      [coded('IO error: Permission denied', 'refused_path', 'access_denied'), 'Access denied — the file or device is busy, or permissions are missing'],
      // The hotkey commands' refusals: the reason decides, whatever the text says.
      [coded('Command error: Hotkey must contain at least one modifier', 'invalid_argument', 'hotkey_needs_modifier'), 'Combination must contain at least one modifier (Ctrl, Alt, Shift, Super, or CapsLock)'],
      [coded('Command error: Cancel hotkey must not overlap the recording hotkey', 'invalid_argument', 'hotkey_overlap'), 'This combination overlaps your other hotkey — one must not be part of the other.'],
      [coded('Command error: Unsupported hotkey combination: Ctrl+Mouse4', 'unsupported', 'hotkey_mouse_button'), "A mouse button can't be a global shortcut — use a keyboard combination."],
      [coded('Command error: Unsupported hotkey combination: Ctrl+Foo', 'unsupported', 'hotkey_unsupported'), 'This combination is not supported — try another one.'],
      [coded('Command error: Failed to register repeat hotkey: access denied', 'busy', 'hotkey_taken'), 'The system refused this shortcut — it may be taken by another program.'],
      // An error event's payload reads like a failed call.
      [{ error: 'Model loading error: Model is loading, please wait.', code: 'busy', reason: 'model_still_loading' }, 'The model is still loading — try again once it is ready'],
      // A reason the interface has no sentence for falls back to its code.
      [coded('Engine error: Already downloading model: x', 'busy', 'some_new_reason'), 'Another operation is still running — try again when it finishes'],
      [coded('Insufficient disk space: 3 MB free', 'storage'), 'The disk is full or a file is damaged — free some space or check the file'],
      [coded('Engine error: Unsupported file format: .xyz', 'unsupported'), 'Not available on this system'],
      [coded('Download request failed: dns error', 'network'), 'Network problem — check your connection and retry'],
      [coded('Engine error: segfault in ggml_graph', 'internal'), UNEXPECTED],
      // The AppError the api layer hands pages reads the same.
      [toAppError(coded('Engine error: x', 'busy', 'model_still_loading')), 'The model is still loading — try again once it is ready'],
      // The text of an uncoded failure decides nothing, however familiar it reads.
      ['Model failed to load', UNEXPECTED],
      [new Error('error sending request: connection refused'), UNEXPECTED],
      [{ code: 3 }, UNEXPECTED],
    ];
    for (const [error, sentence] of cases) expect(friendlyError(error), String(error)).toBe(sentence);
  });

  it('has a sentence in both dictionaries for every reason and code it words', () => {
    for (const language of ['en', 'ru'] as const) {
      locale.set(language);
      for (const key of [...Object.values(REASON_WORDING), ...Object.values(CODE_WORDING)]) expect(t(key), `${language} ${key}`).not.toBe(key);
    }
  });

  it('speaks the page language', () => {
    locale.set('ru');
    expect(friendlyError(coded("Command error: Refusing to write into the program's own folder: '/d/x'", 'refused_path', 'own_folder'))).toBe(
      'Программа не записывает в свои служебные папки — выберите другую папку',
    );
  });
});

describe('settingRefusal', () => {
  it('words why a path setting was refused, in the page language, never with the English reason', () => {
    const refusal = (key: string, why: string, reason: string, code = 'invalid_argument') =>
      coded(`Command error: Invalid value for '${key}': ${why}`, code, reason);
    const cases: [unknown, string, string][] = [
      [refusal('shared_models_path', "'/usr' is the file-system root or a system folder", 'system_folder', 'refused_path'),
        'The file-system root and system folders cannot be used — choose a folder of your own',
        'Корень файловой системы и системные папки использовать нельзя — выберите свою папку'],
      [refusal('local_models_path', "'x' is not an absolute folder path", 'not_absolute'), 'Enter a full path, starting with /', 'Укажите полный путь, начиная с /'],
      [refusal('shared_models_path', "'/opt/m' does not exist (a new models folder …)", 'folder_not_creatable', 'refused_path'),
        'This folder does not exist; a new folder can only be made inside your home folder',
        'Такой папки нет; новую папку можно создать только внутри домашней папки'],
      [refusal('custom_model_path', "'/home/u/a.bin' is not a model file", 'not_a_model_file'), 'No speech model was found at this path', 'По этому пути не найдена модель распознавания'],
      [refusal('sound_start_path', "'/home/u/a.wav' is too large", 'sound_too_large'), 'This sound file is too large', 'Этот звуковой файл слишком велик'],
      [coded("Command error: Access denied: path '/etc' is outside allowed directories", 'refused_path', 'outside_roots'),
        'This path is outside the folders the program may use — choose another location',
        'Этот путь вне папок, с которыми работает программа — выберите другое место'],
      [coded('Settings error: write failed', 'storage'),
        'The disk is full or a file is damaged — free some space or check the file',
        'Диск заполнен или файл повреждён — освободите место или проверьте файл'],
    ];
    for (const [error, english, russian] of cases) {
      locale.set('en');
      expect(settingRefusal(error), String(error)).toBe(english);
      locale.set('ru');
      expect(settingRefusal(error), String(error)).toBe(russian);
    }
  });
});

describe('llmErrorInfo', () => {
  const UNAVAILABLE = 'Model unavailable. Pick an installed model in Settings → LLM.';
  const AUTH = 'LLM API key is wrong or missing. Check the key in Settings → LLM.';
  const GENERIC = 'LLM post-processing did not run — the text was inserted unchanged.';
  it('names the cause and offers another model where that helps', () => {
    const cases: [unknown, string, ('change_model' | undefined)?][] = [
      // The back end's own refusals, by reason whatever their text.
      [{ error: "Engine error: LLM model 'x' is not available on 'groq'.", code: 'not_found', reason: 'llm_model_unavailable' }, UNAVAILABLE, 'change_model'],
      [coded('Engine error: LLM model is not configured.', 'invalid_argument', 'llm_model_missing'), UNAVAILABLE, 'change_model'],
      [coded('Engine error: LLM response contained no text content', 'service', 'llm_no_content'),
        'The model returned no text — likely a reasoning model (it spent its token budget thinking). Pick a regular model or raise the token limit.', 'change_model'],
      [coded('API auth error: LLM API key is not configured.', 'service', 'llm_key_missing'), AUTH],
      [coded('Engine error: LLM base URL is not configured for the custom provider.', 'invalid_argument', 'llm_base_url_missing'), 'Base URL is not set for the custom provider.'],
      [{ success: false, error: 'Engine error: LLM request failed: Timeout was reached', code: 'network', reason: 'timed_out' },
        "LLM didn't respond in time — the model was likely not loaded. Keep the model loaded in the local server or raise the timeout."],
      // The services' own words inside a coded failure.
      [coded('Engine error: LLM API error (HTTP 429 Too Many Requests): slow down', 'service'), 'OpenRouter rate limit hit. Wait a moment, switch model, or top up your balance for higher limits.', 'change_model'],
      [coded('Engine error: LLM API error (HTTP 400): No models loaded. Please load a model', 'service'), 'The model is unloaded in the local server. Load it, or let the server load models on demand.'],
      [coded('Engine error: LLM API error (HTTP 404 Not Found): No endpoints found for qwen', 'service'), UNAVAILABLE, 'change_model'],
      [{ success: false, http_status: 401, error: 'Invalid API key (HTTP 401)' }, AUTH],
      // Else the code.
      [coded('Engine error: LLM API error (HTTP 500 Internal Server Error): oops', 'service'), 'LLM service returned an error. See the log for details.'],
      [coded('Engine error: LLM service unreachable (could not connect to …)', 'network'), 'LLM service unreachable. Is it running? Check the address.'],
      // Our own words without their reason decide nothing.
      ['Engine error: LLM model is not configured. Set it in Settings → LLM.', GENERIC],
      ['LLM base URL is not configured for the custom provider.', GENERIC],
      [coded('Engine error: code 4290 from the provider', 'internal'), GENERIC],
    ];
    for (const [error, message, action] of cases) {
      expect(llmErrorInfo(error), JSON.stringify(error)).toEqual(action ? { message, action } : { message });
    }
  });
});

const text = (key: string, params?: Record<string, unknown>) => (params ? `${key}:${String(params.error)}` : key);

describe('update error wording', () => {
  it.each([
    // The back end's own refusals, by reason.
    [coded('Signature verification failed: key id mismatch', 'service', 'update_signature'), 'updater.error_signature', 'error'],
    [coded('Failed to decode the update signature: not a minisign signature file', 'service', 'update_signature'), 'updater.error_signature', 'error'],
    [coded('Could not fetch a valid release JSON from the remote', 'service', 'update_bad_release'), 'updater.error_fetch_json', 'error'],
    // The update server's status quoted in its refusal; a signature text under a 503 is still the server's refusal.
    [coded('Could not fetch a valid release JSON from the remote: HTTP 403 Forbidden', 'service'), 'updater.errorAuth', 'error'],
    [coded('Could not fetch a valid release JSON from the remote: HTTP 503 Service Unavailable', 'service'), 'updater.errorServer', 'info'],
    [coded('Download request failed with status: 502 Bad Gateway; signature verification failed', 'service'), 'updater.errorServer', 'info'],
    [coded('Could not fetch a valid release JSON from the remote: HTTP 404 Not Found', 'service'), 'updater.error_unavailable', 'info'],
    // A transfer that got no answer, by the reason the transfer gave.
    [coded('Could not fetch a valid release JSON from the remote: Operation timed out', 'network', 'timed_out'), 'updater.errorTimeout', 'info'],
    [coded('Could not fetch a valid release JSON from the remote: Could not resolve host: x', 'network', 'host_unknown'), 'updater.errorDns', 'info'],
    [coded('Could not fetch a valid release JSON from the remote: Connection timed out', 'network'), 'updater.error_unavailable', 'info'],
  ])('%s → %s (%s)', (error, key, severity) => {
    expect(updaterErrorText(error, text as never)).toBe(key);
    expect(updaterErrorSeverity(error)).toBe(severity);
  });

  it('keeps any other error raw, as an error, and reads nothing into an uncoded text', () => {
    expect(updaterErrorText(coded('Installing updates is not supported on Linux', 'unsupported'), text as never)).toBe(
      'updater.error_unknown:Installing updates is not supported on Linux',
    );
    expect(updaterErrorText('Signature verification failed: x', text as never)).toBe('updater.error_unknown:Signature verification failed: x');
    expect(updaterErrorSeverity('HTTP 503 Service Unavailable')).toBe('error');
  });
});

describe('dictation error meanings', () => {
  it.each([
    ['model_still_loading', 'busy', { loading: true, noModel: false, model: true, already: false }],
    ['no_model_loaded', 'not_found', { loading: false, noModel: true, model: true, already: false }],
    ['model_load_failed', 'internal', { loading: false, noModel: false, model: true, already: false }],
    ['already_recording', 'busy', { loading: false, noModel: false, model: false, already: true }],
    ['mic_unavailable', 'not_found', { loading: false, noModel: false, model: false, already: false }],
    [undefined, 'busy', { loading: false, noModel: false, model: false, already: false }],
  ])('reason %s', (reason, code, meaning) => {
    const error = coded('Engine error: AlreadyRecording: Model loading error: No model loaded', code, reason);
    expect({
      loading: isModelLoadingError(error),
      noModel: isNoModelError(error),
      model: isModelError(error),
      already: isAlreadyRecording(error),
    }).toEqual(meaning);
  });

  it('reads nothing into the text of an uncoded failure', () => {
    for (const text of ['Model loading error: Model is loading', 'No model loaded', 'Engine error: AlreadyRecording']) {
      expect([isModelLoadingError(text), isNoModelError(text), isModelError(text), isAlreadyRecording(text)], text).toEqual([false, false, false, false]);
    }
  });
});

describe('download error wording', () => {
  it('words a download failure by its code', () => {
    const cases: [unknown, string, string][] = [
      [coded('Insufficient disk space: 1 MB free; network unreachable', 'storage'), 'dialogs.model_download.err_disk', 'dialogs.model_download.err_disk'],
      [coded('Download request failed: dns error', 'network'), 'dialogs.model_download.err_network', 'dialogs.model_download.err_network'],
      [coded('Download request failed: Operation timed out', 'network', 'timed_out'), 'dialogs.model_download.err_timeout', 'dialogs.model_download.err_timeout'],
      [{ model_id: 'tiny', error: 'Download stream error: reset', code: 'network' }, 'dialogs.model_download.err_network', 'dialogs.model_download.err_network'],
      [coded('Download failed with HTTP status: 404 Not Found', 'service'), 'dialogs.model_download.err_http', 'dialogs.error.model_download_failed'],
      [{ modelId: 'tiny', error: 'Download HTTP 503 for a.bin', code: 'service', timestamp: 1 }, 'dialogs.model_download.err_http', 'dialogs.error.model_download_failed'],
      [coded('Engine error: sha mismatch', 'internal'), 'dialogs.model_download.err_generic', 'dialogs.error.model_download_failed'],
      ['Insufficient disk space', 'dialogs.model_download.err_generic', 'dialogs.error.model_download_failed'],
    ];
    for (const [error, catalog, dialog] of cases) {
      expect(catalogDownloadErrorKey(error), JSON.stringify(error)).toBe(catalog);
      expect(downloadErrorKey(error), JSON.stringify(error)).toBe(dialog);
    }
  });

  it('tells a cancelled download and a busy text-enhancement model download by their codes', () => {
    expect(isCancelledDownload({ model_id: 'x', error: 'Download cancelled', code: 'cancelled' })).toBe(true);
    expect(isCancelledDownload('Download cancelled')).toBe(false);
    expect(isCancelledDownload({ error: 'cancelled by the server', code: 'network' })).toBe(false);
    expect(llmDownloadFailureKey(coded('Engine error: Already downloading model: tiny', 'busy'))).toBe('settings.llm.local_download_busy');
    expect(llmDownloadFailureKey('Engine error: Already downloading model: tiny')).toBe('settings.llm.local_download_failed');
    expect(llmDownloadFailureKey(coded('Download failed: timeout', 'network'))).toBe('settings.llm.local_download_failed');
  });
});

describe('settings refusals', () => {
  it('tells a refused elevation prompt and a system without elevation by their codes', () => {
    expect(isElevationCancelled(coded('Command error: Запуск от администратора отменён в UAC.', 'cancelled'))).toBe(true);
    expect(isElevationCancelled('UAC prompt dismissed')).toBe(false);
    expect(isElevationCancelled(coded('Command error: RegisterTask: access denied', 'invalid_argument'))).toBe(false);
    expect(isUnsupported(coded('Command error: Run as administrator is not supported on this system', 'unsupported'))).toBe(true);
    expect(isUnsupported('Run as administrator is not supported on this system')).toBe(false);
  });
});
