// The shell's window commands for one window (the calling page's own when no
// label is given). Sizes are logical unless a name says physical.

import type { InvokeFn } from '../lib/api';
import type { WindowCommand, WindowOptions } from '../lib/contract';
import type { Size } from './windowSizes';

export type Invoke = InvokeFn;
export type { WindowOptions } from '../lib/contract';

export interface MonitorInfo {
  name: string;
  position: { x: number; y: number };
  size: Size;
  scale_factor: number;
}

/**
 * An ordinary application window with the interface's own title bar: resizable,
 * centred, opaque, in the taskbar, and created hidden so its page shows it
 * once painted.
 */
export const APP_WINDOW_STYLE = {
  resizable: true,
  center: true,
  decorations: false,
  transparent: false,
  alwaysOnTop: false,
  skipTaskbar: false,
  visible: false,
} as const satisfies Partial<WindowOptions>;

export function windowHandle(invoke: Invoke, label?: string) {
  const call = (command: WindowCommand, args: Record<string, unknown> = {}) =>
    invoke(`plugin:window|${command}`, (label === undefined ? args : { label, ...args }) as never);
  return {
    label,
    show: () => call('show'),
    hide: () => call('hide'),
    close: () => call('close'),
    center: () => call('center'),
    setFocus: () => call('set_focus'),
    unminimize: () => call('unminimize'),
    minimize: () => call('minimize'),
    toggleMaximize: () => call('internal_toggle_maximize'),
    startDragging: () => call('start_dragging'),
    isVisible: async () => (await call('is_visible')) === true,
    setResizable: (value: boolean) => call('set_resizable', { value }),
    setDecorations: (value: boolean) => call('set_decorations', { value }),
    setSkipTaskbar: (value: boolean) => call('set_skip_taskbar', { value }),
    setSize: (value: Size) => call('set_size', { value }),
    setMinSize: (value: Size | null) => call('set_min_size', { value }),
    innerSize: async () => (await call('inner_size')) as Size,
    scaleFactor: async () => Number(await call('scale_factor')),
    currentMonitor: async () => (await call('current_monitor')) as MonitorInfo | null,
    setZoom: (value: number) => invoke('plugin:webview|set_webview_zoom', label === undefined ? { value } : { label, value }),
  };
}

export type WindowHandle = ReturnType<typeof windowHandle>;

/** The labels of every open window. */
export async function windowLabels(invoke: Invoke): Promise<string[]> {
  const labels = await invoke('plugin:window|get_all_windows');
  return Array.isArray(labels) ? labels.filter((l): l is string => typeof l === 'string') : [];
}

export function createWindow(invoke: Invoke, options: WindowOptions): Promise<unknown> {
  return invoke('plugin:webview|create_webview_window', { options });
}
