// The main window's floating-bar size, kept applied and on top across focus,
// display and scale changes, and the page zoom that follows the monitor.

import type { WindowHandle } from './windowApi';
import { setPageZoom } from './pageZoom';
import { adaptiveZoomFor, WINDOW_SIZES, type Size } from './windowSizes';
import type { InvokeFn, ListenFn } from '../lib/api';
import { toAppError } from '../lib/api';

/** Checks of the applied size after a switch, this far apart. */
export const SIZE_CHECK_TRIES = 10;
export const SIZE_CHECK_INTERVAL_MS = 50;

export type MainMode = 'splash' | 'onboarding' | 'floating' | string;

export interface MainWindowSizeDeps {
  window: WindowHandle;
  invoke: InvokeFn;
  /** The bar window's logical size for the current floating_bar_size. */
  floatingSize(): Size;
  mode(): MainMode;
  now(): number;
  wait(ms: number): Promise<void>;
  /** Waits for pending updates to render and two animation frames. */
  afterRender(): Promise<void>;
  /** Raised while the size switch runs (the bar keeps its tooltip closed). */
  setSwitching(on: boolean): void;
  /** Restores the bar's saved position before it shows (the bar's own placement). */
  restorePosition?(): Promise<void>;
  /** Starts following the bar window's moves once it shows. */
  trackPosition?(): void;
  refreshDevices?(): Promise<unknown>;
  reportError(title: string, message: string, details: string): void;
  t(key: string): string;
  log: {
    debug(message: string, context?: Record<string, unknown>): void;
    info(message: string, context?: Record<string, unknown>): void;
    warn(message: string, context?: Record<string, unknown>): void;
    error(message: string, context?: Record<string, unknown>): void;
  };
}
const physical = (size: Size, scale: number): Size => ({
  width: Math.round(size.width * scale),
  height: Math.round(size.height * scale),
});

export function createMainWindowSize(deps: MainWindowSizeDeps) {
  let setSizeKnownToFail = false;
  let lastValidation = Number.NEGATIVE_INFINITY;
  let lastFocus = Number.NEGATIVE_INFINITY;
  let lastDisplayChange = Number.NEGATIVE_INFINITY;
  const w = deps.window;
  const ignore = () => {};

  async function switchToFloatingMode(): Promise<void> {
    deps.log.debug('>>> switchToFloatingMode() START', { component: 'App', category: 'WINDOW' });
    deps.setSwitching(true);
    try {
      const size = deps.floatingSize();
      await w.setResizable(false).catch(ignore);
      await w.setDecorations(false).catch(ignore);
      await w.setSkipTaskbar(true).catch(ignore);
      await w.setSize(size);
      const expected = physical(size, await w.scaleFactor().catch(() => 1));
      let applied = false;
      for (let i = 0; i < SIZE_CHECK_TRIES && !applied; i++) {
        await deps.wait(SIZE_CHECK_INTERVAL_MS);
        const inner = await w.innerSize().catch(() => null);
        applied =
          inner !== null &&
          Math.abs(inner.width - expected.width) <= WINDOW_SIZES.sizeTolerance &&
          Math.abs(inner.height - expected.height) <= WINDOW_SIZES.sizeTolerance;
      }
      setSizeKnownToFail = !applied;
      if (!applied) {
        deps.log.warn('setSize() did not apply after 500ms, continuing anyway', {
          component: 'App',
          operation: 'switchToFloatingMode',
          expected,
        });
      }
      await w.hide().catch(ignore);
      await deps.invoke('set_window_topmost', { enabled: true }).catch(ignore);
      await deps.invoke('set_window_no_activate', { enabled: true }).catch(ignore);
      await deps.restorePosition?.().catch(ignore);
      await deps.afterRender();
      await w.show();
      deps.trackPosition?.();
    } finally {
      deps.setSwitching(false);
      deps.log.debug('<<< switchToFloatingMode() COMPLETE', { component: 'App', category: 'WINDOW' });
    }
  }

  /** Re-applies the bar size when it was lost, else keeps the bar on top; at most once a second. */
  async function validateFloatingBarState(): Promise<void> {
    const now = deps.now();
    if (now - lastValidation < WINDOW_SIZES.debounce.validate) return;
    lastValidation = now;
    if (deps.mode() !== 'floating') return;
    try {
      const expected = physical(deps.floatingSize(), await w.scaleFactor());
      const inner = await w.innerSize();
      const correct =
        Math.abs(inner.width - expected.width) < WINDOW_SIZES.sizeTolerance &&
        Math.abs(inner.height - expected.height) < WINDOW_SIZES.sizeTolerance;
      if (!correct) {
        if (!setSizeKnownToFail) await switchToFloatingMode();
      } else {
        await deps.invoke('set_window_topmost', { enabled: true }).catch((e: unknown) =>
          deps.log.warn('set_window_topmost failed', { component: 'App', error: toAppError(e).message }),
        );
      }
    } catch (e) {
      deps.log.error('Failed to validate floating bar state', {
        component: 'App',
        operation: 'validateFloatingBarState',
        error: toAppError(e).message,
      });
    }
  }

  async function applyAdaptiveZoom(): Promise<void> {
    try {
      const monitor = await w.currentMonitor();
      if (!monitor) {
        deps.log.warn('No monitor found for adaptive zoom', { component: 'Zoom' });
        return;
      }
      const scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1;
      const logicalWidth = Math.round(monitor.size.width / scale);
      const zoom = adaptiveZoomFor(logicalWidth);
      deps.log.debug('Adaptive zoom calculated', {
        component: 'Zoom',
        physical: monitor.size,
        scale,
        logicalWidth,
        zoom: zoom.toFixed(3),
        bounds: { min: 0.75, max: 1 },
      });
      await w.setZoom(zoom);
      setPageZoom(zoom);
    } catch (e) {
      deps.log.error('Failed to apply adaptive zoom', { component: 'Zoom', error: toAppError(e).message });
    }
  }

  async function onDisplayChange(): Promise<void> {
    const now = deps.now();
    if (now - lastDisplayChange < WINDOW_SIZES.debounce.displayChange) return;
    if (deps.mode() !== 'floating') return;
    lastDisplayChange = now;
    await deps.invoke('get_monitors_work_area').catch((e: unknown) =>
      deps.log.warn('Failed to refresh work areas', { component: 'App', error: toAppError(e).message }),
    );
    await applyAdaptiveZoom();
    if (deps.mode() !== 'floating') {
      deps.log.info('ABORT: mode changed during handler', { component: 'App', operation: 'display-config-changed' });
      return;
    }
    try {
      await w.setSize({ width: 0, height: 0 });
      await w.setSize(deps.floatingSize());
      await deps.invoke('set_window_topmost', { enabled: true }).catch((e: unknown) =>
        deps.log.warn('set_window_topmost failed', { component: 'App', error: toAppError(e).message }),
      );
    } catch (e) {
      deps.log.error('Failed to restore window after display change', {
        component: 'App',
        operation: 'display-config-changed',
        error: toAppError(e).message,
      });
      try {
        lastValidation = Number.NEGATIVE_INFINITY;
        await validateFloatingBarState();
      } catch (recovery) {
        deps.log.error('Recovery also failed', {
          component: 'App',
          operation: 'display-config-changed-recovery',
          error: toAppError(recovery).message,
        });
        deps.reportError(deps.t('dialogs.error.title'), deps.t('dialogs.error.display_recovery_failed'), toAppError(recovery).message);
      }
    }
  }

  async function onScaleChange(): Promise<void> {
    if (deps.mode() !== 'floating') return;
    await validateFloatingBarState();
    await applyAdaptiveZoom();
  }

  function onDeviceChange(): Promise<void> {
    return Promise.resolve(deps.refreshDevices?.())
      .then(() => {})
      .catch((e: unknown) =>
        deps.log.error('Failed to refresh audio devices after device change', {
          component: 'DisplayChangeListener',
          operation: 'device-changed',
          error: toAppError(e).message,
        }),
      );
  }

  function onFocus(): Promise<unknown> {
    const now = deps.now();
    if (deps.mode() !== 'floating' || now - lastFocus < WINDOW_SIZES.debounce.focus) return Promise.resolve();
    lastFocus = now;
    return deps.invoke('set_window_topmost', { enabled: true }).catch(ignore);
  }

  function onBlur(): Promise<unknown> {
    if (!['floating', 'splash', 'onboarding'].includes(deps.mode())) return Promise.resolve();
    return deps.invoke('force_window_redraw').catch(ignore);
  }

  /** The main window's listeners for display, scale, device, focus and blur events; answers the stop functions. */
  function registerDisplayChangeListeners(listen: ListenFn) {
    return [
      listen('display-config-changed', () => void onDisplayChange()),
      listen('window://scale-changed', () => void onScaleChange()),
      listen('device-changed', () => void onDeviceChange()),
      listen('window://focus', () => void onFocus()),
      listen('window://blur', () => void onBlur()),
    ];
  }

  return {
    switchToFloatingMode,
    validateFloatingBarState,
    applyAdaptiveZoom,
    onDisplayChange,
    onScaleChange,
    onFocus,
    onBlur,
    registerDisplayChangeListeners,
    get setSizeKnownToFail() {
      return setSizeKnownToFail;
    },
  };
}
