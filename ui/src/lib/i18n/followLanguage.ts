// Every window follows a language chosen in another one: the settings event
// of the "language" key switches this page's language and remembers it for
// the next page start.
import { locale } from './locale.svelte';
import { isLanguage, storeLanguage } from './language';
import { eventPayload } from '../contract';
import type { ListenFn } from '../api';

export interface LanguageFollowDeps {
  listen: ListenFn;
  storage: { setItem(key: string, value: string): void } | undefined;
  setLanguage?: (code: 'ru' | 'en') => void;
}

/** Answers the function that stops following. */
export function followLanguageSetting(deps: LanguageFollowDeps): () => void {
  const set = deps.setLanguage ?? ((code) => locale.set(code));
  return deps.listen('bv:settings_changed', (payload) => {
    const { key, value } = eventPayload('bv:settings_changed', payload);
    if (key !== 'language' || !isLanguage(value)) return;
    set(value);
    storeLanguage(value, deps.storage);
  });
}
