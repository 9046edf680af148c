import { describe, expect, it } from 'vitest';
import { en } from '../../lib/i18n/en';
import { ru } from '../../lib/i18n/ru';
import { createTourStore, TOUR_DONE_PREFIX } from './tourStore.svelte';
import { placeTourCard, spotlightOf, tourForPage, TOURS } from './tours';

const WINDOW = { width: 800, height: 600 };
const box = (left: number, top: number, width = 200, height = 40) => ({ left, top, width, height });

describe('placeTourCard', () => {
  it.each([
    ['no spotlight: centred by the view', null, null, WINDOW, null],
    ['a spotlight at the top: 14 px below it', box(100, 20), 150, WINDOW, { left: 100, top: 74 }],
    ['below would end within 12 px of the bottom: above it', box(100, 400), 150, WINDOW, { left: 100, top: 236 }],
    ['above but too high: 12 px from the top', box(100, 100, 200, 400), 150, WINDOW, { left: 100, top: 12 }],
    ['not measured yet: 180 px high', box(100, 380), null, WINDOW, { left: 100, top: 186 }],
    ['a spotlight at x 5: left 12', box(5, 20), 150, WINDOW, { left: 12, top: 74 }],
    ['at the right edge of an 800 px window: left 428', box(700, 20, 90), 150, WINDOW, { left: 428, top: 74 }],
    ['a 300 px window: left 12', box(100, 20), 150, { width: 300, height: 600 }, { left: 12, top: 74 }],
  ] as const)('%s', (_name, spotlight, height, size, expected) => {
    expect(placeTourCard(spotlight, height, size)).toEqual(expected);
  });

  it('grows the element box by 8 px on every side', () => {
    expect(spotlightOf(box(50, 60, 100, 20))).toEqual({ left: 42, top: 52, width: 116, height: 36 });
  });
});

function memoryStorage(fail = false) {
  const values = new Map<string, string>();
  return {
    values,
    getItem(key: string) {
      if (fail) throw new Error('denied');
      return values.get(key) ?? null;
    },
    setItem(key: string, value: string) {
      if (fail) throw new Error('denied');
      values.set(key, value);
    },
  };
}

describe('tour store', () => {
  const model = tourForPage('model')!;

  it('ends completed on the last step\'s next and records "1"; back stops at the first step', () => {
    const storage = memoryStorage();
    const logged: string[] = [];
    const store = createTourStore(() => storage, (m) => logged.push(m));
    store.start(model);
    store.back();
    expect(store.step).toBe(0);
    store.next();
    store.next();
    expect(store.step).toBe(2);
    store.back();
    store.next();
    store.next();
    expect(store.active).toBeNull();
    expect(storage.values.get(`${TOUR_DONE_PREFIX}model`)).toBe('1');
    expect(store.isDone('model')).toBe(true);
    expect(logged).toEqual(['Tour started: model', 'Tour ended: model (completed)']);
  });

  it('skipping records nothing', () => {
    const storage = memoryStorage();
    const store = createTourStore(() => storage, () => {});
    store.start(model);
    store.next();
    store.end(false);
    expect(store.active).toBeNull();
    expect(store.step).toBe(0);
    expect(storage.values.size).toBe(0);
    expect(store.isDone('model')).toBe(false);
  });

  it('runs with a throwing storage and never counts as done', () => {
    const store = createTourStore(() => memoryStorage(true), () => {});
    store.start(model);
    store.next();
    store.next();
    store.next();
    expect(store.active).toBeNull();
    expect(store.isDone('model')).toBe(false);
  });

  it.each([
    ['1', true],
    ['true', false],
    ['', false],
  ])('a stored %j reads as done: %s', (value, done) => {
    const storage = memoryStorage();
    storage.values.set(`${TOUR_DONE_PREFIX}audio`, value);
    expect(createTourStore(() => storage, () => {}).isDone('audio')).toBe(done);
  });
});

describe('tour data', () => {
  const lookup = (dict: object, key: string) => key.split('.').reduce<unknown>((node, part) => (node as Record<string, unknown> | undefined)?.[part], dict);

  it('has 9 tours, 40 steps, none for About or unknown pages', () => {
    expect(TOURS.map((t) => t.id)).toEqual(['voice_commands', 'general', 'appearance', 'model', 'audio', 'llm', 'performance', 'advanced', 'history']);
    expect(TOURS.flatMap((t) => t.steps)).toHaveLength(40);
    expect(tourForPage('about')).toBeNull();
    expect(tourForPage('nowhere')).toBeNull();
    expect(TOURS.every((t) => t.section === t.id)).toBe(true);
  });

  it('takes the text enhancement tour from the text group, then the llm group, through its sub-tabs', () => {
    const llm = tourForPage('llm')!;
    expect(llm.steps.map((s) => [s.titleKey.split('.')[1], s.subtab])).toEqual([
      ['text', 'basic'],
      ['text', 'basic'],
      ['llm', 'connection'],
      ['llm', 'connection'],
      ['llm', 'modes'],
      ['llm', 'modes'],
      ['llm', 'apps'],
    ]);
  });

  it('has every title and body in both languages', () => {
    for (const s of TOURS.flatMap((t) => t.steps)) {
      for (const key of [s.titleKey, s.bodyKey]) {
        expect(typeof lookup(en, key), `en ${key}`).toBe('string');
        expect(typeof lookup(ru, key), `ru ${key}`).toBe('string');
      }
    }
  });

  it('words the start-up step for a Linux desktop', () => {
    expect(en.tours.gen.startup_body).not.toMatch(/Windows/);
    expect(en.tours.gen.startup_body).toMatch(/launching at login/);
    expect(ru.tours.gen.startup_body).not.toMatch(/Windows/);
  });
});
