// The chip input's logic: committing the entry text, and which icon
// addresses a chip may show.

/**
 * Appends the comma-separated parts of `text` (trimmed, empty ones dropped)
 * that the list does not hold yet, ignoring case; parts appended a moment
 * ago count as held. `added` tells whether anything was appended.
 */
export function commitEntry(list: readonly string[], text: string): { list: string[]; added: boolean } {
  const held = new Set(list.map((item) => item.toLowerCase()));
  const next = [...list];
  for (const part of text.split(',')) {
    const item = part.trim();
    if (item === '' || held.has(item.toLowerCase())) continue;
    held.add(item.toLowerCase());
    next.push(item);
  }
  return { list: next, added: next.length > list.length };
}

/**
 * The icon address a chip may show: only an inline picture (a data:image/
 * URL). Chip texts and icons come from other programs, so a remote or local
 * address is never loaded; the chip shows its letter badge instead.
 */
export function chipIconSource(url: string | null | undefined): string | null {
  return typeof url === 'string' && url.startsWith('data:image/') ? url : null;
}

/** The letter badge: the item's first character in upper case. */
export function chipLetter(item: string): string {
  const first = [...item][0] ?? '';
  return first.toUpperCase();
}
