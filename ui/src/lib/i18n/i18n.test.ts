import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLogSinks } from '../../app/logger';
import { en } from './en';
import { ru } from './ru';
import { fillPlaceholders, initialLanguage, locale, t, type LanguageHost } from './index';

function capture() {
  const warnings: string[] = [];
  const quiet = () => {};
  setLogSinks({
    console: { debug: quiet, info: quiet, error: quiet, warn: (line: string) => warnings.push(line) },
    backend: async () => undefined,
    report: async () => undefined,
  });
  return warnings;
}

function leaves(tree: object, prefix = ''): [string, string][] {
  return Object.entries(tree).flatMap(([name, value]) =>
    typeof value === 'string' ? [[`${prefix}${name}`, value] as [string, string]] : leaves(value, `${prefix}${name}.`),
  );
}
const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

let warnings: string[];
beforeEach(() => {
  warnings = capture();
  locale.set('en');
});
afterEach(() => setLogSinks(null));

describe('dictionaries', () => {
  it('word the SSL warning as the model-download switch the user set, never as the remote server\'s', () => {
    for (const dictionary of [en, ru]) {
      const { ssl_bypass_enabled_message: message, ssl_bypass_enabled_details: details } = dictionary.security;
      expect(message).not.toMatch(/automatically|автоматически|remote|удалённ/i);
      expect(message).toContain('disable_ssl_model_download');
      expect(details).toContain('disable_ssl_model_download');
    }
  });

  it('tell how each kind of copy takes a downloaded update: the portable one unpacked apart, the installed package through apt', () => {
    for (const [dictionary, portable, installed] of [
      [en, /portable copy: unpack it into a folder of its own/i, /installed package is updated through the package manager \(apt\)/i],
      [ru, /переносная версия: распакуйте его в отдельную папку/i, /установленный пакет обновляется через менеджер пакетов \(apt\)/i],
    ] as const) {
      const hint = dictionary.updater.statusHintPortable;
      expect(hint).toMatch(portable);
      expect(hint).toMatch(installed);
      expect(hint).not.toMatch(/over your current version|поверх текущей версии/i);
    }
  });

  it('have the same keys in the same order and the same placeholders in each pair', () => {
    const english = leaves(en);
    const russian = leaves(ru);
    expect(russian.map(([key]) => key)).toEqual(english.map(([key]) => key));
    for (const [i, [key, text]] of english.entries()) {
      expect(placeholders(russian[i][1]), key).toEqual(placeholders(text));
      expect(russian[i][1].trim(), key).not.toBe('');
    }
  });

  it('name the program the same in both languages', () => {
    expect(en.app.title).toBe('Brimvale');
    expect(ru.app.title).toBe('Brimvale');
  });

  it('word examples and hints without naming outside products, makers or people', () => {
    const text = (tree: object, key: string) => leaves(tree).find(([k]) => k === key)?.[1];
    const cases: [string, string][] = [
      ['feedback.contactPlaceholder', 'Email or messenger, if you want a reply'],
      ['updater.rollbackConfirm', "Revert to v{version}? This will open the project's releases page for the previous version so you can download and reinstall it."],
      ['settings.general.clipboard_behaviour_hidden_desc', 'The transcription never appears in the clipboard history of clipboard managers. The previous clipboard contents are restored.'],
      ['settings.general.clipboard_behaviour_visible_desc', 'The transcription is visible to clipboard managers and their history. The previous clipboard contents are restored.'],
      ['settings.general.paste_delay_desc', 'Delay between copying to clipboard and pressing Ctrl+V. Increase if paste fails in slow apps (web-based desktop apps, remote desktop).'],
      ['settings.model.engines.larkspeech_desc', 'Parakeet models on ONNX Runtime — fast, English and 25 languages'],
      ['settings.model.engines.gigaam_desc', 'GigaAM models on ONNX Runtime — best for Russian, with punctuation'],
      ['settings.voiceCommands.sample_cmd_fallback', 'browser'],
      ['settings.voiceCommands.effect_calls_case', 'during a video call'],
      ['settings.voiceCommands.auto_pause_in_calls_desc', 'Do not fire in video-call windows — so an "open browser" doesn\'t go off mid-screenshare.'],
      ['settings.voiceCommands.window_blacklist_placeholder', '+ add (e.g. Password manager, Bank)…'],
      ['settings.voiceCommands.adv_apps_placeholder', 'e.g. Editor, Spreadsheet, Terminal'],
      ['settings.voiceCommands.test_placeholder', 'For example: Ziviz open browser'],
      ['settings.voiceCommands.action_target_hint_launch', '— alias (browser, calculator, terminal, notepad, file-manager) or absolute program path'],
      ['settings.model.shared_models_path_placeholder', '/home/user/Brimvale/models'],
      ['settings.profiles.name_placeholder', 'e.g. Mail, Chat, Code'],
      ['settings.profiles.match_exes_placeholder', 'e.g. editor, terminal'],
      ['settings.text.custom_words_placeholder', "Brimvale, Ziviz, colleagues' names..."],
      ['settings.text.replace_from_placeholder', 'brim vale'],
      ['settings.text.replace_to_placeholder', 'Brimvale'],
      ['settings.text.replace_example', 'For example: "brim vale" → "Brimvale". Click "Add replacement".'],
      ['onboarding.tip_russian_model', 'For Russian, the GigaAM model adds punctuation and capitalization automatically.'],
    ];
    for (const [key, wanted] of cases) expect(text(en, key), key).toBe(wanted);
    expect(text(ru, 'settings.voiceCommands.sample_cmd_fallback')).toBe('браузер');
    expect(text(ru, 'settings.voiceCommands.test_placeholder')).toBe('Например: Zized открой браузер');
    expect(text(ru, 'settings.voiceCommands.action_target_hint_launch')).not.toContain('exe');
    expect(text(en, 'settings.general.run_as_admin_desc')).toContain('(system tools, elevated terminals)');
    expect(text(en, 'settings.text.custom_words_desc')).toContain('(e.g. "Brimvale", not "Brimvale\'s")');
    expect(text(en, 'settings.voiceCommands.action_verbs_ru_desc')).toContain('"Zized открой браузер"');
    expect(text(ru, 'settings.voiceCommands.action_verbs_ru_desc')).toContain('«Zized открой браузер»');
    expect(text(en, 'tours.vc.enable_body')).toContain('“Ziviz, open browser”');
    expect(text(en, 'tours.vc.verbs_body')).toContain('“Ziviz, open browser” and just “Ziviz, browser”');
  });
});

describe('t', () => {
  it('answers the text of the current language and follows locale', () => {
    expect(t('common.retry')).toBe('Retry');
    locale.set('ru');
    expect(t('common.retry')).toBe('Повторить');
    expect(warnings).toEqual([]);
  });

  it('answers a missing key or a section key with the key itself and a warning', () => {
    expect(t('common.nothing_here')).toBe('common.nothing_here');
    expect(t('common.retry.deeper')).toBe('common.retry.deeper');
    expect(t('dialogs.transcription_result')).toBe('dialogs.transcription_result');
    expect(t('toString')).toBe('toString');
    expect(warnings).toEqual([
      expect.stringContaining('Missing translation for key: common.nothing_here (locale: en)'),
      expect.stringContaining('Missing translation for key: common.retry.deeper (locale: en)'),
      expect.stringContaining('Translation value is not a string for key: dialogs.transcription_result'),
      expect.stringContaining('Missing translation for key: toString (locale: en)'),
    ]);
    expect(warnings.every((line) => line.includes('[i18n]'))).toBe(true);
  });

  it('fills placeholders from the parameters', () => {
    expect(t('notifications.device_fallback')).toBe('Microphone unavailable — switched to “{device}”');
    expect(t('notifications.device_fallback', {})).toBe('Microphone unavailable — switched to “{device}”');
    expect(t('notifications.device_fallback', { device: 'USB Mic' })).toBe('Microphone unavailable — switched to “USB Mic”');
    const cases: [string, Record<string, unknown>, string][] = [
      ['{n} of {n}', { n: 2 }, '2 of 2'],
      ['{a}/{b}', { a: null, b: 0 }, 'null/0'],
      ['{a}/{b}', { a: undefined, b: false }, '{a}/false'],
      ['{a-b} {a_b}', { 'a-b': 1, a_b: 2 }, '{a-b} 2'],
      ['{constructor}', { n: 1 }, '{constructor}'],
    ];
    for (const [text, params, filled] of cases) expect(fillPlaceholders(text, params), text).toBe(filled);
  });
});

describe('locale', () => {
  it('accepts only the two supported codes', () => {
    expect(locale.supported).toEqual(['ru', 'en']);
    locale.set('ru');
    for (const code of ['de', 'EN', '', null, 1]) locale.set(code);
    expect(locale.current).toBe('ru');
  });

  it('starts from the stored choice, else the browser language', () => {
    const host = (stored: string | null, language?: string, languages?: string[]): LanguageHost => ({
      localStorage: { getItem: () => stored },
      navigator: { language, languages },
    });
    const cases: [LanguageHost, 'ru' | 'en'][] = [
      [host('en', 'ru-RU'), 'en'],
      [host('ru', 'en-GB'), 'ru'],
      [host('de', 'ru-RU'), 'ru'],
      [host('de', 'en-GB'), 'en'],
      [host(null, 'RU'), 'ru'],
      [host(null, '', ['ru-UA', 'en']), 'ru'],
      [host(null, undefined), 'en'],
      [{}, 'en'],
      [{ localStorage: { getItem: () => { throw new Error('blocked'); } }, navigator: { language: 'ru' } }, 'ru'],
    ];
    for (const [h, expected] of cases) expect(initialLanguage(h)).toBe(expected);
  });
});

// The shape of the dictionaries: which sections exist, how many texts each
// holds and how deep the keys go. Views and the settings search rely on it.
const parentOf = (key: string) => key.slice(0, key.lastIndexOf('.'));

/** Every parent path with the number of texts directly under it, in dictionary order. */
const TEXTS_PER_PARENT: [string, number][] = [
  ['common', 47],
  ['notifications', 12],
  ['feedback', 16],
  ['app', 4],
  ['about', 11],
  ['licenses', 4],
  ['splash', 13],
  ['device_test', 2],
  ['models', 29],
  ['updater', 47],
  ['floating_bar', 40],
  ['context_menu', 20],
  ['settings', 6],
  ['settings.sections', 20],
  ['settings.header', 11],
  ['settings.readiness', 6],
  ['settings.general', 69],
  ['settings.feedback', 6],
  ['settings.appearance', 30],
  ['settings.appearance.colors', 7],
  ['settings.model', 128],
  ['settings.model.engines', 6],
  ['settings.model.services', 6],
  ['settings.model.parakeet_models', 4],
  ['settings.model.gigaam_models', 4],
  ['settings.model.problems', 2],
  ['settings.audio', 77],
  ['settings.audio.sample_rates', 5],
  ['settings.audio.vad_modes', 3],
  ['settings.audio.retention_presets', 7],
  ['settings.audio.calibration_quality', 3],
  ['settings.hotkeys', 49],
  ['settings.hotkeys.combinations', 8],
  ['settings.performance', 42],
  ['settings.performance.profiling_levels', 6],
  ['settings.performance.recommend', 22],
  ['settings.performance.recommend.snapshot', 7],
  ['settings.performance.bench', 55],
  ['settings.advanced', 67],
  ['settings.voiceCommands', 145],
  ['settings.profiles', 44],
  ['settings.text', 26],
  ['settings.llm', 114],
  ['settings.llm.langs', 15],
  ['settings.llm.usage', 12],
  ['history', 117],
  ['dialogs.error', 15],
  ['dialogs.device_test', 13],
  ['dialogs.model_download', 17],
  ['dialogs.model_download.tabs', 4],
  ['dialogs.model_download.filters', 14],
  ['dialogs.model_download.bestfor', 8],
  ['dialogs.model_download.whisper', 6],
  ['dialogs.model_download.parakeet', 4],
  ['dialogs.model_download.gigaam', 5],
  ['dialogs.model_detail', 32],
  ['dialogs.transcription_progress', 19],
  ['dialogs.file_browser', 1],
  ['dialogs.mic_diagnostics', 21],
  ['dialogs.audio_track_selection', 15],
  ['dialogs.confirm', 3],
  ['dialogs.transcription_result', 13],
  ['security', 3],
  ['tooltip', 6],
  ['focused_window', 1],
  ['wayland_hotkey', 14],
  ['onboarding', 183],
  ['onboarding.performance', 6],
  ['errors', 45],
  ['tours', 6],
  ['tours.vc', 14],
  ['tours.gen', 10],
  ['tours.app', 6],
  ['tours.model', 6],
  ['tours.audio', 8],
  ['tours.llm', 10],
  ['tours.perf', 8],
  ['tours.text', 4],
  ['tours.adv', 6],
  ['tours.hist', 8],
  ['perf_test.reason', 5],
];

const KEYS_PER_DEPTH = { 2: 626, 3: 1074, 4: 206, 5: 7 };

const TOP_LEVEL_SECTIONS: [string, number][] = [
  ['common', 47], ['notifications', 12], ['feedback', 16], ['app', 4], ['about', 11], ['licenses', 4],
  ['splash', 13], ['device_test', 2], ['models', 29], ['updater', 47], ['floating_bar', 40],
  ['context_menu', 20], ['settings', 1012], ['history', 117], ['dialogs', 190], ['security', 3],
  ['tooltip', 6], ['focused_window', 1], ['wayland_hotkey', 14], ['onboarding', 189], ['errors', 45], ['tours', 86], ['perf_test', 5],
];

/** Keys that views build at run time from a value; each family must be complete. */
const FAMILIES: [string, string[]][] = [
  ['settings.sections.', ['general', 'appearance', 'model', 'audio', 'voice_commands', 'performance', 'advanced', 'llm', 'history', 'about'].flatMap((page) => [page, `${page}_desc`])],
  ['settings.model.engines.', ['whisper_cpp', 'larkspeech', 'gigaam']],
  ['settings.model.services.', ['whisper_cpp', 'parakeet', 'gigaam', 'openai', 'yandex', 'remote_server']],
  ['settings.audio.calibration_quality.', ['excellent', 'good', 'poor']],
  ['settings.performance.recommend.service_', ['whisper_cpp', 'parakeet', 'gigaam', 'openai', 'yandex', 'remote_server']],
  ['settings.llm.langs.', ['english', 'russian', 'german', 'french', 'spanish', 'italian', 'portuguese', 'polish', 'ukrainian', 'turkish', 'arabic', 'chinese', 'japanese', 'korean', 'hindi']],
  ['feedback.cat_', ['bug', 'suggestion', 'question']],
  ['settings.appearance.', ['light', 'dark', 'cream', 'system']],
  ['onboarding.tip_', ['auto_insert', 'offline', 'file_transcription', 'vad', 'insertion_methods', 'fun_fact', 'voice_commands', 'russian_model', 'history', 'llm_postprocess', 'profiles']],
  ['perf_test.reason.', ['no_gpu', 'russian_low_vram', 'dgpu_capable', 'igpu_capable', 'fallback']],
];

const PLACEHOLDER_NAMES = new Set([
  'device', 'trigger', 'model', 'target', 'engine', 'name', 'error', 'count', 'n', 'version', 'hotkey', 'lang', 'path',
  'floor', 'ceiling', 'db', 'assessment', 'stage', 'percent', 'seconds', 'keys', 'prefix', 'action', 'window',
  'phrase', 'id', 'distance', 'index', 'max', 'amount', 'models', 'provider', 'url', 'loaded', 'configured',
  'mode', 'days', 'vram', 'ram', 'disk', 'speed', 'eta', 'downloaded', 'total', 'current',
]);

const englishLeaves = leaves(en);
const englishTexts = new Map(englishLeaves);

describe('dictionary shape', () => {
  it('holds the expected number of texts under every parent, parents in dictionary order', () => {
    const counts = new Map<string, number>();
    for (const [key] of englishLeaves) counts.set(parentOf(key), (counts.get(parentOf(key)) ?? 0) + 1);
    expect([...counts.entries()]).toEqual(TEXTS_PER_PARENT);
  });

  it('has the expected depths and top-level sections', () => {
    const depths: Record<number, number> = {};
    for (const [key] of englishLeaves) depths[key.split('.').length] = (depths[key.split('.').length] ?? 0) + 1;
    expect(depths).toEqual(KEYS_PER_DEPTH);
    expect(englishLeaves).toHaveLength(1913);
    expect(Object.entries(en).map(([name, section]) => [name, leaves(section).length])).toEqual(TOP_LEVEL_SECTIONS);
  });

  it('keeps every family of run-time keys complete', () => {
    for (const [prefix, members] of FAMILIES) {
      for (const member of members) expect(englishTexts.has(`${prefix}${member}`), `${prefix}${member}`).toBe(true);
    }
  });

  it('draws placeholders only from the known names, in both languages', () => {
    for (const [key, text] of [...englishLeaves, ...leaves(ru)]) {
      for (const [, name] of text.matchAll(/\{(\w+)\}/g)) expect(PLACEHOLDER_NAMES.has(name), `${key}: {${name}}`).toBe(true);
    }
  });

  it('names each error dialog with its code', () => {
    const codes: [string, string][] = [
      ['download_error_code', 'BV-E1001'],
      ['model_download_failed_code', 'BV-E1002'],
      ['display_recovery_failed_code', 'BV-E2001'],
      ['transcription_error_code', 'BV-E3001'],
      ['engine_error_code', 'BV-E4001'],
    ];
    for (const [name, code] of codes) {
      expect(englishTexts.get(`dialogs.error.${name}`)).toBe(code);
      expect(ru.dialogs.error[name as keyof typeof ru.dialogs.error]).toBe(code);
    }
  });
});
