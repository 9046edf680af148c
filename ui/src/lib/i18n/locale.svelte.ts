// The page's current language, a reactive cell: texts computed through t()
// follow it.
import { initialLanguage, isLanguage, LANGUAGES, type Language } from './language';

/** Reading window.localStorage itself throws where the page may not use storage. */
function pageStorage(): Storage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

function pageHost() {
  return {
    localStorage: pageStorage(),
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
