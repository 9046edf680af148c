import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBarTooltipControl, minutesSeconds, NOTICE_MS, type BarSnapshot } from './barTooltipControl';
import type { TooltipContent } from './tooltipContent';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const TEXTS: Record<string, string> = {
  'floating_bar.model_loading_wait': 'Model is loading, please wait…',
  'errors.model_loading_for': 'The model has been loading for {seconds}s, hold on…',
  'floating_bar.preview_hint_draft': 'Draft — AI post-processing will refine the final text',
  'floating_bar.preview_paused': 'Preview paused — the final text is not affected',
  'floating_bar.dictation_too_short': 'Too short — hold the key a moment longer',
  'floating_bar.not_ready_model': 'Model not loaded yet — pick or load a model to dictate',
  'onboarding.mic_device_silent': 'No audio signal detected. Try speaking or check the mic connection.',
};

function harness({
  crashed = false,
  openFails = 0,
  coachMark = false,
  hintText = '',
  heldDestroys = false,
  t = (key: string, params?: Record<string, unknown>) => (TEXTS[key] ?? key).replace('{seconds}', String(params?.seconds)),
}: {
  crashed?: boolean;
  openFails?: number;
  coachMark?: boolean;
  hintText?: string;
  heldDestroys?: boolean;
  t?: (key: string, params?: Record<string, unknown>) => string;
} = {}) {
  // With held destroys each destroy waits until the test answers it.
  const pendingDestroys: (() => void)[] = [];
  const ops: string[] = [];
  let failures = openFails;
  const listeners = new Map<string, (payload: unknown) => void>();
  const engine: string[] = [];
  const downloads: string[] = [];
  const clearLoadError = vi.fn();
  const warn = vi.fn();
  const control = createBarTooltipControl({
    window: {
      open: async (content: TooltipContent) => {
        if (failures > 0) {
          failures--;
          ops.push('open failed');
          throw new Error('no window');
        }
        ops.push(`open ${content.type}`);
      },
      update: async (content: TooltipContent) => void ops.push(`update ${JSON.stringify(content)}`),
      hide: async () => void ops.push('hide'),
      destroy: async () => {
        ops.push('destroy');
        if (heldDestroys) await new Promise<void>((resolve) => pendingDestroys.push(resolve));
      },
      cleanupOrphans: async () => void ops.push('cleanup'),
    },
    listen: (event, handler) => (listeners.set(event, handler), () => listeners.delete(event)),
    invoke: async (cmd) => (cmd === 'crashed_last_run' ? crashed : null),
    engineCommand: async (name) => void engine.push(name),
    downloadModel: async (id) => void downloads.push(id),
    clearLoadError,
    t,
    log: { warn, error: vi.fn() },
  });
  if (hintText) control.update({ hintText });
  control.mount({ coachMark });
  const emit = (event: string, payload?: unknown) => listeners.get(event)?.(payload);
  /** The window operations so far, without the orphan clean-ups, then forgotten. */
  const take = () => ops.splice(0).filter((op) => op !== 'cleanup');
  const tick = (ms: number) => vi.advanceTimersByTimeAsync(ms);
  return { control, emit, take, ops, tick, engine, downloads, clearLoadError, warn, listeners, pendingDestroys };
}

const download = { model_id: 'small', percent: 37.2, speed_mbps: 0.5, eta_seconds: 90 };

describe('bar tooltip: model activity', () => {
  it('a destroy answered after the next tooltip opened leaves that tooltip alone', async () => {
    const h = harness({ heldDestroys: true });
    h.control.update({ downloads: [download] });
    await h.tick(0);
    h.control.update({ downloads: [] });
    await h.tick(600);
    expect(h.take()).toEqual(['open downloading', 'destroy']);

    // The next download opens its tooltip while the old window's destroy is still unanswered.
    h.control.update({ downloads: [{ ...download, model_id: 'base' }] });
    await h.tick(0);
    expect(h.take()).toEqual(['open downloading']);
    h.ops.splice(0);

    h.pendingDestroys.splice(0).forEach((answer) => answer());
    await h.tick(NOTICE_MS.destroyWatchdog);
    expect(h.ops).toEqual([]);
    expect(h.control.current()).toMatchObject({ type: 'downloading', model: 'base' });
  });

  it('opens for a download while idle, sends progress as updates, and goes 600 ms after the download ends', async () => {
    const h = harness();
    h.control.update({ downloads: [download] });
    await h.tick(0);
    expect(h.take()).toEqual(['open downloading']);
    expect(h.control.current()).toEqual({ type: 'downloading', model: 'small', percent: 37, speed: 0.5, eta: 90 });

    h.control.update({ downloads: [{ ...download, percent: 52 }] });
    h.control.update({ downloads: [{ ...download, percent: 52 }] });
    expect(h.take()).toEqual([`update ${JSON.stringify({ type: 'downloading', model: 'small', percent: 52, speed: 0.5, eta: 90 })}`]);

    h.control.update({ downloads: [] });
    await h.tick(599);
    expect(h.take()).toEqual([]);
    await h.tick(1);
    expect(h.take()).toEqual(['destroy']);
    // The watchdog looks for the window again 3000 ms later.
    await h.tick(3000);
    expect(h.ops).toContain('cleanup');
  });

  it('shows model activity only while idle unless asked; a click or hover while idle opens it', async () => {
    const h = harness();
    h.control.update({ barState: 'recording' });
    h.control.update({ modelLoading: true, loadingModel: 'base', loadingSeconds: 3 });
    await h.tick(0);
    expect(h.take()).toEqual([]);
    h.control.update({ barState: 'idle' });
    await h.tick(0);
    expect(h.take()).toEqual(['open loading']);
    expect(h.control.current()).toMatchObject({ busyHint: 'The model has been loading for 3s, hold on…', model: 'base', percent: 0 });
  });

  it('closes a load error after 8000 ms shown and clears it', async () => {
    const h = harness();
    h.control.update({ loadError: { model: 'medium', error: 'Model failed to load.' } });
    await h.tick(0);
    expect(h.take()).toEqual(['open error']);
    await h.tick(7999);
    expect(h.clearLoadError).not.toHaveBeenCalled();
    await h.tick(1);
    expect(h.clearLoadError).toHaveBeenCalledTimes(1);
    expect(h.take()).toEqual(['destroy']);
  });

  it('closes a load error that replaced the content of an open tooltip after 8000 ms', async () => {
    const h = harness();
    h.control.update({ downloads: [download] });
    await h.tick(0);
    expect(h.take()).toEqual(['open downloading']);
    // The download ends and its automatic load fails before the tooltip went.
    h.control.update({ downloads: [], loadError: { model: 'small', error: 'Model failed to load.' } });
    await h.tick(0);
    expect(h.control.current()).toMatchObject({ type: 'error', model: 'small' });
    await h.tick(7999);
    expect(h.clearLoadError).not.toHaveBeenCalled();
    await h.tick(1);
    expect(h.clearLoadError).toHaveBeenCalledTimes(1);
    expect(h.take()).toContain('destroy');
  });
});

describe('bar tooltip: content order', () => {
  it.each<[string, Partial<BarSnapshot>, (h: ReturnType<typeof harness>) => void, TooltipContent['type'], Partial<TooltipContent>]>([
    ['load error before loading', { loadError: { model: 'm', error: 'e' }, modelLoading: true }, () => {}, 'error', { model: 'm' }],
    ['loading before download', { modelLoading: true, downloads: [download] }, () => {}, 'loading', {}],
    ['file progress with percent', { fileProcessing: { percent: 41.6, seconds: 12 } }, () => {}, 'processing', { percent: 42 }],
    ['file progress without percent', { fileProcessing: { percent: null, seconds: 83 } }, () => {}, 'processing', { elapsed: '1:23' }],
    ['file before voice command', { fileProcessing: { percent: 5, seconds: 1 } }, (h) => h.emit('bv:voice_command_executed', { phrase: 'x', success: true }), 'processing', {}],
    ['voice command before silence', {}, (h) => {
      h.control.showSilence('too_short');
      h.emit('bv:voice_command_executed', { command_id: 'open_notes' });
    }, 'voicecmd', { model: 'open_notes', success: false }],
    ['silence as an error', {}, (h) => h.control.showSilence('too_short'), 'error', { model: '', error: 'Too short — hold the key a moment longer' }],
    ['notification after the live preview', { barState: 'recording' }, (h) => {
      h.control.showNotification('Could not insert text — copied to clipboard', 'error', 5000);
      h.emit('bv:live_preview', { active: true, committed: 'Hello', pending: 'wor' });
    }, 'partial', { text: 'Hello', pending: 'wor', silent: false, caption: '' }],
    ['notification alone', {}, (h) => h.control.showNotification('Could not insert text — copied to clipboard', 'error', 5000), 'error', { error: 'Could not insert text — copied to clipboard' }],
  ])('%s', async (_what, snapshot, act, type, fields) => {
    const h = harness();
    h.control.update(snapshot);
    act(h);
    await h.tick(0);
    expect(h.control.current()).toMatchObject({ type, ...fields });
  });

  it.each([
    ['too_short', 'Too short — hold the key a moment longer'],
    ['no_model', 'Model not loaded yet — pick or load a model to dictate'],
    ['silence', 'No audio signal detected. Try speaking or check the mic connection.'],
    [undefined, 'No audio signal detected. Try speaking or check the mic connection.'],
  ])('silence reason %s', async (reason, message) => {
    const h = harness();
    h.control.showSilence(reason);
    await h.tick(0);
    expect(h.control.current()).toEqual({ type: 'error', model: '', error: message });
    await h.tick(5000);
    expect(h.take()).toEqual(['open error', 'destroy']);
  });
});

describe('bar tooltip: opening and closing', () => {
  it('opens automatically at most once per 5000 ms; destroying resets the limit', async () => {
    const h = harness({ openFails: 1 });
    h.emit('bv:voice_command_executed', { phrase: 'open notes', success: true });
    await h.tick(0);
    expect(h.take()).toEqual(['open failed']);
    // A failed opening keeps the limit: nothing before 5000 ms.
    await h.tick(1000);
    h.emit('bv:voice_command_executed', { phrase: 'open notes', success: true });
    await h.tick(0);
    expect(h.take()).toEqual([]);
    await h.tick(4000);
    h.emit('bv:voice_command_executed', { phrase: 'open mail', success: true });
    await h.tick(0);
    expect(h.take()).toEqual(['open voicecmd']);
    // Gone 1500 ms after the last command; destroying resets the limit, so the next opens at once.
    await h.tick(1500);
    expect(h.take()).toEqual(['destroy']);
    h.emit('bv:voice_command_executed', { phrase: 'close tab', success: false });
    await h.tick(0);
    expect(h.take()).toEqual(['open voicecmd']);
  });

  it('a second voice command 1 s after the first lasts 1500 ms from its own arrival', async () => {
    const h = harness();
    h.emit('bv:voice_command_executed', { phrase: 'one', success: true });
    await h.tick(1000);
    h.emit('bv:voice_command_executed', { phrase: 'two', success: true });
    await h.tick(0);
    expect(h.take()).toEqual(['open voicecmd', `update ${JSON.stringify({ type: 'voicecmd', model: 'two', success: true })}`]);
    await h.tick(1499);
    expect(h.control.isOpen()).toBe(true);
    await h.tick(1);
    expect(h.control.isOpen()).toBe(false);
  });

  it('the main window switching modes closes the tooltip and keeps it closed; orphans are cleared before opening', async () => {
    const h = harness();
    h.ops.length = 0;
    h.control.showSilence('x');
    await h.tick(0);
    expect(h.ops.slice(0, 2)).toEqual(['cleanup', 'open error']);
    h.take();
    h.control.update({ modeSwitching: true });
    await h.tick(0);
    expect(h.take()).toEqual(['destroy']);
    h.emit('bv:voice_command_executed', { phrase: 'x' });
    await h.tick(0);
    expect(h.take()).toEqual([]);
  });

  it('dragging closes the tooltip; the drag end reopens what is wanted when idle', async () => {
    const h = harness();
    h.control.update({ downloads: [download] });
    await h.tick(0);
    h.control.setDragging(true);
    await h.tick(0);
    expect(h.take()).toEqual(['open downloading', 'destroy']);
    h.control.update({ downloads: [{ ...download, percent: 40 }] });
    await h.tick(0);
    expect(h.take()).toEqual([]);
    h.control.setDragging(false);
    await h.tick(0);
    expect(h.take()).toEqual(['open downloading']);
  });
});

describe('bar tooltip: live preview', () => {
  it('shows while recording, is held through processing and dropped 800 ms after idle', async () => {
    const h = harness();
    h.control.update({ barState: 'recording', llmAutoPostprocess: true });
    h.emit('bv:live_preview', { active: true, committed: 'Hello', pending: 'wor' });
    await h.tick(0);
    expect(h.take()).toEqual(['open partial']);
    expect(h.control.current()).toEqual({
      type: 'partial', text: 'Hello', pending: 'wor', silent: false, caption: 'Draft — AI post-processing will refine the final text',
    });
    h.control.update({ barState: 'processing' });
    h.emit('bv:live_preview', { active: false, reason: 'ended' });
    await h.tick(5000);
    expect(h.control.isOpen()).toBe(true);
    h.control.update({ barState: 'idle' });
    await h.tick(799);
    expect(h.control.isOpen()).toBe(true);
    await h.tick(1);
    expect(h.control.isOpen()).toBe(false);
  });

  it('a pause while recording shows the paused caption for 2500 ms, then the preview goes', async () => {
    const h = harness();
    h.control.update({ barState: 'recording' });
    h.emit('bv:live_preview', { active: true, committed: 'Hi' });
    await h.tick(0);
    h.emit('bv:live_preview', { active: false, reason: 'gpu_busy' });
    await h.tick(0);
    expect(h.control.current()).toMatchObject({ caption: 'Preview paused — the final text is not affected' });
    await h.tick(2500);
    expect(h.control.isOpen()).toBe(false);
  });

  it('an empty preview is dropped when recording ends; a new recording ends the hold', async () => {
    const h = harness();
    h.control.update({ barState: 'recording' });
    h.emit('bv:live_preview', { active: true, committed: '', pending: '', silent: true });
    await h.tick(0);
    expect(h.control.current()).toMatchObject({ type: 'partial', silent: true });
    h.control.update({ barState: 'processing' });
    await h.tick(0);
    expect(h.control.isOpen()).toBe(false);
  });
});

describe('bar tooltip: redirected notifications', () => {
  it('show their action as a button; its click runs the action and closes the notice', async () => {
    const h = harness();
    const onClick = vi.fn();
    h.control.showNotification('Model failed to load', 'error', 10_000, { label: 'Model settings', onClick });
    await h.tick(0);
    expect(h.take()).toEqual(['open error']);
    expect(h.control.current()).toEqual({ type: 'error', model: '', error: 'Model failed to load', action: 'Model settings', notice: 'error' });
    h.emit('tooltip:action');
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(h.control.current()).toBeNull();
    // A later click (the window was already going) runs nothing twice.
    h.emit('tooltip:action');
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['an error', 'error', 'Could not insert text — copied to clipboard'],
    ['a warning', 'warning', 'Nothing is saved this time, not even your settings: the folder /data cannot be written.'],
  ] as const)('%s without an action carries its severity and no button', async (_what, severity, message) => {
    const h = harness();
    h.control.showNotification(message, severity, 5000);
    await h.tick(0);
    expect(h.control.current()).toEqual({ type: 'error', model: '', error: message, notice: severity });
  });
});

describe('bar tooltip: notifications in turn', () => {
  it('one raised while another shows waits for its turn and then shows for its own lifetime', async () => {
    const h = harness();
    h.control.showNotification('The folder cannot be written', 'warning', 15_000);
    h.control.showNotification('No hotkey assigned', 'warning', 5000);
    h.control.showNotification('The folder cannot be written', 'warning', 15_000);
    await h.tick(14_999);
    expect(h.control.current()).toMatchObject({ error: 'The folder cannot be written' });
    await h.tick(1);
    expect(h.control.current()).toMatchObject({ error: 'No hotkey assigned' });
    await h.tick(5000);
    expect(h.control.current()).toBeNull();
  });

  it("an action's click ends its notice and brings the next one", async () => {
    const h = harness();
    const onClick = vi.fn();
    h.control.showNotification('Model failed to load', 'error', 10_000, { label: 'Model settings', onClick });
    h.control.showNotification('Could not insert text', 'error', 5000);
    await h.tick(0);
    h.emit('tooltip:action');
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(h.control.current()).toMatchObject({ error: 'Could not insert text' });
    await h.tick(5000);
    expect(h.control.current()).toBeNull();
  });
});

describe('bar tooltip: hint, crash notice and CPU offer', () => {
  it('the first-use hint shows 700 ms after mount and fades 200 ms after the pointer leaves', async () => {
    const h = harness({ coachMark: true, hintText: 'Press Ctrl + Alt + V to dictate' });
    await h.tick(699);
    expect(h.take()).toEqual([]);
    await h.tick(1);
    expect(h.take()).toEqual(['open coach']);
    expect(h.control.current()).toEqual({ type: 'coach', text: 'Press Ctrl + Alt + V to dictate' });
    h.control.pointerLeft();
    expect(h.take()).toEqual(['hide']);
    await h.tick(200);
    expect(h.take()).toEqual(['destroy']);
  });

  it('the hint is skipped for good when the bar is busy at that moment or cannot dictate (no model installed)', async () => {
    for (const blocked of [{ barState: 'recording' as const }, { canDictate: false }]) {
      const h = harness({ coachMark: true });
      h.control.update(blocked);
      await h.tick(700);
      h.control.update({ barState: 'idle', canDictate: true });
      await h.tick(10_000);
      expect(h.take(), JSON.stringify(blocked)).toEqual([]);
    }
  });

  it('the crash notice shows 1200 ms after mount, waits for model activity, and Show log opens the logs folder', async () => {
    const h = harness({ crashed: true });
    h.control.update({ modelBusy: true, barState: 'recording' });
    await h.tick(1200);
    h.control.update({ modelBusy: false, barState: 'idle' });
    await h.tick(600);
    expect(h.take()).toEqual([]);
    await h.tick(900);
    // Recording dismissed it for good.
    expect(h.take()).toEqual([]);

    const g = harness({ crashed: true });
    await g.tick(1199);
    expect(g.take()).toEqual([]);
    await g.tick(1);
    expect(g.take()).toEqual(['open crash']);
    g.emit('crash:showlog');
    await g.tick(0);
    expect(g.engine).toEqual(['open_logs_folder']);
    expect(g.take()).toEqual(['destroy']);
  });

  it('the crash notice closes by itself after 14000 ms', async () => {
    const h = harness({ crashed: true });
    await h.tick(1200 + 13_999);
    expect(h.control.isOpen()).toBe(true);
    await h.tick(1);
    expect(h.control.isOpen()).toBe(false);
  });

  it('the CPU offer is taken once, retries while blocked, and Download starts the download', async () => {
    const h = harness();
    h.control.update({ barState: 'recording' });
    expect(h.control.offerCpuDowngrade('base')).toBe(true);
    expect(h.control.offerCpuDowngrade('tiny')).toBe(false);
    await h.tick(1500);
    expect(h.take()).toEqual([]);
    h.control.update({ barState: 'idle' });
    await h.tick(1500);
    expect(h.take()).toEqual(['open cpudowngrade']);
    expect(h.control.current()).toEqual({ type: 'cpudowngrade', target: 'base' });
    h.emit('cpudg:download');
    await h.tick(0);
    expect(h.downloads).toEqual(['base']);
    expect(h.take()).toEqual(['destroy']);
  });
});

describe('bar tooltip: language switch', () => {
  const RU: Record<string, string> = {
    'floating_bar.dictation_too_short': 'Слишком коротко — удерживайте клавишу чуть дольше',
    'floating_bar.model_loading_wait': 'Модель загружается, подождите…',
  };

  it.each([
    ['a silence notice', (h: ReturnType<typeof harness>) => h.control.showSilence('too_short'), { type: 'error', model: '', error: RU['floating_bar.dictation_too_short'] }],
    ['the model-loading notice', (h: ReturnType<typeof harness>) => h.control.update({ modelLoading: true, loadingModel: 'small' }), { type: 'loading', busyHint: RU['floating_bar.model_loading_wait'] }],
  ])('%s shown when the language changes is sent again in the new language', async (_name, raise, worded) => {
    const words = { language: 'en' };
    const h = harness({ t: (key) => (words.language === 'ru' ? RU[key] : TEXTS[key]) ?? key });
    raise(h);
    await h.tick(0);
    expect(h.take()).toEqual([`open ${worded.type}`]);

    words.language = 'ru';
    h.control.languageChanged();
    await h.tick(0);
    expect(h.control.current()).toMatchObject(worded);
    expect(h.take()).toHaveLength(1);
  });
});

describe('minutesSeconds', () => {
  it.each([[7, '0:07'], [83, '1:23'], [0, '0:00'], [600.9, '10:00']])('%d → %s', (s, text) => {
    expect(minutesSeconds(s)).toBe(text);
  });
});
