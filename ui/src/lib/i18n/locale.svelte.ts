// The page's current language, a reactive cell: texts computed through t()
// follow it.
import { initialLanguage, isLanguage, LANGUAGES, type Language } from './language';

function pageHost() {
  return {
    localStorage: typeof localStorage === 'undefined' ? undefined : localStorage,
    navigator: typeof navigator === 'undefined' ? undefined : navigator,
  };
}

let current = $state<Language>(initialLanguage(pageHost()));

export const locale = {
  get current(): Language {
    return current;
  },
  /** Accepts only "ru" and "en"; any other value leaves the language as it is. */
  set(code: unknown): void {
    if (isLanguage(code)) current = code;
  },
  supported: LANGUAGES,
};
