import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createMainWindowSize } from './mainWindowSize';
import { createSettingsWindowManager, settingsUrl, trackSettingsWindowSize } from './settingsWindowManager';
import { windowHandle } from './windowApi';
import { adaptiveZoomFor, floatingWindowSize, readSettingsWindowSize, SETTINGS_SIZE_STORAGE_KEY } from './windowSizes';
import { barScaleOf } from '../stores/barSize';

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
}

describe('window sizes', () => {
  it.each([
    ['mini', 158, 99],
    ['normal', 176, 106],
    ['large', 200, 115],
    [undefined, 176, 106],
    ['huge', 176, 106],
  ])('floating_bar_size %s gives %i x %i', (size, width, height) => {
    expect(floatingWindowSize(barScaleOf(size))).toEqual({ width, height });
  });

  it.each([
    [1000, 0.75],
    [1280, 0.75],
    [1366, 0.767],
    [1536, 0.8],
    [1920, 0.875],
    [2560, 1],
    [3840, 1],
    [Number.NaN, 0.75],
  ])('zoom for a logical width of %d is %d', (width, zoom) => {
    expect(adaptiveZoomFor(width)).toBeCloseTo(zoom, 3);
  });

  it.each([
    ['{"width":2000,"height":300}', { width: 1200, height: 400 }],
    ['{"width":1000,"height":800}', { width: 1000, height: 800 }],
    ['{"width":"wide"}', { width: 900, height: 700 }],
    ['not json', { width: 900, height: 700 }],
    [null, { width: 900, height: 700 }],
  ])('remembered settings size %s reads as %o', (stored, size) => {
    const storage = memoryStorage(stored === null ? {} : { [SETTINGS_SIZE_STORAGE_KEY]: stored });
    expect(readSettingsWindowSize(storage)).toEqual(size);
  });
});

/** A fake shell: answers window commands from a small state and records every call. */
function fakeShell(options: { windows?: string[]; visible?: boolean; failing?: Set<string>; createDone?: Promise<void> } = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const windows = new Set(options.windows ?? ['main']);
  let visible = options.visible ?? false;
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    if (options.failing?.has(cmd)) throw new Error(`${cmd} failed`);
    if (cmd === 'plugin:window|get_all_windows') return [...windows];
    if (cmd === 'plugin:webview|create_webview_window') {
      await options.createDone;
      windows.add(String((args.options as { label: string }).label));
      return null;
    }
    if (cmd === 'plugin:window|is_visible') return visible;
    if (cmd === 'plugin:window|show') visible = true;
    return null;
  });
  return { invoke, calls, names: () => calls.map((c) => c.cmd), windows };
}

describe('settings window manager', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function manager(shell: ReturnType<typeof fakeShell>, storage = memoryStorage()) {
    const emitted: [string, unknown][] = [];
    const logs: string[] = [];
    const m = createSettingsWindowManager({
      invoke: shell.invoke,
      emit: async (event, payload) => void emitted.push([event, payload]),
      storage,
      title: () => 'Brimvale - Settings',
      logInfo: (message) => void logs.push(`info ${message}`),
      logWarn: (message) => void logs.push(`warn ${message}`),
      logError: (message) => void logs.push(`error ${message}`),
    });
    return { m, emitted, logs };
  }

  it('creates the window at the remembered size, clamped, with navigation in the URL and no events', async () => {
    const shell = fakeShell();
    const storage = memoryStorage({ [SETTINGS_SIZE_STORAGE_KEY]: '{"width":2000,"height":300}' });
    const { m, emitted } = manager(shell, storage);
    await m.openSettings({ section: 'model', action: 'download' });
    const create = shell.calls.find((c) => c.cmd === 'plugin:webview|create_webview_window');
    expect(create?.args.options).toMatchObject({
      label: 'settings',
      url: 'index.html?mode=settings&section=model&action=download',
      title: 'Brimvale - Settings',
      width: 1200,
      height: 400,
      minWidth: 600,
      minHeight: 400,
      resizable: true,
      center: true,
      decorations: false,
      transparent: false,
      alwaysOnTop: false,
      skipTaskbar: false,
      visible: false,
    });
    expect(emitted).toEqual([]);
  });

  it('logs every opening and which way it went', async () => {
    const shell = fakeShell();
    const { m, logs } = manager(shell);
    await m.openSettings({ section: 'general' });
    await m.openSettings();
    expect(logs.filter((l) => l.startsWith('info'))).toEqual([
      'info Settings: opening asked',
      'info Settings: created the window',
      'info Settings: opening asked',
      'info Settings: shown the kept window',
    ]);
  });

  it('pre-creates a hidden pre-warmed window once, and opening then shows and centres it', async () => {
    const shell = fakeShell();
    const { m } = manager(shell);
    await m.preCreateSettings();
    await m.preCreateSettings();
    const creations = shell.calls.filter((c) => c.cmd === 'plugin:webview|create_webview_window');
    expect(creations).toHaveLength(1);
    expect((creations[0].args.options as { url: string }).url).toBe('index.html?mode=settings&prewarm=1');
    await m.openSettings();
    expect(shell.names().slice(-6)).toEqual([
      'plugin:window|is_visible',
      'plugin:window|unminimize',
      'plugin:window|show',
      'plugin:window|center',
      'plugin:window|set_focus',
      'focus_window_by_label',
    ]);
    expect(shell.calls.at(-1)?.args).toEqual({ label: 'settings' });
  });

  it('does not centre a window that is already visible', async () => {
    const shell = fakeShell({ windows: ['main', 'settings'], visible: true });
    const { m } = manager(shell);
    await m.openSettings();
    expect(shell.names()).not.toContain('plugin:window|center');
    expect(shell.names()).not.toContain('plugin:webview|create_webview_window');
  });

  it.each([
    [{ section: 'model', action: 'download' }, [['bv:open_model_catalog', null]], [['bv:open_model_catalog', null], ['bv:show_download_dialog', null]]],
    [{ section: 'history', action: 'tour' }, [['bv:start_section_tour', 'history']], [['bv:start_section_tour', 'history']]],
    [{ section: 'history' }, [['bv:navigate_settings_section', 'history']], [['bv:navigate_settings_section', 'history']]],
    [{}, [], []],
  ])('navigates an open window for %o', async (target, before, after) => {
    const shell = fakeShell({ windows: ['main', 'settings'] });
    const { m, emitted } = manager(shell);
    const opening = m.openSettings(target);
    await vi.advanceTimersByTimeAsync(199);
    expect(emitted).toEqual(before);
    await vi.advanceTimersByTimeAsync(1);
    await opening;
    expect(emitted).toEqual(after);
  });

  it.each([
    ['the opening first', ['open', 'prewarm'], 'index.html?mode=settings&section=history', []],
    ['the pre-warm first', ['prewarm', 'open'], 'index.html?mode=settings&prewarm=1', [['bv:navigate_settings_section', 'history']]],
  ])('creates one window when an opening and a pre-warm overlap (%s)', async (_name, order, url, events) => {
    let release = () => {};
    const shell = fakeShell({ createDone: new Promise<void>((r) => (release = r)) });
    const { m, emitted } = manager(shell);
    const calls = { open: () => m.openSettings({ section: 'history' }), prewarm: () => m.preCreateSettings() };
    const first = calls[order[0] as keyof typeof calls]();
    await vi.advanceTimersByTimeAsync(0);
    const second = calls[order[1] as keyof typeof calls]();
    await vi.advanceTimersByTimeAsync(0);
    release();
    await vi.advanceTimersByTimeAsync(500);
    await Promise.all([first, second]);
    const creations = shell.calls.filter((c) => c.cmd === 'plugin:webview|create_webview_window');
    expect(creations.map((c) => (c.args.options as { url: string }).url)).toEqual([url]);
    expect(emitted).toEqual(events);
  });

  it('drops a cached window that stopped working and opens it again', async () => {
    const failing = new Set<string>();
    const shell = fakeShell({ windows: ['main'], failing });
    const { m, logs } = manager(shell);
    await m.preCreateSettings();
    failing.add('plugin:window|unminimize');
    shell.windows.delete('settings');
    await m.openSettings();
    expect(logs).toContain('warn Cached settings window is gone — recreating');
    expect(shell.calls.filter((c) => c.cmd === 'plugin:webview|create_webview_window')).toHaveLength(2);
  });

  it('remembers the size of its own window in logical pixels', async () => {
    const storage = memoryStorage();
    let handler: ((payload: unknown) => void) | null = null;
    trackSettingsWindowSize({ listen: (_e, h) => ((handler = h), () => {}), scaleFactor: async () => 2, storage });
    handler!({ width: 1601, height: 1000 });
    await vi.advanceTimersByTimeAsync(0);
    expect(storage.data.get(SETTINGS_SIZE_STORAGE_KEY)).toBe('{"width":801,"height":500}');
  });

  it('builds the page URL in the order mode, prewarm, section, action', () => {
    expect(settingsUrl({ section: 'a b', action: 'tour' }, true)).toBe('index.html?mode=settings&prewarm=1&section=a+b&action=tour');
  });
});

describe('main window size', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(options: { inner?: () => { width: number; height: number }; scale?: number; monitor?: unknown; mode?: string } = {}) {
    const calls: { cmd: string; args: Record<string, unknown> }[] = [];
    let mode = options.mode ?? 'floating';
    const logs: string[] = [];
    const invoke = async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      if (cmd === 'plugin:window|scale_factor') return options.scale ?? 1;
      if (cmd === 'plugin:window|inner_size') return (options.inner ?? (() => ({ width: 176, height: 106 })))();
      if (cmd === 'plugin:window|current_monitor') return options.monitor ?? null;
      return null;
    };
    const size = createMainWindowSize({
      window: windowHandle(invoke),
      invoke,
      floatingSize: () => ({ width: 176, height: 106 }),
      mode: () => mode,
      now: () => Date.now(),
      wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
      afterRender: async () => {},
      setSwitching: () => {},
      reportError: () => {},
      t: (key) => key,
      log: {
        debug: () => {},
        info: (m) => void logs.push(m),
        warn: (m) => void logs.push(m),
        error: (m) => void logs.push(m),
      },
    });
    return { size, calls, logs, setMode: (m: string) => (mode = m), names: () => calls.map((c) => c.cmd) };
  }

  it('switches to the bar size: not resizable, no decorations, out of the taskbar, hidden, topmost, no-activate, shown', async () => {
    const { size, names, calls } = setup();
    const switching = size.switchToFloatingMode();
    await vi.runAllTimersAsync();
    await switching;
    expect(calls.find((c) => c.cmd === 'plugin:window|set_size')?.args).toEqual({ value: { width: 176, height: 106 } });
    const order = names().filter((n) => !n.endsWith('scale_factor') && !n.endsWith('inner_size'));
    expect(order).toEqual([
      'plugin:window|set_resizable',
      'plugin:window|set_decorations',
      'plugin:window|set_skip_taskbar',
      'plugin:window|set_size',
      'plugin:window|hide',
      'set_window_topmost',
      'set_window_no_activate',
      'plugin:window|show',
    ]);
    expect(names().filter((n) => n.endsWith('inner_size'))).toHaveLength(1);
    expect(size.setSizeKnownToFail).toBe(false);
  });

  it('checks the size ten times 50 ms apart and then flags it as failing, so validation stops re-switching', async () => {
    const { size, names, logs } = setup({ inner: () => ({ width: 420, height: 280 }) });
    const switching = size.switchToFloatingMode();
    await vi.advanceTimersByTimeAsync(499);
    expect(names().filter((n) => n.endsWith('inner_size'))).toHaveLength(9);
    await vi.advanceTimersByTimeAsync(1);
    await switching;
    expect(names().filter((n) => n.endsWith('inner_size'))).toHaveLength(10);
    expect(size.setSizeKnownToFail).toBe(true);
    expect(logs).toContain('setSize() did not apply after 500ms, continuing anyway');
    const before = names().length;
    await size.validateFloatingBarState();
    expect(names().slice(before)).not.toContain('plugin:window|set_size');
  });

  it('validates at most once a second and keeps a correct bar on top', async () => {
    const { size, names } = setup({ inner: () => ({ width: 352, height: 212 }), scale: 2 });
    await size.validateFloatingBarState();
    await size.validateFloatingBarState();
    expect(names().filter((n) => n === 'set_window_topmost')).toHaveLength(1);
    vi.advanceTimersByTime(1000);
    await size.validateFloatingBarState();
    expect(names().filter((n) => n === 'set_window_topmost')).toHaveLength(2);
  });

  it.each([
    [1920, 1080, 1, 0.875],
    [3840, 2160, 1.5, 1],
    [1920, 1080, 1.25, 0.8],
  ])('zooms a %i x %i monitor at scale %d to %d', async (width, height, scale, zoom) => {
    const { size, calls } = setup({ monitor: { name: 'm', position: { x: 0, y: 0 }, size: { width, height }, scale_factor: scale } });
    await size.applyAdaptiveZoom();
    const set = calls.find((c) => c.cmd === 'plugin:webview|set_webview_zoom');
    expect(set?.args.value).toBeCloseTo(zoom, 3);
  });

  it('skips a display change within 500 ms of the last one and outside the bar mode', async () => {
    const { size, names, setMode } = setup();
    setMode('splash');
    await size.onDisplayChange();
    expect(names()).toEqual([]);
    setMode('floating');
    await size.onDisplayChange();
    const handled = names().length;
    expect(names()).toContain('get_monitors_work_area');
    vi.advanceTimersByTime(300);
    await size.onDisplayChange();
    expect(names().length).toBe(handled);
    vi.advanceTimersByTime(200);
    await size.onDisplayChange();
    expect(names().length).toBeGreaterThan(handled);
  });

  it('raises the bar on focus at most every 500 ms and redraws on blur', async () => {
    const { size, names, setMode } = setup();
    await size.onFocus();
    await size.onFocus();
    expect(names()).toEqual(['set_window_topmost']);
    setMode('onboarding');
    await size.onBlur();
    setMode('settings');
    await size.onBlur();
    expect(names()).toEqual(['set_window_topmost', 'force_window_redraw']);
  });
});

