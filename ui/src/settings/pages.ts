// The settings window's pages: their ids in sidebar order, their sub-tabs,
// the remembered last page and the navigation target strings that other
// windows send ("page[:subtab][#elementId]").

/** Page ids in sidebar order; a line separates the groups. */
export const PAGE_GROUPS = [
  ['general', 'appearance', 'model', 'audio'],
  ['voice_commands', 'llm', 'performance', 'advanced'],
  ['history', 'about'],
] as const;

export type PageId = (typeof PAGE_GROUPS)[number][number];

export const PAGE_IDS: readonly PageId[] = PAGE_GROUPS.flat();

/** The only pages with sub-tabs; any other requested sub-tab reads as none. */
export const PAGE_SUBTABS: Readonly<Partial<Record<PageId, readonly string[]>>> = {
  llm: ['basic', 'connection', 'modes', 'apps'],
  voice_commands: ['commands', 'params'],
};

/** localStorage key of the last page shown. */
export const LAST_SECTION_KEY = 'bv_settings_last_section';
export const DEFAULT_PAGE: PageId = 'general';
/** The former separate Text page, now the Text enhancement page. */
const RENAMED_PAGES: Readonly<Record<string, PageId>> = { text: 'llm' };

export function isPageId(value: unknown): value is PageId {
  return typeof value === 'string' && (PAGE_IDS as readonly string[]).includes(value);
}

/** `subtab` when the page has it, else null. */
export function validSubtab(page: string, subtab: string | null | undefined): string | null {
  if (!subtab || !isPageId(page)) return null;
  return PAGE_SUBTABS[page]?.includes(subtab) ? subtab : null;
}

/** The remembered page: a renamed id reads as its new page; anything unknown, missing or unreadable as general. */
export function readLastSection(storage: Pick<Storage, 'getItem'> | null): PageId {
  let stored: string | null = null;
  try {
    stored = storage?.getItem(LAST_SECTION_KEY) ?? null;
  } catch {
    return DEFAULT_PAGE;
  }
  if (stored !== null && Object.hasOwn(RENAMED_PAGES, stored)) return RENAMED_PAGES[stored];
  return isPageId(stored) ? stored : DEFAULT_PAGE;
}

/** Remembers the page; a storage that refuses is ignored. */
export function writeLastSection(storage: Pick<Storage, 'setItem'> | null, page: string): void {
  try {
    storage?.setItem(LAST_SECTION_KEY, page);
  } catch {
    // Without storage the window starts at General next time.
  }
}

export interface NavigationTarget {
  page: string;
  subtab: string | null;
  elementId: string | null;
}

/**
 * Splits "page[:subtab][#elementId]": cut at the first "#" (text after a
 * second "#" is dropped), then the part before it at the first ":". Empty
 * parts read as null; nothing is checked against the page list.
 */
export function parseTarget(target: string): NavigationTarget {
  const [head, element = ''] = target.split('#');
  const colon = head.indexOf(':');
  const page = colon === -1 ? head : head.slice(0, colon);
  const subtab = colon === -1 ? '' : head.slice(colon + 1);
  return { page, subtab: subtab || null, elementId: element || null };
}
