// Texts of the interface by dotted key, in the page's current language.
import { logger } from '../../app/logger';
import { en } from './en';
import { ru } from './ru';
import { locale } from './locale.svelte';
import type { Dictionary, TextKey } from './dictionary';
import type { Language } from './language';

export type { Dictionary, TextKey };
export { locale };
export { LANGUAGE_STORAGE_KEY, LANGUAGES, initialLanguage, isLanguage, storeLanguage, type Language, type LanguageHost } from './language';

/** The English tree, whole, for searches that walk its structure. */
export const englishDictionary: Dictionary = en;

const dictionaries: Record<Language, Dictionary> = { ru, en };

export type TextParams = Record<string, unknown>;

/**
 * Fills every `{name}` of `text` from `params`; a name the parameters lack
 * stays as written, null becomes "null" and 0 "0".
 */
export function fillPlaceholders(text: string, params?: TextParams): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.hasOwn(params, name) && params[name] !== undefined ? String(params[name]) : whole,
  );
}

/**
 * The text of `key` in the current language. A missing key or one naming a
 * section is logged and answered with the key itself; there is no fallback
 * to the other language.
 */
export function t(key: TextKey | (string & {}), params?: TextParams): string {
  const lang = locale.current;
  let node: unknown = dictionaries[lang];
  for (const part of key.split('.')) {
    if (node !== null && typeof node === 'object' && Object.hasOwn(node, part)) {
      node = (node as Record<string, unknown>)[part];
    } else {
      logger.warn(`Missing translation for key: ${key} (locale: ${lang})`, { component: 'i18n' });
      return key;
    }
  }
  if (typeof node !== 'string') {
    logger.warn(`Translation value is not a string for key: ${key}`, { component: 'i18n' });
    return key;
  }
  return fillPlaceholders(node, params);
}

/** Whether the current language has a text under `key` (no warning either way). */
export function hasText(key: string): boolean {
  let node: unknown = dictionaries[locale.current];
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object' || !Object.hasOwn(node, part)) return false;
    node = (node as Record<string, unknown>)[part];
  }
  return typeof node === 'string';
}
