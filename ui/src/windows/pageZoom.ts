// The zoom this page applied to itself (1 until it applies one): a CSS
// pixel of the page is `pageZoom()` logical pixels of its window.

let zoom = 1;
const listeners = new Set<() => void>();

export function pageZoom(): number {
  return zoom;
}

/** Records the page's zoom and tells whoever sizes a window from the page's CSS pixels. */
export function setPageZoom(value: number): void {
  if (!(value > 0) || value === zoom) return;
  zoom = value;
  for (const listener of listeners) listener();
}

/** Calls `listener` after each change of the zoom; answers the function that stops it. */
export function onPageZoom(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
