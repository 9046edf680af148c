// Which language a page starts in, before any setting is known.

export const LANGUAGES = ['ru', 'en'] as const;
export type Language = (typeof LANGUAGES)[number];

/** localStorage key shared by all windows: the language last chosen. */
export const LANGUAGE_STORAGE_KEY = 'bv_language';

export function isLanguage(code: unknown): code is Language {
  return typeof code === 'string' && (LANGUAGES as readonly string[]).includes(code);
}

export interface LanguageHost {
  localStorage?: { getItem(key: string): string | null };
  navigator?: { language?: string; languages?: readonly string[] };
}

/**
 * The stored choice when it is "ru" or "en"; else Russian for a browser
 * language beginning with "ru", else English. Storage or language
 * information that cannot be read counts as absent.
 */
export function initialLanguage(host: LanguageHost): Language {
  let stored: string | null = null;
  try {
    stored = host.localStorage?.getItem(LANGUAGE_STORAGE_KEY) ?? null;
  } catch {
    stored = null;
  }
  if (isLanguage(stored)) return stored;
  let browser = '';
  try {
    browser = host.navigator?.language || host.navigator?.languages?.[0] || '';
  } catch {
    browser = '';
  }
  return browser.toLowerCase().startsWith('ru') ? 'ru' : 'en';
}

/** Remembers the language for the next page start; storage failures are ignored. */
export function storeLanguage(code: Language, storage: { setItem(key: string, value: string): void } | undefined): void {
  try {
    storage?.setItem(LANGUAGE_STORAGE_KEY, code);
  } catch {
    // Blocked storage: the next page starts from the browser language.
  }
}
