// The auto-growing text area: its height follows the content up to
// AUTOGROW_MAX_PX, after which the area scrolls.

import type { Attachment } from 'svelte/attachments';

export const AUTOGROW_MAX_PX = 240;

/** What the sizing needs from the page; tests pass their own. */
export interface AutoGrowHost {
  requestAnimationFrame(cb: () => void): number;
  cancelAnimationFrame(handle: number): void;
  ResizeObserver?: typeof ResizeObserver;
}

export interface AutoGrowHandle {
  /** Sizes the area now (after its value was set from code, for example). */
  update(): void;
  /** Drops every listener and observer. */
  destroy(): void;
}

/** Sets the area's height to min(content height, max) and shows a scroll bar only above max. */
export function fitTextArea(area: HTMLTextAreaElement, max = AUTOGROW_MAX_PX): void {
  area.style.height = 'auto';
  const content = area.scrollHeight;
  area.style.height = `${Math.min(content, max)}px`;
  area.style.overflowY = content > max ? 'auto' : 'hidden';
}

/**
 * Keeps `area` sized: in the next animation frame, on every input, on every
 * width change and on update(). A hidden webview paints no frames, so the
 * size observer's first report sizes the area as well.
 */
export function startAutoGrow(area: HTMLTextAreaElement, host: AutoGrowHost = window): AutoGrowHandle {
  const fit = () => fitTextArea(area);
  let frame: number | null = host.requestAnimationFrame(() => {
    frame = null;
    fit();
  });
  area.addEventListener('input', fit);

  let lastWidth: number | null = null;
  const Observer = host.ResizeObserver;
  const observer = Observer
    ? new Observer((entries) => {
        const width = entries[entries.length - 1]?.contentRect.width ?? area.clientWidth;
        if (width === lastWidth) return;
        lastWidth = width;
        fit();
      })
    : null;
  observer?.observe(area);

  return {
    update: fit,
    destroy() {
      if (frame !== null) host.cancelAnimationFrame(frame);
      frame = null;
      area.removeEventListener('input', fit);
      observer?.disconnect();
    },
  };
}

/**
 * The attachment form: `{@attach autoGrow()}`, or `{@attach autoGrow(() => value)}`
 * to size the area again whenever that value changes from code.
 */
export function autoGrow(watch?: () => unknown): Attachment<HTMLTextAreaElement> {
  return (area) => {
    const handle = startAutoGrow(area);
    if (watch) {
      $effect(() => {
        watch();
        handle.update();
      });
    }
    return handle.destroy;
  };
}
