// Small helpers the settings pages share for their editable lists: an
// identifier slug, a merge that renames clashing identifiers, and a jump
// that scrolls a block into view and makes it pulse.

/** How long the `search-highlight` pulse stays on an element. */
export const FLASH_MS = 2500;
export const FLASH_CLASS = 'search-highlight';

/**
 * An identifier from free text: lower case; only ASCII letters, digits,
 * underscores, Cyrillic а–я and ё, hyphens and whitespace are kept; each
 * whitespace run becomes one hyphen, hyphen runs collapse, and hyphens at
 * both ends are dropped. Punctuation alone gives "".
 */
export function slug(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9_\sа-яё-]/g, '')
    .replace(/\s+/g, '-')
    .replace(/-+/g, '-')
    .replace(/^-+|-+$/g, '');
}

/**
 * `existing` followed by `incoming`, where every incoming record whose id is
 * already taken (by `existing` or an earlier incoming record) gets a copy
 * with the first free "<id>-2", "<id>-3", …; `renamed` counts those copies.
 */
export function mergeWithRename<T extends { id: string }>(existing: readonly T[], incoming: readonly T[]): { merged: T[]; renamed: number } {
  const taken = new Set(existing.map((r) => r.id));
  const merged: T[] = [...existing];
  let renamed = 0;
  for (const record of incoming) {
    if (!taken.has(record.id)) {
      taken.add(record.id);
      merged.push(record);
      continue;
    }
    let n = 2;
    while (taken.has(`${record.id}-${n}`)) n++;
    const id = `${record.id}-${n}`;
    taken.add(id);
    merged.push({ ...record, id });
    renamed++;
  }
  return { merged, renamed };
}

// One removal timer per element, so a second flash is not cut short by the
// first one's timer.
const flashTimers = new WeakMap<Element, ReturnType<typeof setTimeout>>();

/**
 * Scrolls `element` into view (smoothly, centred) and restarts the
 * accent pulse on it for FLASH_MS. Nothing for a missing element.
 */
export function jumpAndFlash(element: HTMLElement | null | undefined): void {
  if (!element) return;
  element.scrollIntoView({ behavior: 'smooth', block: 'center' });
  element.classList.remove(FLASH_CLASS);
  // Reading the layout makes the browser drop the old animation, so adding
  // the class again starts it from the beginning.
  void element.offsetWidth;
  element.classList.add(FLASH_CLASS);
  const earlier = flashTimers.get(element);
  if (earlier !== undefined) clearTimeout(earlier);
  flashTimers.set(
    element,
    setTimeout(() => {
      flashTimers.delete(element);
      element.classList.remove(FLASH_CLASS);
    }, FLASH_MS),
  );
}
