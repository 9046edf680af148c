import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createSplash, detailsText, SAFETY_TIMEOUT_MS } from './splash.svelte';

/**
 * The splash against a fake back end that, like the real one, answers
 * `splash:ready` with its progress and, once it is done, `bv:fully_ready`;
 * like the bridge, its events reach the page only while the page's event
 * stream is open (streamOpen: false starts with the stream not yet in place).
 */
function setup(options: { exitFails?: boolean; streamOpen?: boolean } = {}) {
  const handlers = new Map<string, (payload: unknown) => void>();
  const calls: string[] = [];
  const completed = vi.fn();
  const backEnd = { progress: 0, streamOpen: options.streamOpen ?? true };
  const connectionHandlers = new Set<() => void>();
  const deliver = (event: string, payload?: unknown) => {
    if (backEnd.streamOpen) handlers.get(event)?.(payload);
  };
  const setStream = (open: boolean) => {
    backEnd.streamOpen = open;
    if (open) for (const handler of [...connectionHandlers]) handler();
  };
  const splash = createSplash({
    listen: (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
    emitReady: async () => {
      calls.push('splash:ready');
      if (backEnd.progress === 0) return;
      deliver('splash:progress', backEnd.progress);
      if (backEnd.progress > 99) deliver('bv:fully_ready', { warmup_performed: true, engine: 'whisper-cpp' });
    },
    onEventsConnected: (handler) => {
      connectionHandlers.add(handler);
      if (backEnd.streamOpen) handler();
      return () => connectionHandlers.delete(handler);
    },
    openLogsFolder: async () => void calls.push('open_logs_folder'),
    exitApp: async () => {
      calls.push('exit_app');
      if (options.exitFails) throw new Error('no shell');
    },
    exitProcess: async () => void calls.push('process exit'),
    t: (key, params) => (params ? `${key}:${JSON.stringify(params)}` : key),
    log: { info: () => {}, warn: () => {} },
    onComplete: completed,
  });
  const emit = (event: string, payload?: unknown) => handlers.get(event)?.(payload);
  return { splash, emit, deliver, setStream, backEnd, calls, completed, handlers, connectionHandlers };
}

describe('splash', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('starts at "Starting...", asks the back end for its state and follows status keys', async () => {
    const { splash, emit, calls } = setup();
    splash.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(splash.state.status).toBe('Starting...');
    expect(calls).toEqual(['splash:ready']);
    emit('splash:status', { key: 'splash.loading_model', model: 'tiny' });
    expect(splash.state.status).toBe('splash.loading_model:{"model":"tiny"}');
    emit('splash:status', { key: 'splash.finishing' });
    expect(splash.state.status).toBe('splash.finishing');
    splash.stop();
  });

  it('catches up with a step and then creeps to 45 above it, no further', async () => {
    const { splash, emit } = setup();
    splash.start();
    emit('splash:progress', 10);
    await vi.advanceTimersByTimeAsync(2000);
    expect(splash.state.shown).toBeGreaterThan(10);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(splash.state.shown).toBeGreaterThanOrEqual(54);
    expect(splash.state.shown).toBeLessThanOrEqual(55);
    const settled = splash.state.shown;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(splash.state.shown).toBe(settled);
    splash.stop();
  });

  it('never passes 95 before the back end reports 100, which shows 100 at once', async () => {
    const { splash, emit } = setup();
    splash.start();
    emit('splash:progress', 80);
    await vi.advanceTimersByTimeAsync(200_000);
    expect(splash.state.shown).toBeLessThanOrEqual(95);
    expect(splash.state.shown).toBeGreaterThan(90);
    emit('splash:progress', 250);
    expect(splash.state.shown).toBe(100);
    splash.stop();
  });

  it('marks a stall 2000 ms after the bar stopped moving, and clears it when it moves again', async () => {
    const { splash, emit } = setup();
    splash.start();
    emit('splash:progress', 10);
    await vi.advanceTimersByTimeAsync(130_000);
    expect(splash.state.stalled).toBe(true);
    emit('splash:progress', 20);
    await vi.advanceTimersByTimeAsync(400);
    expect(splash.state.stalled).toBe(false);
    emit('splash:progress', 100);
    await vi.advanceTimersByTimeAsync(3000);
    expect(splash.state.stalled).toBe(false);
    splash.stop();
  });

  it('hands over no sooner than 1000 ms after it started, then 50 ms later', async () => {
    const { splash, emit, completed } = setup();
    splash.start();
    await vi.advanceTimersByTimeAsync(200);
    emit('splash:progress', 100);
    emit('bv:fully_ready');
    expect(splash.state.leaving).toBe(true);
    await vi.advanceTimersByTimeAsync(799);
    expect(splash.state.loading).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(splash.state.loading).toBe(false);
    expect(completed).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(50);
    expect(completed).toHaveBeenCalledTimes(1);
  });

  it('asks a back end that is done already only once its events reach the page, then hands over', async () => {
    const { splash, calls, completed, setStream, backEnd } = setup({ streamOpen: false });
    backEnd.progress = 100;
    splash.start();
    await vi.advanceTimersByTimeAsync(500);
    // Asked now, its answer would pass while the stream is not in place and be lost.
    expect(calls).toEqual([]);
    setStream(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(['splash:ready']);
    expect(splash.state.complete).toBe(true);
    await vi.advanceTimersByTimeAsync(600);
    expect(completed).toHaveBeenCalledTimes(1);
  });

  it('asks again after the event stream drops and comes back, and not once it is complete', async () => {
    const { splash, calls, completed, setStream, deliver, backEnd } = setup();
    backEnd.progress = 90;
    splash.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(splash.state.target).toBe(90);
    // The back end finishes while the stream is down: its fully-ready is lost.
    setStream(false);
    backEnd.progress = 100;
    deliver('bv:fully_ready', { warmup_performed: true, engine: 'whisper-cpp' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(splash.state.complete).toBe(false);
    setStream(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(['splash:ready', 'splash:ready']);
    expect(splash.state.complete).toBe(true);
    setStream(false);
    setStream(true);
    await vi.advanceTimersByTimeAsync(100);
    expect(calls).toHaveLength(2);
    expect(completed).toHaveBeenCalledTimes(1);
  });

  it('shows a start-up error with its details as two-space JSON; none without details', () => {
    const { splash, emit } = setup();
    splash.start();
    emit('bv:error', { message: 'Model file missing', details: { path: '/x', code: 2 } });
    expect(splash.state.error).toEqual({ message: 'Model file missing', details: '{\n  "path": "/x",\n  "code": 2\n}' });
    emit('bv:error', { message: 'again' });
    expect(splash.state.error).toEqual({ message: 'again', details: null });
    splash.stop();
    expect(detailsText(undefined)).toBeNull();
  });

  it('Retry asks the back end again and re-arms the safety timer, so a silent back end cannot stall it for ever', async () => {
    const { splash, emit, calls, completed } = setup();
    splash.start();
    emit('bv:error', { message: 'boom' });
    await vi.advanceTimersByTimeAsync(200_000);
    splash.retry();
    await vi.advanceTimersByTimeAsync(0);
    expect(splash.state.error).toBeNull();
    expect(splash.state.status).toBe('Starting...');
    expect(calls.filter((c) => c === 'splash:ready')).toHaveLength(2);
    // The first timer would have fired 100 s after the retry; the new one waits its full time.
    await vi.advanceTimersByTimeAsync(SAFETY_TIMEOUT_MS - 1);
    expect(splash.state.complete).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(splash.state.complete).toBe(true);
    expect(splash.state.status).toBe('splash.still_working');
    await vi.advanceTimersByTimeAsync(1100);
    expect(completed).toHaveBeenCalledTimes(1);
  });

  it('a later fully-ready still completes a splash that showed an error', async () => {
    const { splash, emit, completed } = setup();
    splash.start();
    emit('bv:error', { message: 'boom' });
    emit('bv:fully_ready');
    await vi.advanceTimersByTimeAsync(1100);
    expect(completed).toHaveBeenCalled();
  });

  it.each([
    [false, ['exit_app']],
    [true, ['exit_app', 'process exit']],
  ])('Exit (exit_app failing: %s) ends the process and removes the listeners', async (exitFails, expected) => {
    const { splash, calls, handlers, connectionHandlers } = setup({ exitFails });
    splash.start();
    await vi.advanceTimersByTimeAsync(0);
    calls.length = 0;
    await splash.exit();
    expect(calls).toEqual(expected);
    expect(handlers.size).toBe(0);
    expect(connectionHandlers.size).toBe(0);
  });
});
