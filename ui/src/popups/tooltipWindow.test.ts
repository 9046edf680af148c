import { describe, expect, it, vi } from 'vitest';
import { createTooltipWindow } from './tooltipWindow';
import type { TooltipContent } from './tooltipContent';
import { applyTooltipUpdate, readTooltipQuery, tooltipQuery } from './tooltipContent';

const EN: Record<string, string> = {
  'tooltip.loading': 'Activating',
  'tooltip.downloading': 'Downloading',
  'floating_bar.preview_no_signal': 'No signal from the microphone',
};

/** A bar window at (872, 934) logical on a 1920 x 1080 monitor, at `scale`. */
function shell({ scale = 1, windows = [] as string[], survives = false, ignoreFails = false, top = 934, zoom = 0 } = {}) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  let open = [...windows];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    switch (cmd) {
      case 'plugin:window|outer_position':
        return { x: 872 * scale, y: top * scale };
      case 'plugin:window|outer_size':
        return { width: 176 * scale, height: 106 * scale };
      case 'plugin:window|scale_factor':
        return scale;
      case 'plugin:window|current_monitor':
        return { name: 'm', position: { x: 0, y: 0 }, size: { width: 1920 * scale, height: 1080 * scale }, scale_factor: scale };
      case 'plugin:window|get_all_windows':
        return open;
      case 'plugin:window|destroy':
        if (!survives) open = open.filter((l) => l !== args?.label);
        return null;
      case 'plugin:window|set_ignore_cursor_events':
        if (ignoreFails) throw new Error('not supported');
        return null;
      default:
        return null;
    }
  });
  const log = { info: vi.fn(), warn: vi.fn() };
  const tooltip = createTooltipWindow({
    invoke,
    emit: async () => null,
    // A zoomed page measures the same pill in larger CSS pixels.
    pillRect: () => (zoom > 0 ? { left: 28 / zoom, top: 40 / zoom, width: 120 / zoom, height: 46 / zoom } : { left: 28, top: 40, width: 120, height: 46 }),
    pageWidth: zoom > 0 ? () => 176 / zoom : undefined,
    settings: () => ({ live_preview_size: 'normal', recording_timer_position: 'above_bar', window_opacity: 90 }),
    look: () => ({ accent: '#3b82f6', accentText: '#93c5fd', theme: 'light' }),
    t: (key) => EN[key] ?? key,
    wait: async () => {},
    log,
  });
  return { calls, tooltip, log };
}

const created = (calls: { cmd: string; args?: Record<string, unknown> }[]) =>
  calls.find((c) => c.cmd === 'plugin:webview|create_webview_window')?.args?.options as Record<string, unknown>;

describe('tooltip window', () => {
  // The last column: the live preview, which clicks through and shows when
  // created; every other tooltip is hidden until its page has fitted it.
  it.each<[string, TooltipContent, number, number, { x: number; y: number; width: number; height: number }, boolean]>([
    ['download centred 6 px above the pill', { type: 'downloading', model: 'small', percent: 37, speed: 0.5, eta: 90 }, 1, 934,
      { x: 840, y: 974 - 140 - 6, width: 240, height: 140 }, false],
    ['live preview 32 px above, clicks through', { type: 'partial', text: 'Hello', pending: 'wor' }, 1, 934,
      { x: 800, y: 974 - 120 - 32, width: 320, height: 120 }, true],
    ['at 1.5 the same logical place', { type: 'downloading', model: 'small', percent: 37, speed: 0.5, eta: 90 }, 1.5, 934,
      { x: 840, y: 974 - 140 - 6, width: 240, height: 140 }, false],
    ['bar at the top: below the pill', { type: 'downloading', model: 'small' }, 1, 0,
      { x: 840, y: 86 + 6, width: 240, height: 140 }, false],
  ])('%s', async (_what, content, scale, top, rect, clickThrough) => {
    const s = shell({ scale, top });
    await s.tooltip.open(content);
    const options = created(s.calls);
    expect(options).toMatchObject({ label: 'tooltip', ...rect, focus: false, visible: clickThrough, transparent: true, alwaysOnTop: true, skipTaskbar: true, decorations: false, resizable: false });
    const query = new URLSearchParams(String(options.url).replace(/^index\.html\?/, ''));
    expect(query.get('mode')).toBe('tooltip');
    expect(query.get('theme')).toBe('light');
    expect(query.get('opacity')).toBe(content.type === 'partial' ? '100' : '90');
    expect(s.calls.some((c) => c.cmd === 'plugin:window|set_ignore_cursor_events')).toBe(clickThrough);
    expect(s.calls.at(-1)).toEqual({ cmd: 'configure_window_transparency', args: { label: 'tooltip' } });
  });

  it.each([
    ['zoom 0.75', 1],
    ['zoom 0.75 at scale 1.5', 1.5],
  ])('a zoomed bar page (%s) still centres the tooltip over the pill', async (_what, scale) => {
    const s = shell({ scale, zoom: 0.75 });
    await s.tooltip.open({ type: 'downloading', model: 'small', percent: 37, speed: 0.5, eta: 90 });
    expect(created(s.calls)).toMatchObject({ x: 840, y: 974 - 140 - 6, width: 240, height: 140 });
  });

  it('sends the download fields and the bar\'s labels in the URL', async () => {
    const s = shell();
    await s.tooltip.open({ type: 'downloading', model: 'small', percent: 37.4, speed: 0.5, eta: 89.6 });
    const query = new URLSearchParams(String(created(s.calls).url).split('?')[1]);
    expect(Object.fromEntries(['type', 'model', 'percent', 'speed', 'eta', 'label_downloading', 'label_loading'].map((k) => [k, query.get(k)]))).toEqual({
      type: 'downloading', model: 'small', percent: '37', speed: '0.5', eta: '90', label_downloading: 'Downloading', label_loading: 'Activating',
    });
  });

  it('a failed click-through is logged and the tooltip still opens', async () => {
    const s = shell({ ignoreFails: true });
    await s.tooltip.open({ type: 'partial' });
    expect(s.log.warn).toHaveBeenCalledWith('[Tooltip] setIgnoreCursorEvents failed: not supported');
    expect(s.calls.at(-1)?.cmd).toBe('configure_window_transparency');
  });

  it('destroys leftover tooltip windows, up to ten attempts, and says when one survives', async () => {
    const gone = shell({ windows: ['main', 'tooltip'] });
    await gone.tooltip.cleanupOrphans();
    expect(gone.log.warn.mock.calls.map((c) => c[0])).toEqual(['[Tooltip] destroying orphaned tooltip window (attempt 1)']);

    const stuck = shell({ windows: ['main', 'tooltip'], survives: true });
    await stuck.tooltip.cleanupOrphans();
    const lines = stuck.log.warn.mock.calls.map((c) => c[0]);
    expect(lines).toHaveLength(11);
    expect(lines[9]).toBe('[Tooltip] destroying orphaned tooltip window (attempt 10)');
    expect(lines[10]).toBe('[Tooltip] orphaned tooltip window survived 10 destroy attempts');

    const none = shell({ windows: ['main'] });
    await none.tooltip.cleanupOrphans();
    expect(none.calls.filter((c) => c.cmd === 'plugin:window|destroy')).toEqual([]);
  });
});

describe('tooltip page query', () => {
  const look = { windowOpacity: 100, accent: '', accentText: '', theme: 'dark' };
  it("carries an error's action label to the page, and an update without one drops it", () => {
    const query = tooltipQuery({ type: 'error', model: '', error: 'Model failed to load', action: 'Model settings' }, (k) => k, look);
    const page = readTooltipQuery(`?${query}`);
    expect([page.type, page.error, page.action]).toEqual(['error', 'Model failed to load', 'Model settings']);
    const next = applyTooltipUpdate(page, { type: 'error', model: '', error: 'Could not insert text' });
    expect([next.error, next.action]).toEqual(['Could not insert text', '']);
  });

  it("carries a notification's severity and the warning heading, and a model error sent after it has none", () => {
    const t = (key: string) => (key === 'tooltip.warning' ? 'Warning' : key);
    const query = tooltipQuery({ type: 'error', model: '', error: 'Nothing is saved this time', notice: 'warning' }, t, look);
    const page = readTooltipQuery(`?${query}`);
    expect([page.notice, page.labels.warning]).toEqual(['warning', 'Warning']);
    expect(applyTooltipUpdate(page, { type: 'error', model: '', error: 'Nothing is saved', notice: 'warning' }).notice).toBe('warning');
    expect(applyTooltipUpdate(page, { type: 'error', model: 'base', error: 'Model failed to load' }).notice).toBe('');
    expect(readTooltipQuery('?type=error&notice=loud').notice).toBe('');
  });
});
