// The bar's side of the context menu: creates the hidden menu window at a
// right-click, places (and the first time shows) it whenever the page
// reports its size, closes it, and answers the menu's actions that need the
// main window.

import { createWindow, windowHandle, type Invoke, type MonitorInfo } from '../windows/windowApi';
import { MENU_HEIGHT, MENU_WIDTH, placeMenu, workAreaOrFallback, type Edges, type MenuPlacement } from './contextMenuPlacement';
import type { EmitFn, EngineCommandFn, ListenFn } from '../lib/api';
import { eventPayload } from '../lib/contract';
import { toAppError } from '../lib/api';
import { isFolderShownInstead } from '../lib/ipc';

export const MENU_LABEL = 'contextmenu';
export const MENU_URL = 'index.html?mode=contextmenu';
export const MENU_MEASURED_EVENT = 'context-menu:measured';

/** Actions the menu page hands to the bar, as `context-menu:<action>` events. */
export const BAR_ACTIONS = ['load-file', 'settings', 'open-logs', 'open-recordings', 'about', 'check-updates', 'history'] as const;
export type BarAction = (typeof BAR_ACTIONS)[number];

export interface ContextMenuCallbacks {
  onLoadFile?: () => void;
  onSettings?: () => void;
  onOpenLogs?: () => void;
  onOpenRecordings?: () => void;
  onAbout?: () => void;
  onCheckUpdates?: () => void;
  onHistory?: () => void;
}

const CALLBACK_OF: Readonly<Record<BarAction, keyof ContextMenuCallbacks>> = {
  'load-file': 'onLoadFile',
  settings: 'onSettings',
  'open-logs': 'onOpenLogs',
  'open-recordings': 'onOpenRecordings',
  about: 'onAbout',
  'check-updates': 'onCheckUpdates',
  history: 'onHistory',
};

/** The pointer event of the right-click, as much of it as the manager reads. */
export interface MenuClick {
  clientX: number;
  clientY: number;
  preventDefault(): void;
  stopPropagation(): void;
}

export interface ContextMenuDeps {
  invoke: Invoke;
  listen: ListenFn;
  /** The pill's bounding box in the bar page's CSS pixels, or null when it is not found. */
  pillRect(): { left: number; top: number; right: number; bottom: number } | null;
  /**
   * The bar page's width in CSS pixels. The page may be zoomed (small
   * monitors), so a CSS pixel is not always `scale` physical pixels; without
   * it, it is taken to be.
   */
  pageWidth?(): number;
  /** Whether the automated-run flag is up (the menu then never takes the focus). */
  automatedRun(): boolean;
  log: { warn(message: string, context?: Record<string, unknown>): void; error(message: string, context?: Record<string, unknown>): void };
}

export function createContextMenuManager(deps: ContextMenuDeps) {
  const own = windowHandle(deps.invoke);
  const menu = windowHandle(deps.invoke, MENU_LABEL);
  let windowOpen = false;
  let placement: MenuPlacement | null = null;
  // The page numbers its size reports as it reads them; they can arrive out
  // of order (one taken before the page zoom, one after), and an older one
  // must not size the window after a newer one did.
  let lastReport = 0;
  let unlistenMeasured: (() => void) | null = null;
  let subscriptions: (() => void)[] = [];
  let callbacks: ContextMenuCallbacks = {};

  function init(): void {
    if (subscriptions.length > 0) return;
    subscriptions = BAR_ACTIONS.map((action) =>
      deps.listen(`context-menu:${action}`, () => callbacks[CALLBACK_OF[action]]?.()),
    );
  }

  function forget(): void {
    unlistenMeasured?.();
    unlistenMeasured = null;
    placement = null;
    windowOpen = false;
  }

  async function closeMenu(): Promise<void> {
    const wasOpen = windowOpen;
    forget();
    if (!wasOpen) return;
    await menu.close().catch(() => {
      // Already gone.
    });
  }

  async function showMenu(event: MenuClick): Promise<void> {
    event.preventDefault();
    event.stopPropagation();
    try {
      await closeMenu();
      const [position, size, scale, monitor] = await Promise.all([
        deps.invoke('plugin:window|outer_position'),
        deps.invoke('plugin:window|outer_size'),
        own.scaleFactor(),
        own.currentMonitor() as Promise<(MonitorInfo & { work_area?: Edges }) | null>,
      ]);
      // Physical pixels per CSS pixel of the bar page: the scale and the page zoom together.
      const pageWidth = deps.pageWidth?.() ?? 0;
      const perCss = pageWidth > 0 && size.width > 0 ? size.width / pageWidth : scale;
      const clickX = Math.round(position.x + event.clientX * perCss);
      const clickY = Math.round(position.y + event.clientY * perCss);
      const pill = deps.pillRect();
      const bar: Edges = pill
        ? {
            left: Math.round(position.x + pill.left * perCss),
            top: Math.round(position.y + pill.top * perCss),
            right: Math.round(position.x + pill.right * perCss),
            bottom: Math.round(position.y + pill.bottom * perCss),
          }
        : { left: position.x, top: position.y, right: position.x + size.width, bottom: position.y + size.height };
      const workArea = workAreaOrFallback(monitor?.work_area ?? null, clickX, clickY);
      placement = { clickX, clickY, bar, workArea, scale, shown: false };
      lastReport = 0;
      unlistenMeasured = deps.listen(MENU_MEASURED_EVENT, (payload) => void onMeasured(payload));
      windowOpen = true;
      try {
        await createWindow(deps.invoke, {
          label: MENU_LABEL,
          url: MENU_URL,
          title: '',
          width: MENU_WIDTH,
          height: MENU_HEIGHT,
          resizable: false,
          decorations: false,
          transparent: true,
          alwaysOnTop: true,
          skipTaskbar: true,
          visible: false,
          focus: !deps.automatedRun(),
          shadow: false,
        });
      } catch (e) {
        deps.log.error('Context menu window failed', { component: 'ContextMenu', error: toAppError(e).message });
        forget();
      }
    } catch (e) {
      deps.log.error('Failed to show context menu', { component: 'ContextMenu', error: toAppError(e).message });
    }
  }

  // Placements run one after another: the shell may answer an earlier
  // resize after a later one, which would leave the size of one measurement
  // with the place of another.
  let placing: Promise<void> = Promise.resolve();
  function placeMenuWindow(width: number, height: number): Promise<void> {
    const next = placing.then(() => placeNow(width, height));
    placing = next.catch(() => {});
    return next;
  }

  async function placeNow(width: number, height: number): Promise<void> {
    const current = placement;
    if (!windowOpen || current === null) return;
    const rect = placeMenu(current, { width, height });
    try {
      await deps.invoke('plugin:window|set_size', { label: MENU_LABEL, value: { width: rect.width, height: rect.height, unit: 'physical' } });
      await deps.invoke('plugin:window|set_position', { label: MENU_LABEL, value: { x: rect.x, y: rect.y, unit: 'physical' } });
      if (!current.shown) {
        current.shown = true;
        await menu.show();
        if (!deps.automatedRun()) await menu.setFocus();
      }
    } catch (e) {
      deps.log.warn('Failed to place context menu', { component: 'ContextMenu', error: toAppError(e).message });
    }
  }

  async function onMeasured(payload: unknown): Promise<void> {
    const p = eventPayload(MENU_MEASURED_EVENT, payload);
    if (typeof p?.width !== 'number' || typeof p?.height !== 'number') return;
    if (typeof p.report === 'number') {
      if (p.report <= lastReport) return;
      lastReport = p.report;
    }
    await placeMenuWindow(p.width, p.height);
  }

  return {
    init,
    destroy(): void {
      for (const unlisten of subscriptions) unlisten();
      subscriptions = [];
      void closeMenu();
    },
    showMenu,
    placeMenu: placeMenuWindow,
    closeMenu,
    isMenuOpen: () => windowOpen,
    setCallbacks(next: ContextMenuCallbacks): void {
      callbacks = { ...callbacks, ...next };
    },
  };
}

export type ContextMenuManager = ReturnType<typeof createContextMenuManager>;

/**
 * The bar's answers to the menu's actions, for `setCallbacks`. File
 * transcription, the settings window and the history page belong to others
 * and are passed in.
 */
export function barMenuAnswers(deps: {
  engineCommand: EngineCommandFn;
  emit: EmitFn;
  chooseFiles(): void;
  openSettings(section?: string): void;
  /** Whether the About window is open already (a new one checks for updates as it opens). */
  aboutOpen(): Promise<boolean>;
  log: { error(message: string, context?: Record<string, unknown>): void };
}): ContextMenuCallbacks {
  const run = (command: 'open_about_window' | 'open_logs_folder' | 'open_recordings_folder', failure: string) => () =>
    void deps.engineCommand(command, {}).catch((e: unknown) => {
      // Nothing opened the folder and its path is shown instead: not a fault.
      if (isFolderShownInstead(e)) return;
      deps.log.error(failure, { component: 'ContextMenu', error: toAppError(e).message });
    });
  const openAbout = run('open_about_window', 'Failed to open about window');
  return {
    onLoadFile: () => deps.chooseFiles(),
    onSettings: () => deps.openSettings(),
    onOpenLogs: run('open_logs_folder', 'Open logs folder failed'),
    onOpenRecordings: run('open_recordings_folder', 'Open recordings folder failed'),
    onAbout: openAbout,
    // One request to the update server per choice: a new About window asks
    // as it opens, one already open is asked to check again.
    onCheckUpdates: () =>
      void (async () => {
        const existed = await deps.aboutOpen().catch(() => false);
        try {
          await deps.engineCommand('open_about_window', {});
        } catch (e) {
          deps.log.error('Failed to open about window', { component: 'ContextMenu', error: toAppError(e).message });
          return;
        }
        if (existed) await deps.emit('bv:check_for_updates', null).catch(() => undefined);
      })(),
    onHistory: () => deps.openSettings('history'),
  };
}
