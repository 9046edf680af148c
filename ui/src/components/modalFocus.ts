// Keyboard rules of the modal dialog: Escape closes, Enter confirms unless the
// focus is on a control that uses Enter itself, Tab cycles inside the card.

export const FOCUSABLE_SELECTOR = [
  'button:not([disabled])',
  'a[href]',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[role="listbox"]',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');

/** Elements that take Enter themselves. */
export function handlesEnter(element: { tagName: string; getAttribute(name: string): string | null } | null): boolean {
  if (!element) return false;
  const tag = element.tagName.toLowerCase();
  return tag === 'button' || tag === 'a' || tag === 'textarea' || element.getAttribute('role') === 'listbox';
}

/** The element Tab (or Shift+Tab) moves to from `current`, wrapping at the ends. */
export function nextFocus<T>(focusable: readonly T[], current: T | null, backwards: boolean): T | null {
  if (focusable.length === 0) return null;
  const index = current === null ? -1 : focusable.indexOf(current);
  if (backwards) return index <= 0 ? focusable[focusable.length - 1] : focusable[index - 1];
  return index === -1 || index === focusable.length - 1 ? focusable[0] : focusable[index + 1];
}
