// The settings search: an index of the setting labels that have a
// description, built once from the English dictionary's structure, and the
// query that matches their texts in the current language.

import type { PageId } from './pages';

/** Which dictionary sections feed which page (and sub-tab), in index order. */
export const SEARCH_SOURCES: readonly { page: PageId; sections: readonly string[]; subtab: string | null }[] = [
  { page: 'general', sections: ['settings.general', 'settings.hotkeys'], subtab: null },
  { page: 'appearance', sections: ['settings.appearance'], subtab: null },
  { page: 'model', sections: ['settings.model'], subtab: null },
  { page: 'audio', sections: ['settings.audio'], subtab: null },
  { page: 'voice_commands', sections: ['settings.voiceCommands'], subtab: 'params' },
  { page: 'llm', sections: ['settings.text'], subtab: 'basic' },
  { page: 'llm', sections: ['settings.llm'], subtab: 'connection' },
  { page: 'llm', sections: ['settings.profiles'], subtab: 'apps' },
  { page: 'performance', sections: ['settings.performance'], subtab: null },
  { page: 'advanced', sections: ['settings.advanced'], subtab: null },
];

/** Labels that live on another sub-tab than the rest of their section. */
export const SUBTAB_OVERRIDES: Readonly<Record<string, string>> = {
  'settings.llm.mode_label': 'modes',
  'settings.llm.mode_prompt_label': 'modes',
  'settings.llm.guard_label': 'modes',
  'settings.llm.translate_target': 'modes',
  'settings.llm.translate_title': 'modes',
};

export interface SearchEntry {
  page: PageId;
  labelKey: string;
  descriptionKey: string;
  subtab: string | null;
}

export interface SearchResult {
  page: PageId;
  label: string;
  subtab: string | null;
}

const SKIPPED_ENDINGS = ['_desc', '_hint', '_placeholder'];
const LABEL_ENDINGS = ['_label', '_title'];

function nodeAt(tree: unknown, path: string): unknown {
  let node = tree;
  for (const part of path.split('.')) {
    if (node === null || typeof node !== 'object' || !Object.hasOwn(node, part)) return undefined;
    node = (node as Record<string, unknown>)[part];
  }
  return node;
}

/** The description key of `key` in `section`, or null when the section has none. */
function descriptionOf(section: Record<string, unknown>, key: string): string | null {
  if (typeof section[`${key}_desc`] === 'string') return `${key}_desc`;
  const ending = LABEL_ENDINGS.find((e) => key.endsWith(e));
  if (!ending) return null;
  const stem = `${key.slice(0, -ending.length)}_desc`;
  return typeof section[stem] === 'string' ? stem : null;
}

/**
 * The search index of `dictionary` (the English one in the window): every
 * text of the source sections that has a description, without descending
 * into nested objects, then one entry per page title.
 */
export function buildSearchIndex(dictionary: unknown): SearchEntry[] {
  const entries: SearchEntry[] = [];
  for (const { page, sections, subtab } of SEARCH_SOURCES) {
    for (const path of sections) {
      const section = nodeAt(dictionary, path);
      if (section === null || typeof section !== 'object') continue;
      const texts = section as Record<string, unknown>;
      for (const [key, value] of Object.entries(texts)) {
        if (typeof value !== 'string' || SKIPPED_ENDINGS.some((e) => key.endsWith(e))) continue;
        const description = descriptionOf(texts, key);
        if (description === null) continue;
        const labelKey = `${path}.${key}`;
        entries.push({ page, labelKey, descriptionKey: `${path}.${description}`, subtab: SUBTAB_OVERRIDES[labelKey] ?? subtab });
      }
    }
  }
  const pages = [...new Set(SEARCH_SOURCES.map((source) => source.page))];
  for (const page of pages) {
    const labelKey = `settings.sections.${page}`;
    if (typeof nodeAt(dictionary, labelKey) !== 'string') continue;
    const descriptionKey = typeof nodeAt(dictionary, `${labelKey}_desc`) === 'string' ? `${labelKey}_desc` : labelKey;
    entries.push({ page, labelKey, descriptionKey, subtab: null });
  }
  return entries;
}

/**
 * The entries whose label or description, in `translate`'s language,
 * contains the trimmed, lower-cased query; one result per page and label.
 */
export function searchSettings(index: readonly SearchEntry[], query: string, translate: (key: string) => string): SearchResult[] {
  const wanted = query.trim().toLowerCase();
  if (wanted === '') return [];
  const seen = new Set<string>();
  const results: SearchResult[] = [];
  for (const entry of index) {
    const label = translate(entry.labelKey);
    if (!label.toLowerCase().includes(wanted) && !translate(entry.descriptionKey).toLowerCase().includes(wanted)) continue;
    const identity = `${entry.page}\u0000${label}`;
    if (seen.has(identity)) continue;
    seen.add(identity);
    results.push({ page: entry.page, label, subtab: entry.subtab });
  }
  return results;
}
