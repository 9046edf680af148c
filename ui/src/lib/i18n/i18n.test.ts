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
