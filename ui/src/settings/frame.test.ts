import { describe, expect, it } from 'vitest';
import { en } from '../lib/i18n/en';
import { ru } from '../lib/i18n/ru';
import { LAST_SECTION_KEY, PAGE_IDS, parseTarget, readLastSection, validSubtab, writeLastSection } from './pages';
import { buildSearchIndex, searchSettings } from './search';
import { llmModelConfigured, modelChip, translationLabel, translationTarget, showsLlmChip, type ModelChipInput } from './statusStrip';

function lookup(tree: unknown) {
  return (key: string): string => {
    let node = tree;
    for (const part of key.split('.')) node = (node as Record<string, unknown> | undefined)?.[part];
    return typeof node === 'string' ? node : key;
  };
}

describe('navigation targets', () => {
  it.each([
    ['llm:modes', { page: 'llm', subtab: 'modes', elementId: null }],
    ['voice_commands:params#x', { page: 'voice_commands', subtab: 'params', elementId: 'x' }],
    ['general#a#b', { page: 'general', subtab: null, elementId: 'a' }],
    ['general#bv-updates-section', { page: 'general', subtab: null, elementId: 'bv-updates-section' }],
    ['llm:a:b', { page: 'llm', subtab: 'a:b', elementId: null }],
    ['history', { page: 'history', subtab: null, elementId: null }],
    ['', { page: '', subtab: null, elementId: null }],
    [':modes#', { page: '', subtab: 'modes', elementId: null }],
  ])('parseTarget(%j)', (target, wanted) => {
    expect(parseTarget(target)).toEqual(wanted);
  });

  it('accepts a sub-tab only on its own page', () => {
    expect(validSubtab('llm', 'modes')).toBe('modes');
    expect(validSubtab('llm', 'nope')).toBeNull();
    expect(validSubtab('voice_commands', 'params')).toBe('params');
    expect(validSubtab('general', 'params')).toBeNull();
    expect(validSubtab('foo', 'params')).toBeNull();
    expect(validSubtab('llm', null)).toBeNull();
  });
});

describe('remembered page', () => {
  const storage = (value: string | null) => ({ getItem: (key: string) => (key === LAST_SECTION_KEY ? value : null) });
  it.each([
    ['text', 'llm'],
    ['llm', 'llm'],
    ['history', 'history'],
    ['foo', 'general'],
    ['', 'general'],
    ['toString', 'general'],
    [null, 'general'],
  ])('stored %j opens %s', (stored, page) => {
    expect(readLastSection(storage(stored))).toBe(page);
  });

  it('reads general from a throwing or absent storage, and ignores a refusing one when writing', () => {
    const throwing = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(readLastSection(throwing)).toBe('general');
    expect(readLastSection(null)).toBe('general');
    expect(() => writeLastSection(throwing, 'llm')).not.toThrow();
    const written: [string, string][] = [];
    writeLastSection({ setItem: (k, v) => void written.push([k, v]) }, 'audio');
    expect(written).toEqual([[LAST_SECTION_KEY, 'audio']]);
  });

  it('lists the pages in sidebar order', () => {
    expect(PAGE_IDS).toEqual(['general', 'appearance', 'model', 'audio', 'voice_commands', 'llm', 'performance', 'advanced', 'history', 'about']);
  });
});

describe('search index', () => {
  const fixture = {
    settings: {
      sections: { general: 'General', general_desc: 'Basics', model: 'Recognition' },
      general: {
        paste_delay: 'Paste delay',
        paste_delay_desc: 'Wait before pasting',
        paste_delay_hint: 'hint text',
        size_label: 'Size',
        size_desc: 'How big',
        orphan: 'No description',
        theme_title: 'Theme',
        theme_title_desc: 'Own description wins',
        theme_desc: 'Stem description',
        nested: { deep: 'Deep', deep_desc: 'Not indexed' },
      },
      hotkeys: { twin: 'Shortcut', twin_desc: 'First', twin_label: 'Shortcut', twin_label_desc: 'Second' },
      llm: { translate_target: 'Translate to', translate_target_desc: 'Target', api: 'Key', api_desc: 'Secret' },
    },
  };

  it('indexes labels with a description, without nested objects, then one entry per page title', () => {
    expect(buildSearchIndex(fixture)).toEqual([
      { page: 'general', labelKey: 'settings.general.paste_delay', descriptionKey: 'settings.general.paste_delay_desc', subtab: null },
      { page: 'general', labelKey: 'settings.general.size_label', descriptionKey: 'settings.general.size_desc', subtab: null },
      { page: 'general', labelKey: 'settings.general.theme_title', descriptionKey: 'settings.general.theme_title_desc', subtab: null },
      { page: 'general', labelKey: 'settings.hotkeys.twin', descriptionKey: 'settings.hotkeys.twin_desc', subtab: null },
      { page: 'general', labelKey: 'settings.hotkeys.twin_label', descriptionKey: 'settings.hotkeys.twin_label_desc', subtab: null },
      { page: 'llm', labelKey: 'settings.llm.translate_target', descriptionKey: 'settings.llm.translate_target_desc', subtab: 'modes' },
      { page: 'llm', labelKey: 'settings.llm.api', descriptionKey: 'settings.llm.api_desc', subtab: 'connection' },
      { page: 'general', labelKey: 'settings.sections.general', descriptionKey: 'settings.sections.general_desc', subtab: null },
      { page: 'model', labelKey: 'settings.sections.model', descriptionKey: 'settings.sections.model', subtab: null },
    ]);
  });

  it('answers one result per page and translated label, matching label or description', () => {
    const index = buildSearchIndex(fixture);
    const translate = lookup(fixture);
    expect(searchSettings(index, '  SHORTCUT ', translate)).toEqual([{ page: 'general', label: 'Shortcut', subtab: null }]);
    expect(searchSettings(index, 'wait before', translate)).toEqual([{ page: 'general', label: 'Paste delay', subtab: null }]);
    expect(searchSettings(index, 'secret', translate)).toEqual([{ page: 'llm', label: 'Key', subtab: 'connection' }]);
    expect(searchSettings(index, '   ', translate)).toEqual([]);
    expect(searchSettings(index, 'deep', translate)).toEqual([]);
  });

  const index = buildSearchIndex(en);
  it('built from the English dictionary, holds the paste delay under general and no description, hint or placeholder key', () => {
    expect(index).toContainEqual(expect.objectContaining({ page: 'general', labelKey: 'settings.general.paste_delay' }));
    expect(index.filter((e) => /_(desc|hint|placeholder)$/.test(e.labelKey))).toEqual([]);
  });

  it.each([
    ['Paste delay', en, [{ page: 'general', label: 'Paste delay', subtab: null }]],
    ['zzz', en, []],
  ])('query %j in the real dictionary', (query, dictionary, wanted) => {
    expect(searchSettings(index, query, lookup(dictionary))).toEqual(wanted);
  });

  it('finds "paste" first under the clipboard paste method, and Russian texts in Russian', () => {
    expect(searchSettings(index, 'paste', lookup(en))[0]).toEqual({ page: 'general', label: 'Clipboard paste', subtab: null });
    expect(searchSettings(index, 'задержка', lookup(ru))[0]?.label).toBe('Задержка вставки');
  });
});

describe('status strip', () => {
  const base: ModelChipInput = {
    loadError: null,
    loadingModel: false,
    loadingProgress: null,
    currentModelLoaded: false,
    currentModel: null,
    gpuFallbackActive: false,
    gpuFallbackReason: '',
    refreshPending: false,
  };
  it.each<[string, Partial<ModelChipInput>, object]>([
    ['load error wins', { loadError: { model: 'base', error: 'bad file' }, loadingModel: true, currentModelLoaded: true }, { tone: 'error', labelKey: 'settings.header.model_error', tooltip: 'bad file' }],
    ['loading with progress', { loadingModel: true, loadingProgress: { percent: 42 } }, { tone: 'warning', labelKey: 'settings.header.loading_model', percent: 42, spinner: true }],
    ['loading without progress', { loadingModel: true }, { tone: 'warning', percent: null, spinner: true }],
    ['GPU fallback', { currentModelLoaded: true, currentModel: 'tiny', gpuFallbackActive: true }, { tone: 'warning', labelKey: 'settings.header.cpu_fallback', model: 'tiny', tooltip: null, tooltipKey: 'floating_bar.cpu_fallback_hint' }],
    ['GPU fallback with reason', { currentModelLoaded: true, currentModel: 'tiny', gpuFallbackActive: true, gpuFallbackReason: 'no device' }, { tooltip: 'no device', tooltipKey: null }],
    ['ready', { currentModelLoaded: true, currentModel: 'tiny', refreshPending: true }, { tone: 'ready', labelKey: 'settings.header.ready', model: 'tiny', tooltip: 'tiny' }],
    ['refresh pending', { refreshPending: true }, { tone: 'neutral', labelKey: 'settings.header.checking', spinner: true }],
    ['nothing loaded', {}, { tone: 'neutral', labelKey: 'settings.header.model_not_loaded', spinner: false }],
  ])('model chip: %s', (_name, state, wanted) => {
    expect(modelChip({ ...base, ...state })).toMatchObject(wanted);
  });

  it.each<[Record<string, unknown>, boolean]>([
    [{ llm_auto_postprocess: true, llm_provider: 'ollama', llm_model: '' }, false],
    [{ llm_auto_postprocess: true, llm_provider: 'ollama', llm_model: 'qwen' }, true],
    [{ llm_auto_postprocess: false, llm_provider: 'ollama', llm_model: 'qwen' }, false],
    [{ llm_auto_postprocess: true, llm_provider: 'local', llm_model: 'qwen', llm_local_model_path: ' ' }, false],
    [{ llm_auto_postprocess: true, llm_provider: 'local', llm_local_model_path: '/m.gguf' }, true],
  ])('LLM chip for %j: %s', (settings, shown) => {
    expect(showsLlmChip(settings)).toBe(shown);
  });

  it('shows the translation target by its dictionary name, else as stored, only with a model configured', () => {
    const configured = { llm_provider: 'ollama', llm_model: 'qwen' };
    const has = (dictionary: unknown) => (key: string) => lookup(dictionary)(key) !== key;
    expect(translationTarget({ ...configured, translate_target_language: 'German' })).toBe('German');
    expect(translationTarget({ translate_target_language: 'German' })).toBeNull();
    expect(translationTarget({ ...configured, translate_target_language: '' })).toBeNull();
    expect(translationLabel('German', has(ru), lookup(ru))).toBe('Немецкий');
    expect(translationLabel('Klingon', has(en), lookup(en))).toBe('Klingon');
    expect(llmModelConfigured(null)).toBe(false);
  });
});
