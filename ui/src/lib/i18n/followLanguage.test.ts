import { describe, expect, it } from 'vitest';
import { followLanguageSetting } from './followLanguage';
import { LANGUAGE_STORAGE_KEY } from './language';

function page() {
  const handlers = new Map<string, (payload: unknown) => void>();
  const stored = new Map<string, string>();
  const set: string[] = [];
  const stop = followLanguageSetting({
    listen: (event, handler) => (handlers.set(event, handler), () => handlers.delete(event)),
    storage: { setItem: (key, value) => void stored.set(key, value) },
    setLanguage: (code) => void set.push(code),
  });
  const changed = (key: unknown, value: unknown) => handlers.get('bv:settings_changed')?.({ key, value });
  return { changed, stored, set, stop, handlers };
}

describe('a window follows the language chosen in another', () => {
  it('switches to each chosen language, both ways, and remembers it for the next page start', () => {
    const p = page();
    p.changed('language', 'ru');
    p.changed('language', 'en');
    expect(p.set).toEqual(['ru', 'en']);
    expect(p.stored.get(LANGUAGE_STORAGE_KEY)).toBe('en');
  });

  it.each([
    ['another key', 'theme', 'ru'],
    ['a language it has no texts for', 'language', 'de'],
    ['a value that is not a text', 'language', 7],
    ['a reset of every key', '*', undefined],
  ])('leaves the language alone for %s', (_name, key, value) => {
    const p = page();
    p.changed(key, value);
    expect(p.set).toEqual([]);
    expect(p.stored.size).toBe(0);
  });

  it('stops following once released', () => {
    const p = page();
    p.stop();
    expect(p.handlers.size).toBe(0);
  });
});
