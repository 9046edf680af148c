// Both dictionaries speak of the desktop the program runs on: no text names
// another system's key, prompts, task service, program files or settings
// pages. The few texts that must keep such a word are listed with their
// reason.
import { describe, expect, it } from 'vitest';
import { en } from './en';
import { ru } from './ru';

function leaves(tree: object, prefix = ''): [string, string][] {
  return Object.entries(tree).flatMap(([name, value]) =>
    typeof value === 'string' ? [[`${prefix}${name}`, value] as [string, string]] : leaves(value, `${prefix}${name}.`),
  );
}

/** What a text must not name, each with the words that betray it. */
const FOREIGN_WORDS: [string, RegExp][] = [
  ['the other system by name', /\bWindows\b/],
  ['its elevation prompt', /\bUAC\b/],
  ['the Win key', /\bWin\b/],
  ['its task scheduler', /Scheduler|Планировщик/i],
  ['program files as exe', /\bexe\b|\.exe\b/i],
  ['its settings pages', /ms-settings:/i],
];

/** Texts that keep a listed word, by language and key, with the reason. */
const ALLOWED: Record<string, string> = {
  'en settings.profiles.picker_tab_windows': 'the tab of open windows: the plural noun at the start of a label, not a system',
};

/** Every "<language> <key>: <text>" of `dictionaries` that names a foreign word and is not allowed. */
function foreignTexts(dictionaries: Record<string, object>): string[] {
  const found: string[] = [];
  for (const [language, tree] of Object.entries(dictionaries)) {
    for (const [key, text] of leaves(tree)) {
      if (Object.hasOwn(ALLOWED, `${language} ${key}`)) continue;
      const names = FOREIGN_WORDS.filter(([, pattern]) => pattern.test(text)).map(([what]) => what);
      if (names.length > 0) found.push(`${language} ${key} (${names.join(', ')}): ${text}`);
    }
  }
  return found;
}

describe('the dictionaries on this desktop', () => {
  it('name no other system, its keys, prompts, task service, exe files or settings pages', () => {
    expect(foreignTexts({ en, ru })).toEqual([]);
  });

  it('catch each foreign word in either language and let the allowed texts pass', () => {
    const cases: [string, Record<string, object>, number][] = [
      ['the system by name', { en: { a: 'Reserved by Windows' } }, 1],
      ['the Win key in a combination', { ru: { a: 'Сочетание Win+Shift' } }, 1],
      ['the prompt', { en: { a: 'A UAC prompt appears' } }, 1],
      ['the task service in Russian', { ru: { a: 'через задачу Планировщика' } }, 1],
      ['exe in a placeholder', { en: { b: { c: 'Search by title or exe…' } } }, 1],
      ['a settings page address', { en: { a: 'Open ms-settings:privacy-microphone' } }, 1],
      ['plain words that merely contain the letters', { en: { a: 'Keep window above other windows', b: 'Winner', c: 'execute' } }, 0],
      ['an allowed text', { en: { settings: { profiles: { picker_tab_windows: 'Windows' } } } }, 0],
      ['the allowed key in the other language', { ru: { settings: { profiles: { picker_tab_windows: 'Windows' } } } }, 1],
    ];
    for (const [name, dictionaries, count] of cases) expect(foreignTexts(dictionaries), name).toHaveLength(count);
  });

  it('keep the allow-list to texts that exist and still need it', () => {
    const texts = new Map<string, string>([
      ...leaves(en).map(([k, v]): [string, string] => [`en ${k}`, v]),
      ...leaves(ru).map(([k, v]): [string, string] => [`ru ${k}`, v]),
    ]);
    for (const entry of Object.keys(ALLOWED)) {
      const text = texts.get(entry);
      expect(text, entry).toBeDefined();
      expect(FOREIGN_WORDS.some(([, pattern]) => pattern.test(text ?? '')), entry).toBe(true);
    }
  });
});
