// The settings search's highlight target, window-wide: the label of the
// setting the user picked from the search results, or null. The field or
// row showing that label consumes it (see highlightOnTarget).

import type { Attachment } from 'svelte/attachments';
import { jumpAndFlash } from '../lib/listHelpers';

const state = $state<{ target: string | null }>({ target: null });

export const highlight = {
  /** The label to highlight, or null. */
  get target(): string | null {
    return state.target;
  },
};

export function setHighlightTarget(label: string | null): void {
  state.target = label;
}

/** Rendered and not hidden: a display:none element (or one inside it) has no boxes. */
function onScreen(node: HTMLElement): boolean {
  return node.isConnected && node.getClientRects().length > 0;
}

/**
 * For a field or row labelled `label()`: whenever the target equals the
 * label while the element is on screen, the element scrolls into view,
 * clears the target (so a later visit does not jump again) and pulses for
 * 2.5 s.
 */
export function highlightOnTarget(label: () => string): Attachment<HTMLElement> {
  return (node) => {
    $effect(() => {
      const target = state.target;
      if (target === null || target !== label() || !onScreen(node)) return;
      setHighlightTarget(null);
      jumpAndFlash(node);
    });
  };
}
