// The bar's menu and the tray menu offer the same items: each item is worded
// once, in both languages, and the translation targets carry the names the
// interface uses. The tray's texts are read from the back end's source.
// @ts-expect-error -- the interface's types leave Node's out; Vitest runs in Node.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { en } from '../lib/i18n/en';
import { ru } from '../lib/i18n/ru';
import { TRANSLATE_TARGETS, translateLabelKey } from './contextMenuPage';

const trayLabels = readFileSync(new URL('../../../src/desktop/tray/tray_labels.cpp', import.meta.url), 'utf8');

/** The quoted texts of one constexpr array of the tray's labels, in order. */
function trayTexts(name: string): string[] {
  const body = new RegExp(`${name}\\s*=\\s*\\{([\\s\\S]*?)\\};`).exec(trayLabels)?.[1] ?? '';
  return [...body.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]);
}

// The bar menu's key of each tray text, by its place in the tray's labels.
const SHARED: [keyof typeof en.context_menu, number][] = [
  ['load_file', 1],
  ['copy_last', 2],
  ['improve_last', 3],
  ['improve_clipboard', 4],
  ['history', 5],
  ['settings', 6],
  ['logs_folder', 7],
  ['recordings_folder', 8],
  ['about', 9],
  ['check_updates', 10],
  ['exit', 13],
  ['pause_recognition', 18],
  ['resume_recognition', 19],
  ['model', 21],
  ['microphone', 22],
  ['profile', 23],
  ['profile_auto', 24],
  ['translate', 25],
  ['translate_off', 26],
];

const lookup = (dictionary: unknown, key: string): unknown =>
  key.split('.').reduce<unknown>((node, part) => (node as Record<string, unknown> | undefined)?.[part], dictionary);

describe('menu wording', () => {
  for (const [language, dictionary, labels, targets] of [
    ['en', en, 'kEnglish', null],
    ['ru', ru, 'kRussian', 'kRussianTargets'],
  ] as const) {
    it(`words every item of both menus alike in ${language}`, () => {
      const tray = trayTexts(labels);
      expect(tray).toHaveLength(27);
      const bar = SHARED.map(([key]) => dictionary.context_menu[key]);
      expect(bar).toEqual(SHARED.map(([, index]) => tray[index]));
    });

    it(`names the translation targets as the interface does in ${language}`, () => {
      const names = targets === null ? [...TRANSLATE_TARGETS] : trayTexts(targets);
      expect(names).toEqual(TRANSLATE_TARGETS.map((target) => lookup(dictionary, translateLabelKey(target))));
    });
  }
});
