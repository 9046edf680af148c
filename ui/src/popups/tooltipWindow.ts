// The bar's handle on the tooltip window: creates it over the pill with its
// content in the URL, lets the live preview's clicks through, sends it
// updates and the fade-out, destroys it, and clears leftover tooltip windows.

import { createWindow, windowHandle, windowLabels, type Invoke, type MonitorInfo } from '../windows/windowApi';
import { tooltipQuery, type TooltipContent, type TooltipLook, type Translate } from './tooltipContent';
import { placeTooltip, tooltipGap, tooltipSize, type Rect } from './tooltipPlacement';
import type { EmitFn } from '../lib/api';
import { toAppError } from '../lib/api';

export const TOOLTIP_LABEL = 'tooltip';
export const ORPHAN_DESTROY_ATTEMPTS = 10;
export const ORPHAN_RETRY_MS = 50;

export interface TooltipWindowDeps {
  invoke: Invoke;
  emit: EmitFn;
  /** The pill's box in the bar page's CSS pixels (left, top, width, height), or null. */
  pillRect(): Rect | null;
  /**
   * The bar page's width in CSS pixels. The page may be zoomed (small
   * monitors), so its CSS pixels are not the window's logical pixels; without
   * it they are taken to be.
   */
  pageWidth?(): number;
  /** The settings the tooltip reads: live_preview_size, recording_timer_position, window_opacity. */
  settings(): Record<string, unknown>;
  /** The bar page's accent colours and theme. */
  look(): Omit<TooltipLook, 'windowOpacity'>;
  t: Translate;
  wait(ms: number): Promise<void>;
  log: {
    info(message: string, context?: Record<string, unknown>): void;
    warn(message: string, context?: Record<string, unknown>): void;
  };
}

export function createTooltipWindow(deps: TooltipWindowDeps) {
  const own = windowHandle(deps.invoke);

  /** Destroys any window labelled tooltip, up to ten times 50 ms apart. */
  async function cleanupOrphans(): Promise<void> {
    for (let attempt = 1; attempt <= ORPHAN_DESTROY_ATTEMPTS; attempt++) {
      const labels = await windowLabels(deps.invoke).catch(() => [] as string[]);
      if (!labels.includes(TOOLTIP_LABEL)) return;
      deps.log.warn(`[Tooltip] destroying orphaned tooltip window (attempt ${attempt})`);
      await deps.invoke('plugin:window|destroy', { label: TOOLTIP_LABEL }).catch(() => {
        // Counted as an attempt; the next one looks again.
      });
      await deps.wait(ORPHAN_RETRY_MS);
    }
    const labels = await windowLabels(deps.invoke).catch(() => [] as string[]);
    if (labels.includes(TOOLTIP_LABEL)) deps.log.warn(`[Tooltip] orphaned tooltip window survived ${ORPHAN_DESTROY_ATTEMPTS} destroy attempts`);
  }

  /** Creates the tooltip for `content`; rejects when the window could not be made. */
  async function open(content: TooltipContent): Promise<void> {
    const [position, size, scale, monitor] = await Promise.all([
      deps.invoke('plugin:window|outer_position'),
      deps.invoke('plugin:window|outer_size'),
      own.scaleFactor(),
      own.currentMonitor().catch(() => null) as Promise<MonitorInfo | null>,
    ]);
    const s = scale > 0 ? scale : 1;
    const barWindow = { left: position.x / s, top: position.y / s, width: size.width / s, height: size.height / s };
    const pageWidth = deps.pageWidth?.() ?? 0;
    const zoom = pageWidth > 0 && barWindow.width > 0 ? barWindow.width / pageWidth : 1;
    const cssPill = deps.pillRect();
    const pill = cssPill
      ? { left: cssPill.left * zoom, top: cssPill.top * zoom, width: cssPill.width * zoom, height: cssPill.height * zoom }
      : null;
    const bar = { window: barWindow, pill };
    const settings = deps.settings();
    const box = tooltipSize(content, settings.live_preview_size);
    const gap = tooltipGap(content, settings.recording_timer_position);
    const screen = monitor
      ? { left: monitor.position.x / s, top: monitor.position.y / s, width: monitor.size.width / s, height: monitor.size.height / s }
      : null;
    const at = placeTooltip(bar, box, gap, screen);
    deps.log.info('[Tooltip] creating tooltip window', { x: at.x, y: at.y, scale: s, bar: bar.window, pill: bar.pill });
    const query = tooltipQuery(content, deps.t, { ...deps.look(), windowOpacity: settings.window_opacity });
    await createWindow(deps.invoke, {
      label: TOOLTIP_LABEL,
      url: `index.html?${query}`,
      title: '',
      x: at.x,
      y: at.y,
      width: box.width,
      height: box.height,
      resizable: false,
      decorations: false,
      transparent: true,
      alwaysOnTop: true,
      skipTaskbar: true,
      // Hidden until its page has fitted it to its card (it shows itself
      // then): at its created height a taller notice would show cut off. The
      // live preview is never fitted and shows at once.
      visible: content.type === 'partial',
      focus: false,
      shadow: false,
    });
    if (content.type === 'partial') {
      await deps.invoke('plugin:window|set_ignore_cursor_events', { label: TOOLTIP_LABEL, value: true }).catch((e: unknown) =>
        deps.log.warn(`[Tooltip] setIgnoreCursorEvents failed: ${toAppError(e).message}`),
      );
    }
    await deps.invoke('configure_window_transparency', { label: TOOLTIP_LABEL }).catch(() => {
      // The window is usable without it.
    });
  }

  return {
    open,
    cleanupOrphans,
    update: (content: TooltipContent) => deps.emit('tooltip:update', content),
    hide: () => deps.emit('tooltip:hide', null),
    destroy: () => deps.invoke('plugin:window|destroy', { label: TOOLTIP_LABEL }),
  };
}

export type TooltipWindow = ReturnType<typeof createTooltipWindow>;
