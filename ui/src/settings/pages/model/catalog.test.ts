import { afterEach, describe, expect, it } from 'vitest';
import { locale, t } from '../../../lib/i18n';
import { ONBOARDING_MODELS } from '../../../onboarding/wizardData';
import {
  CATALOG_ROWS,
  catalogTraitsOf,
  gpuAdviceKey,
  hubPageUrl,
  idsMatch,
  installedByAlias,
  modelAliases,
  recommendedIdFor,
  recommendedQuantFile,
  shownRows,
  vramEstimateGb,
  type CatalogRow,
  type ShownRowsInput,
} from './catalog';

describe('built-in catalogue', () => {
  it('holds six Whisper, four Parakeet and four GigaAM rows, each with its traits', () => {
    const count = (s: string) => CATALOG_ROWS.filter((r) => r.service === s).length;
    expect([count('whisper-cpp'), count('parakeet'), count('gigaam')]).toEqual([6, 4, 4]);
    expect(catalogTraitsOf('gigaam-v3-int8')).toEqual({ speed: 5, accuracy: 4, isNew: true });
    expect(catalogTraitsOf('large-v3')).toEqual({ speed: 1, accuracy: 5, isNew: false });
    expect(catalogTraitsOf('owner/repo')).toBeNull();
  });

  afterEach(() => locale.set('en'));

  it('describes every row, and every model of the wizard, in the interface language only', () => {
    const cyrillic = /[\u0400-\u04ff]/;
    for (const language of ['en', 'ru'] as const) {
      locale.set(language);
      const texts = [
        ...CATALOG_ROWS.map((row) => [row.model_id, row.descriptionKey ? t(row.descriptionKey) : (row.description ?? '')]),
        ...ONBOARDING_MODELS.map((model) => [`wizard ${model.id}`, `${model.description[language]} ${model.hint[language]}`]),
      ];
      for (const [id, text] of texts) {
        expect(text, `${language} ${id}`).not.toBe('');
        expect(text, `${language} ${id}`).not.toContain('dialogs.model_download');
        expect(cyrillic.test(text), `${language} ${id}: ${text}`).toBe(language === 'ru');
      }
    }
  });
});

describe('model id aliases', () => {
  it('matches hub repositories of catalogue models', () => {
    const cases: [string, string, boolean][] = [
      ['Systran/faster-whisper-small', 'small', true],
      ['systran/FASTER-WHISPER-small', 'small', true],
      ['Systran/faster-distil-whisper-large-v3', 'distil-large-v3', true],
      ['Systran/faster-distil-whisper-large-v3', 'large-v3', true],
      ['owner/name', 'name', true],
      ['a/b/c', 'c', false],
      ['a/b/c', 'b/c', false],
      ['tiny', 'base', false],
      ['tiny', 'tiny', true],
    ];
    for (const [a, b, match] of cases) {
      expect(idsMatch(a, b), `${a} ~ ${b}`).toBe(match);
      expect(idsMatch(b, a), `${b} ~ ${a}`).toBe(match);
    }
    expect(modelAliases('a/b/c')).toEqual(['a/b/c']);
  });

  it('counts a hub row installed by its catalogue model, never the other way round', () => {
    expect(installedByAlias('Systran/faster-whisper-small', new Set(['small']))).toBe(true);
    expect(installedByAlias('small', new Set(['Systran/faster-whisper-small']))).toBe(false);
  });
});

describe('recommended row per engine', () => {
  it('follows the GPU memory', () => {
    const cases: [number, string, string, string][] = [
      [0, 'tiny', 'parakeet-large-int8', 'gigaam-v3-int8'],
      [499, 'tiny', 'parakeet-large-int8', 'gigaam-v3-int8'],
      [500, 'base', 'parakeet-large-int8', 'gigaam-v3-int8'],
      [999, 'base', 'parakeet-large-int8', 'gigaam-v3-int8'],
      [1000, 'small', 'parakeet-large-int8', 'gigaam-v3-int8'],
      [1999, 'small', 'parakeet-large-int8', 'gigaam-v3-int8'],
      [2000, 'large-v3-turbo', 'parakeet-large-int8', 'gigaam-v3-e2e-ctc'],
      [3999, 'large-v3-turbo', 'parakeet-large-int8', 'gigaam-v3-e2e-ctc'],
      [4000, 'large-v3', 'parakeet-large', 'gigaam-v3-e2e-ctc'],
    ];
    for (const [mb, whisper, parakeet, gigaam] of cases) {
      expect([recommendedIdFor('whisper-cpp', mb), recommendedIdFor('parakeet', mb), recommendedIdFor('gigaam', mb)], `${mb} MB`).toEqual([whisper, parakeet, gigaam]);
    }
  });
});

describe('shown rows', () => {
  const row = (model_id: string, language: string, size_bytes: number | undefined, downloads: number, last_modified: string): CatalogRow => ({
    model_id,
    name: model_id,
    language,
    size_bytes,
    downloads,
    last_modified,
  });
  const ROWS = [
    row('a', 'Multi', 75_000_000, 300, '2024-06-01'),
    row('b', 'EN', 500_000_000, 100, '2024-10-15'),
    row('c', 'RU', 500_000_001, 500, '2025-02-18'),
    row('d', 'Russian', 2_000_000_000, 200, '2024-01-01'),
    row('e', 'english', 2_000_000_001, 400, '2024-12-01'),
    row('f', 'Multi', undefined, 0, ''),
  ];
  const base: ShownRowsInput = {
    rows: ROWS,
    lang: 'all',
    size: 'all',
    sort: 'downloads',
    installedOnly: false,
    favoritesOnly: false,
    isInstalled: (r) => r.model_id === 'b' || r.model_id === 'd',
    favorites: [],
  };
  const ids = (input: Partial<ShownRowsInput>) => shownRows({ ...base, ...input }).map((r) => r.model_id).join('');

  it('filters, sorts and puts favourites first', () => {
    const cases: [Partial<ShownRowsInput>, string][] = [
      [{}, 'ceadbf'],
      [{ lang: 'ru' }, 'cd'],
      [{ lang: 'en' }, 'eb'],
      [{ lang: 'multi' }, 'af'],
      [{ size: 'small' }, 'abf'],
      [{ size: 'medium' }, 'cadbf'],
      [{ size: 'large' }, 'e'],
      [{ sort: 'size_asc' }, 'fabcde'],
      [{ sort: 'size_desc' }, 'edcbaf'],
      [{ sort: 'updated' }, 'cebadf'],
      [{ installedOnly: true }, 'db'],
      [{ favorites: ['b', 'f'] }, 'bfcead'],
      [{ favorites: ['b', 'f'], sort: 'size_asc' }, 'fbacde'],
      [{ favorites: ['b'], favoritesOnly: true }, 'b'],
      [{ favorites: ['nowhere'] }, 'ceadbf'],
    ];
    for (const [input, wanted] of cases) expect(ids(input), JSON.stringify(input)).toBe(wanted);
    expect(ROWS.map((r) => r.model_id).join('')).toBe('abcdef');
  });
});

describe('detail panel figures', () => {
  it('estimates the memory a model needs', () => {
    const cases: [number | undefined, number | null][] = [
      [undefined, null],
      [0, null],
      [466_000_000, 0.5],
      [1_600_000_000, 2],
      [3_100_000_000, 4],
    ];
    for (const [bytes, gb] of cases) expect(vramEstimateGb(bytes), String(bytes)).toBe(gb);
  });

  it('recommends a hub file for the GPU memory', () => {
    const f = (file: string, quant: string, size_bytes: number) => ({ file, quant, size_bytes });
    const q8 = f('m-q8.bin', 'Q8_0', 2_000_000_000);
    const q4 = f('m-q4.bin', 'q4_k_m', 1_000_000_000);
    const f16 = f('m-f16.bin', 'F16', 3_200_000_000);
    const huge = f('m-huge.bin', 'F32', 9_000_000_000);
    const empty = f('m-zero.bin', 'Q2_K', 0);
    const cases: [string, ReturnType<typeof f>[], number, string | null][] = [
      ['no files', [], 4096, null],
      ['no GPU: Q4_K_M', [q8, q4], 0, 'm-q4.bin'],
      ['no GPU, no Q4_K_M: the first', [q8, f16], 0, 'm-q8.bin'],
      ['Q4_K_M fits while larger files fit too', [q8, q4, f16], 4096, 'm-q4.bin'],
      ['Q4_K_M too big: the last fitting', [empty, q8, f('big-q4.bin', 'Q4_K_M', 3_300_000_000)], 4096, 'm-q8.bin'],
      ['none fits: the first', [huge, f16], 1024, 'm-huge.bin'],
      ['a file of size 0 never fits', [empty], 4096, 'm-zero.bin'],
      ['a file of size 0 is not the last fitting', [q8, empty], 4096, 'm-q8.bin'],
    ];
    for (const [name, files, mb, wanted] of cases) expect(recommendedQuantFile(files, mb)?.file ?? null, name).toBe(wanted);
  });

  it('advises by GPU memory', () => {
    const cases: [number, string | null][] = [
      [0, null],
      [1999, 'gpu_rec_low'],
      [2000, 'gpu_rec_medium'],
      [3999, 'gpu_rec_medium'],
      [4000, 'gpu_rec_high'],
      [7999, 'gpu_rec_high'],
      [8000, 'gpu_rec_max'],
    ];
    for (const [mb, key] of cases) expect(gpuAdviceKey(mb), String(mb)).toBe(key === null ? null : `dialogs.model_detail.${key}`);
  });

  it('builds the hub page only from owner/name', () => {
    const cases: [string, string | null][] = [
      ['owner/name', 'https://huggingface.co/owner/name'],
      ['Owner_1/na.me-2', 'https://huggingface.co/Owner_1/na.me-2'],
      ['owner/..', null],
      ['./name', null],
      ['owner/name/extra', null],
      ['tiny', null],
      ['owner/na me', null],
      ['owner/name?x=1', null],
      ['owner/name#frag', null],
    ];
    for (const [id, url] of cases) expect(hubPageUrl(id), id).toBe(url);
  });
});
