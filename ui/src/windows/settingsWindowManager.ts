import { APP_WINDOW_STYLE, createWindow, windowHandle, windowLabels, type Invoke, type WindowHandle } from './windowApi';
import { readSettingsWindowSize, WINDOW_SIZES, writeSettingsWindowSize, type Size } from './windowSizes';
import type { ListenFn, EmitFn } from '../lib/api';
import { toAppError } from '../lib/api';

// The application's window labels: every window is addressed by one of
// these, and each page picks its view from its own.
export const WINDOW_LABELS = [
  'main',
  'settings',
  'contextmenu',
  'tooltip',
  'result',
  'transcribe',
  'about',
  'licenses',
] as const;

export type WindowLabel = (typeof WINDOW_LABELS)[number];

export const SETTINGS_WINDOW_LABEL: WindowLabel = 'settings';

/** Options of openSettings: the page and action the settings window opens on. */
export interface SettingsTarget {
  section?: string;
  action?: string;
}

/** Between opening the model catalogue and asking for its download dialog. */
export const DOWNLOAD_DIALOG_DELAY_MS = 200;

export const SETTINGS_EVENTS = {
  openModelCatalog: 'bv:open_model_catalog',
  showDownloadDialog: 'bv:show_download_dialog',
  startSectionTour: 'bv:start_section_tour',
  navigateSection: 'bv:navigate_settings_section',
} as const;

export interface SettingsWindowDeps {
  invoke: Invoke;
  /** Broadcasts an event to every window. */
  emit: EmitFn;
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  /** The window title, "Brimvale - Settings" in English. */
  title(): string;
  logInfo(message: string, context?: Record<string, unknown>): void;
  logWarn(message: string, context?: Record<string, unknown>): void;
  logError(message: string, context?: Record<string, unknown>): void;
  wait?(ms: number): Promise<void>;
}

/** The settings page URL: mode, then prewarm, section and action when given. */
export function settingsUrl(target: SettingsTarget, prewarm: boolean): string {
  const query = new URLSearchParams({ mode: 'settings' });
  if (prewarm) query.set('prewarm', '1');
  if (target.section) query.set('section', target.section);
  if (target.action) query.set('action', target.action);
  return `index.html?${query.toString()}`;
}

/**
 * Opens, creates in advance and hides the one settings window. The handle
 * cache lives in the page that created or found the window; other pages find
 * the same window by its label.
 */
export function createSettingsWindowManager(deps: SettingsWindowDeps) {
  const wait = deps.wait ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  let cache: WindowHandle | null = null;
  // A creation under way: an opening or a pre-warm that comes meanwhile waits
  // for it instead of finding no window and creating a second one.
  let creating: Promise<void> | null = null;

  function create(target: SettingsTarget, prewarm: boolean): Promise<void> {
    creating = createWindowOnce(target, prewarm).finally(() => {
      creating = null;
    });
    return creating;
  }

  async function createWindowOnce(target: SettingsTarget, prewarm: boolean): Promise<void> {
    const size = readSettingsWindowSize(deps.storage);
    const { minWidth, minHeight } = WINDOW_SIZES.settings;
    await createWindow(deps.invoke, {
      label: SETTINGS_WINDOW_LABEL,
      url: settingsUrl(target, prewarm),
      title: deps.title(),
      width: size.width,
      height: size.height,
      minWidth,
      minHeight,
      ...APP_WINDOW_STYLE,
    });
    cache = windowHandle(deps.invoke, SETTINGS_WINDOW_LABEL);
  }

  async function navigate(target: SettingsTarget): Promise<void> {
    const { section, action } = target;
    if (!section) return;
    if (section === 'model' && action === 'download') {
      await deps.emit(SETTINGS_EVENTS.openModelCatalog, null);
      await wait(DOWNLOAD_DIALOG_DELAY_MS);
      await deps.emit(SETTINGS_EVENTS.showDownloadDialog, null);
    } else if (action === 'tour') {
      await deps.emit(SETTINGS_EVENTS.startSectionTour, section);
    } else {
      await deps.emit(SETTINGS_EVENTS.navigateSection, section);
    }
  }

  async function show(window: WindowHandle, target: SettingsTarget): Promise<void> {
    const wasVisible = await window.isVisible().catch(() => false);
    await window.unminimize();
    await window.show();
    if (!wasVisible) await window.center();
    await window.setFocus();
    await deps.invoke('focus_window_by_label', { label: SETTINGS_WINDOW_LABEL }).catch(() => {
      // Raising is best effort; the window is shown already.
    });
    await navigate(target);
  }

  const exists = async () => (await windowLabels(deps.invoke)).includes(SETTINGS_WINDOW_LABEL);

  async function openSettings(target: SettingsTarget = {}): Promise<void> {
    // Each opening says what it was asked for and which way it went, so an
    // opening that shows nothing can be traced in the log.
    const asked = { component: 'App', operation: 'openSettings', section: target.section ?? null, action: target.action ?? null };
    deps.logInfo('Settings: opening asked', { ...asked, cached: cache !== null, creating: creating !== null });
    // A failed creation is reported by its own caller; this opening looks again.
    if (creating) await creating.catch(() => undefined);
    if (cache) {
      try {
        await show(cache, target);
        deps.logInfo('Settings: shown the kept window', asked);
        return;
      } catch (e) {
        deps.logWarn('Cached settings window is gone — recreating', {
          component: 'App',
          operation: 'openSettings',
          error: toAppError(e).message,
        });
        cache = null;
      }
    }
    try {
      if (await exists()) {
        cache = windowHandle(deps.invoke, SETTINGS_WINDOW_LABEL);
        await show(cache, target);
        deps.logInfo('Settings: shown the open window', asked);
        return;
      }
      await create(target, false);
      deps.logInfo('Settings: created the window', asked);
    } catch (e) {
      deps.logError('Failed to open settings', { component: 'App', operation: 'openSettings', error: toAppError(e).message });
      cache = null;
    }
  }

  async function preCreateSettings(): Promise<void> {
    if (cache || creating) return;
    try {
      if (await exists()) {
        cache = windowHandle(deps.invoke, SETTINGS_WINDOW_LABEL);
        return;
      }
      await create({}, true);
    } catch (e) {
      deps.logWarn('Settings pre-warm failed (will create on demand)', {
        component: 'App',
        operation: 'preCreateSettings',
        error: toAppError(e).message,
      });
    }
  }

  /** Hides the calling page's own window; its page and state stay for the next opening. */
  function closeSettings(): Promise<unknown> {
    return windowHandle(deps.invoke).hide();
  }

  return { openSettings, preCreateSettings, closeSettings, get cached() { return cache !== null; } };
}

/**
 * Remembers the settings window's size while it is resized, in logical
 * pixels (the page hears its own window's events). Returns the stop function.
 */
export function trackSettingsWindowSize(deps: {
  listen: ListenFn;
  scaleFactor(): Promise<number>;
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
}): () => void {
  return deps.listen('window://resized', (payload) => {
    const { width, height } = (payload ?? {}) as Partial<Size>;
    if (typeof width !== 'number' || typeof height !== 'number') return;
    void deps
      .scaleFactor()
      .catch(() => 1)
      .then((scale) => {
        const factor = Number.isFinite(scale) && scale > 0 ? scale : 1;
        writeSettingsWindowSize(deps.storage, { width: Math.round(width / factor), height: Math.round(height / factor) });
      });
  });
}
