import { describe, expect, it, vi } from 'vitest';
import { placeMenu, workAreaOrFallback, type MenuPlacement } from './contextMenuPlacement';
import { barMenuAnswers, createContextMenuManager, MENU_LABEL } from './contextMenuManager';
import { IpcError } from '../lib/ipc';

const workArea = { left: 0, top: 0, right: 1920, bottom: 1040 };
const at = (clickX: number, bar: MenuPlacement['bar'], scale = 1, area = workArea): MenuPlacement => ({
  clickX,
  clickY: bar.top + 10,
  bar,
  workArea: area,
  scale,
  shown: false,
});

describe('context menu placement', () => {
  it.each<[string, MenuPlacement, { width: number; height: number }, { x: number; y: number; width: number; height: number }]>([
    ['above the bar near the bottom', at(900, { left: 850, top: 960, right: 1000, bottom: 1010 }), { width: 220, height: 400 },
      { x: 900, y: 960 - 400 - 8, width: 220, height: 400 }],
    ['near the right edge it ends 8 px inside', at(1850, { left: 1760, top: 960, right: 1900, bottom: 1010 }), { width: 220, height: 400 },
      { x: 1920 - 220 - 8, y: 552, width: 220, height: 400 }],
    ['below the bar at the top', at(900, { left: 850, top: 10, right: 1000, bottom: 60 }), { width: 220, height: 400 },
      { x: 900, y: 68, width: 220, height: 400 }],
    ['no room either side, more above: pinned at the top', at(900, { left: 850, top: 520, right: 1000, bottom: 560 }), { width: 220, height: 700 },
      { x: 900, y: 8, width: 220, height: 700 }],
    ['no room either side, more below: pinned at the bottom', at(900, { left: 850, top: 400, right: 1000, bottom: 440 }), { width: 220, height: 700 },
      { x: 900, y: 1040 - 700 - 8, width: 220, height: 700 }],
    ['taller than the work area: cut to it minus the margins', at(900, { left: 850, top: 960, right: 1000, bottom: 1010 }), { width: 220, height: 2000 },
      { x: 900, y: 8, width: 220, height: 1024 }],
    ['scale 1.5 measures in physical pixels', at(900, { left: 850, top: 960, right: 1000, bottom: 1010 }, 1.5), { width: 220, height: 400 },
      { x: 900, y: 960 - 600 - 8, width: 330, height: 600 }],
    ['left of a second monitor: moved inside', at(1900, { left: 1880, top: 900, right: 2000, bottom: 950 }, 1, { left: 1920, top: 0, right: 3200, bottom: 1024 }), { width: 200, height: 300 },
      { x: 1928, y: 592, width: 200, height: 300 }],
  ])('%s', (_what, placement, measured, expected) => {
    expect(placeMenu(placement, measured)).toEqual(expected);
  });

  it('without a monitor the work area spans 2000 px right and below the click', () => {
    expect(workAreaOrFallback(null, 300, 400)).toEqual({ left: 0, top: 0, right: 2300, bottom: 2400 });
  });
});

/** A bar window at (1700, 900) physical, scale 1, on a 1920 x 1040 work area. */
function fakeShell(options: { createFails?: boolean } = {}) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    switch (cmd) {
      case 'plugin:window|outer_position':
        return { x: 1700, y: 900 };
      case 'plugin:window|outer_size':
        return { width: 176, height: 106 };
      case 'plugin:window|scale_factor':
        return 1;
      case 'plugin:window|current_monitor':
        return { name: 'm', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scale_factor: 1, work_area: workArea };
      case 'plugin:webview|create_webview_window':
        if (options.createFails) throw new Error('no display');
        return null;
      default:
        return null;
    }
  });
  const listen = (event: string, handler: (payload: unknown) => void) => {
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event)!.add(handler);
    return () => handlers.get(event)!.delete(handler);
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  const log = { warn: vi.fn(), error: vi.fn() };
  return { calls, invoke, listen, emit, log, handlers };
}

const click = () => ({ clientX: 100, clientY: 60, preventDefault: vi.fn(), stopPropagation: vi.fn() });
/** The manager of a bar whose pill spans 28..148 x 40..86 in its page. */
const pillMenu = (shell: ReturnType<typeof fakeShell>, automatedRun: boolean) =>
  createContextMenuManager({
    invoke: shell.invoke,
    listen: shell.listen,
    pillRect: () => ({ left: 28, top: 40, right: 148, bottom: 86 }),
    automatedRun: () => automatedRun,
    log: shell.log,
  });
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('ContextMenuManager', () => {
  it('creates the menu hidden, shows it only after its first measurement, placed above the bar', async () => {
    const shell = fakeShell();
    const manager = pillMenu(shell, false);
    manager.init();
    const event = click();
    await manager.showMenu(event);
    expect(event.preventDefault).toHaveBeenCalled();
    const created = shell.calls.find((c) => c.cmd === 'plugin:webview|create_webview_window')!;
    expect(created.args!.options).toMatchObject({
      label: MENU_LABEL, url: 'index.html?mode=contextmenu', width: 280, height: 560, visible: false, transparent: true,
      alwaysOnTop: true, skipTaskbar: true, decorations: false, resizable: false, focus: true, shadow: false,
    });
    expect(shell.calls.some((c) => c.cmd === 'plugin:window|show')).toBe(false);

    shell.emit('context-menu:measured', { width: 230, height: 500 });
    await flush();
    const size = shell.calls.find((c) => c.cmd === 'plugin:window|set_size')!;
    const position = shell.calls.find((c) => c.cmd === 'plugin:window|set_position')!;
    expect(size.args).toEqual({ label: MENU_LABEL, value: { width: 230, height: 500, unit: 'physical' } });
    // Click at x 1800 would pass the right edge: it ends 8 px inside; above the pill's top (940).
    expect(position.args).toEqual({ label: MENU_LABEL, value: { x: 1920 - 230 - 8, y: 940 - 500 - 8, unit: 'physical' } });
    expect(shell.calls.filter((c) => c.cmd === 'plugin:window|show')).toHaveLength(1);
    expect(shell.calls.filter((c) => c.cmd === 'plugin:window|set_focus')).toHaveLength(1);

    // A flyout makes the page measure again: placed again, not shown twice.
    shell.emit('context-menu:measured', { width: 420, height: 500 });
    await flush();
    expect(shell.calls.filter((c) => c.cmd === 'plugin:window|set_size').at(-1)!.args!.value).toMatchObject({ width: 420 });
    expect(shell.calls.filter((c) => c.cmd === 'plugin:window|show')).toHaveLength(1);

    // The next right-click closes the menu first.
    await manager.showMenu(click());
    const order = shell.calls.map((c) => c.cmd);
    expect(order.lastIndexOf('plugin:window|close')).toBeLessThan(order.lastIndexOf('plugin:webview|create_webview_window'));
    await manager.closeMenu();
    expect(manager.isMenuOpen()).toBe(false);
    shell.emit('context-menu:measured', { width: 230, height: 500 });
    await flush();
    expect(shell.calls.filter((c) => c.cmd === 'plugin:window|show')).toHaveLength(1);
  });

  it('on a zoomed bar page the click and the pill are converted with the zoom as well as the scale', async () => {
    const shell = fakeShell();
    const zoom = 0.75;
    const manager = createContextMenuManager({
      invoke: shell.invoke,
      listen: shell.listen,
      pillRect: () => ({ left: 28 / zoom, top: 40 / zoom, right: 148 / zoom, bottom: 86 / zoom }),
      pageWidth: () => 176 / zoom,
      automatedRun: () => false,
      log: shell.log,
    });
    await manager.showMenu({ clientX: 100 / zoom, clientY: 60 / zoom, preventDefault: vi.fn(), stopPropagation: vi.fn() });
    shell.emit('context-menu:measured', { width: 100, height: 500 });
    await flush();
    // At the click's screen x (1700 + 100) and 8 px above the pill's screen top (900 + 40).
    expect(shell.calls.find((c) => c.cmd === 'plugin:window|set_position')!.args).toEqual({
      label: MENU_LABEL, value: { x: 1800, y: 940 - 500 - 8, unit: 'physical' },
    });
  });

  it('two measurements close together end with the size and place of the later one', async () => {
    const shell = fakeShell();
    // The shell answers the first resize late, after the second measurement arrived.
    let releaseFirst = () => {};
    const answer = shell.invoke.getMockImplementation()!;
    let resizes = 0;
    shell.invoke.mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === 'plugin:window|set_size' && resizes++ === 0) await new Promise<void>((resolve) => (releaseFirst = resolve));
      return answer(cmd, args);
    });
    const manager = pillMenu(shell, true);
    await manager.showMenu(click());
    shell.emit('context-menu:measured', { width: 224, height: 591 });
    await flush();
    shell.emit('context-menu:measured', { width: 224, height: 630 });
    await flush();
    releaseFirst();
    for (let i = 0; i < 5; i++) await flush();
    const size = shell.calls.filter((c) => c.cmd === 'plugin:window|set_size').at(-1)!.args!.value as { height: number };
    const position = shell.calls.filter((c) => c.cmd === 'plugin:window|set_position').at(-1)!.args!.value as { y: number };
    expect(size.height).toBe(630);
    // The pill's top is at 940: the menu ends 8 px above it.
    expect(position.y + size.height).toBe(940 - 8);
  });

  it('a size report read before a newer one but arriving after it is dropped', async () => {
    const shell = fakeShell();
    const manager = pillMenu(shell, true);
    await manager.showMenu(click());
    // Report 2 (after the page zoom) arrives first, then report 1 (before it).
    shell.emit('context-menu:measured', { width: 224, height: 534, report: 2 });
    await flush();
    shell.emit('context-menu:measured', { width: 280, height: 623, report: 1 });
    await flush();
    const sizes = shell.calls.filter((c) => c.cmd === 'plugin:window|set_size').map((c) => (c.args!.value as { height: number }).height);
    expect(sizes).toEqual([534]);

    // A new menu counts its reports from the start again.
    await manager.showMenu(click());
    shell.emit('context-menu:measured', { width: 224, height: 534, report: 1 });
    await flush();
    expect(shell.calls.filter((c) => c.cmd === 'plugin:window|set_size')).toHaveLength(2);
  });

  it('in an automated run the menu never takes the focus; a failed creation is logged and forgotten', async () => {
    const shell = fakeShell({ createFails: true });
    const manager = createContextMenuManager({
      invoke: shell.invoke, listen: shell.listen, pillRect: () => null, automatedRun: () => true, log: shell.log,
    });
    await manager.showMenu(click());
    const created = shell.calls.find((c) => c.cmd === 'plugin:webview|create_webview_window')!;
    expect(created.args!.options).toMatchObject({ focus: false });
    expect(shell.log.error).toHaveBeenCalledWith('Context menu window failed', expect.anything());
    expect(manager.isMenuOpen()).toBe(false);
    expect(shell.handlers.get('context-menu:measured')?.size ?? 0).toBe(0);
  });

  it('hands the menu page actions to the bar and answers them', async () => {
    const shell = fakeShell();
    const manager = createContextMenuManager({
      invoke: shell.invoke, listen: shell.listen, pillRect: () => null, automatedRun: () => true, log: shell.log,
    });
    manager.init();
    const engineCommand = vi.fn(async (name: string) => {
      if (name === 'open_recordings_folder') throw new Error('no folder');
      // No file manager: the folder's path is shown instead.
      if (name === 'open_logs_folder') throw new IpcError('No program on this desktop opens /x/logs', 'internal', 'folder_shown_instead');
      return null;
    });
    const emit = vi.fn(async () => null);
    const chooseFiles = vi.fn();
    const openSettings = vi.fn();
    const log = { error: vi.fn() };
    let aboutOpen = true;
    manager.setCallbacks(barMenuAnswers({ engineCommand, emit, chooseFiles, openSettings, aboutOpen: async () => aboutOpen, log }));
    for (const action of ['load-file', 'settings', 'open-logs', 'open-recordings', 'about', 'check-updates', 'history']) {
      shell.emit(`context-menu:${action}`, null);
    }
    await flush();
    expect(chooseFiles).toHaveBeenCalledTimes(1);
    expect(openSettings.mock.calls).toEqual([[], ['history']]);
    expect(engineCommand.mock.calls.map((c) => c[0])).toEqual(['open_logs_folder', 'open_recordings_folder', 'open_about_window', 'open_about_window']);
    expect(emit.mock.calls).toEqual([['bv:check_for_updates', null]]);
    expect(log.error.mock.calls.map((c) => c[0])).toEqual(['Open recordings folder failed']);
    // A new About window asks the update server as it opens: no second request.
    aboutOpen = false;
    shell.emit('context-menu:check-updates', null);
    await flush();
    expect(emit.mock.calls).toHaveLength(1);
    manager.destroy();
    shell.emit('context-menu:load-file', null);
    expect(chooseFiles).toHaveBeenCalledTimes(1);
  });
});
