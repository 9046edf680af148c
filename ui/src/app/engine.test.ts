import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { IpcError, type Ipc } from '../lib/ipc';
import { createEngineClient } from './engine';
import { backendLine, diagLog, logger, serializeError, setLogSinks, type LogSinks } from './logger';

// A page's IPC whose calls stay pending until the test settles them.
function pendingIpc() {
  const calls: { cmd: string; args: unknown; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const ipc: Ipc = {
    kind: 'bridge',
    invoke: <T>(cmd: string, args: Record<string, unknown> = {}) =>
      new Promise<T>((resolve, reject) => calls.push({ cmd, args, resolve: resolve as (v: unknown) => void, reject })),
    listen: <T>(event: string, cb: (payload: T) => void) => {
      const set = listeners.get(event) ?? new Set();
      set.add(cb as (payload: unknown) => void);
      listeners.set(event, set);
      return () => void set.delete(cb as (payload: unknown) => void);
    },
    listenAll: () => () => {},
    onEventsConnected: () => () => {},
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((cb) => cb(payload));
  return { ipc, calls, emit, listeners };
}

function recordingSinks() {
  const lines: { level: number; message: string }[] = [];
  const reports: { area: string; message: string }[] = [];
  const sinks: LogSinks = {
    console: { debug: vi.fn(), info: vi.fn(), warn: vi.fn(), error: vi.fn() },
    backend: async (level, message) => void lines.push({ level, message }),
    report: async (area, error) => void reports.push({ area, message: error.message }),
  };
  return { sinks, lines, reports };
}

let out: ReturnType<typeof recordingSinks>;
beforeEach(() => {
  out = recordingSinks();
  setLogSinks(out.sinks);
});
afterEach(() => {
  setLogSinks(null);
  vi.useRealTimers();
});

describe('engineCommand', () => {
  const timeouts: { name: string; options?: { timeout?: number; longRunning?: boolean }; ms: number }[] = [
    { name: 'get_settings', ms: 30000 },
    { name: 'stop_recording', ms: 300000 },
    { name: 'get_settings', options: { longRunning: true }, ms: 300000 },
    { name: 'test_microphone', options: { timeout: 15000 }, ms: 15000 },
  ];
  for (const { name, options, ms } of timeouts) {
    it(`${name} ${JSON.stringify(options ?? {})} times out after ${ms} ms and ignores a late answer`, async () => {
      vi.useFakeTimers();
      const { ipc, calls } = pendingIpc();
      const { engineCommand } = createEngineClient(() => ipc);
      const result = engineCommand(name, { a: 1 }, options).catch((e: Error) => e);
      expect(calls).toEqual([expect.objectContaining({ cmd: 'engine_command', args: { command: name, params: { a: 1 } } })]);
      await vi.advanceTimersByTimeAsync(ms - 1);
      expect(out.lines).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      const text = `Command '${name}' timed out after ${ms}ms`;
      expect(((await result) as Error).message).toBe(text);
      calls[0].resolve('late');
      await vi.advanceTimersByTimeAsync(1000);
      expect(out.lines).toEqual([{ level: 5, message: `[FRONTEND] [Engine] Command '${name}' failed: ${text}` }]);
    });
  }

  it('answers the result, rethrows a failure as it came and logs it once', async () => {
    const { ipc, calls } = pendingIpc();
    const { engineCommand } = createEngineClient(() => ipc);
    const ok = engineCommand('status');
    const bad = engineCommand('load_model', { model: 'x' }).catch((e: unknown) => e);
    calls[0].resolve({ ready: true });
    const failure = new Error('Model not found');
    calls[1].reject(failure);
    await expect(ok).resolves.toEqual({ ready: true });
    expect(await bad).toBe(failure);
    expect(out.lines.map((l) => l.message)).toEqual(["[FRONTEND] [Engine] Command 'load_model' failed: Model not found"]);
    expect(out.lines[0].level).toBe(5);
  });

  it('logs a folder whose path was shown instead of opened as information, not as an error', async () => {
    const { ipc, calls } = pendingIpc();
    const { engineCommand } = createEngineClient(() => ipc);
    const opened = engineCommand('open_logs_folder').catch((e: unknown) => e);
    calls[0].reject(new IpcError('No program on this desktop opens /x/logs', 'internal', 'folder_shown_instead'));
    await opened;
    expect(out.lines).toEqual([
      { level: 3, message: "[FRONTEND] [Engine] Command 'open_logs_folder' failed: No program on this desktop opens /x/logs" },
    ]);
  });
});

describe('onBackendEvent', () => {
  it('adds the bv: prefix and unsubscribes once', () => {
    const { ipc, emit, listeners } = pendingIpc();
    const { onBackendEvent } = createEngineClient(() => ipc);
    const heard: unknown[] = [];
    const stop = onBackendEvent('audio_level', (p) => heard.push(p));
    const other = onBackendEvent('bv:audio_level', (p) => heard.push(['other', p]));
    emit('bv:audio_level', 0.5);
    emit('audio_level', 0.9);
    stop();
    stop();
    emit('bv:audio_level', 0.7);
    expect(heard).toEqual([0.5, ['other', 0.5], ['other', 0.7]]);
    other();
    expect(listeners.get('bv:audio_level')?.size).toBe(0);
  });
});

describe('logger', () => {
  it('writes console lines and back-end lines with the level numbers', async () => {
    logger.trace('t');
    logger.info('Started', { component: 'App', n: 1 });
    logger.warn('Careful');
    logger.error('Broke', new TypeError('bad'));
    diagLog('WINDOW', 'moved', { x: 1 });
    await Promise.resolve();
    expect(out.lines.map((l) => l.level)).toEqual([1, 3, 4, 5, 2]);
    expect(out.lines[0].message).toBe('[FRONTEND] t');
    expect(out.lines[1].message).toBe('[FRONTEND] Started | {"component":"App","n":1}');
    expect(JSON.parse(out.lines[3].message.split(' | ')[1]).error).toMatchObject({ message: 'bad', name: 'TypeError' });
    expect(out.lines[4].message).toBe('[FRONTEND] [WINDOW] moved | {"component":"DiagLog","category":"WINDOW","x":1}');
    expect(out.sinks.console.info).toHaveBeenCalledWith('[INFO] [App] Started', { component: 'App', n: 1 });
    expect(out.sinks.console.debug).toHaveBeenCalledWith('[TRACE] t');
    expect(out.sinks.console.warn).toHaveBeenCalledWith('[WARN] Careful');
  });

  it('never throws, whatever the context or the back end does', async () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    setLogSinks({ ...out.sinks, backend: () => Promise.reject(new Error('ACL')) });
    expect(() => logger.info('x', cyclic)).not.toThrow();
    await new Promise((r) => setTimeout(r, 0));
    expect(out.sinks.console.warn).toHaveBeenCalledWith('Failed to write to the back-end log: ACL');
    expect(backendLine('x', cyclic)).toBe('[FRONTEND] x | "[unserialisable context]"');
  });

  it('masks API keys anywhere in a context before it leaves the page', async () => {
    const context = {
      component: 'Settings',
      openai_api_key: 'sk-live-1234567890abcd',
      settings: { llm_api_key_openrouter: 'or-secret-wxyz', yandex_api_key: 'abc', llm_api_key: '', theme: 'dark' },
      changes: [{ remote_server_api_key: 'token-9876' }],
      llm_api_key_google: 42,
    };
    logger.warn('Saving', context);
    await Promise.resolve();
    const sent = out.lines[0].message;
    expect(sent).not.toMatch(/sk-live|or-secret|token-|"abc"/);
    expect(JSON.parse(sent.split(' | ')[1])).toEqual({
      component: 'Settings',
      openai_api_key: '****abcd',
      settings: { llm_api_key_openrouter: '****wxyz', yandex_api_key: '****', llm_api_key: '****', theme: 'dark' },
      changes: [{ remote_server_api_key: '****9876' }],
      llm_api_key_google: 42,
    });
    // The page's own console and the caller's object keep the values.
    expect(context.openai_api_key).toBe('sk-live-1234567890abcd');
  });

  it('masks the value of a key setting written as {key, value}, wherever it sits', async () => {
    logger.error('Write failed', {
      params: { key: 'remote_server_api_key', value: 'tok-LEAK-5678' },
      writes: [{ key: 'llm_api_key_openai', value: 'sk-LEAK-abcd' }, { key: 'theme', value: 'dark' }],
      odd: { key: 'openai_api_key', value: 7 },
    });
    await Promise.resolve();
    const sent = out.lines[0].message;
    expect(sent).not.toContain('LEAK');
    expect(JSON.parse(sent.split(' | ')[1])).toEqual({
      params: { key: 'remote_server_api_key', value: '****5678' },
      writes: [{ key: 'llm_api_key_openai', value: '****abcd' }, { key: 'theme', value: 'dark' }],
      odd: { key: 'openai_api_key', value: 7 },
    });
  });

  it('serialises errors and other values', () => {
    expect(serializeError(new RangeError('r'))).toMatchObject({ message: 'r', name: 'RangeError' });
    expect(serializeError('text')).toEqual({ message: 'text' });
    expect(serializeError({ code: 7 })).toEqual({ message: '{"code":7}' });
    expect(serializeError(undefined)).toEqual({ message: 'undefined' });
  });

  it('reports uncaught errors and unhandled rejections once installed', async () => {
    const target = new EventTarget();
    logger.init(target as unknown as Window);
    const error = Object.assign(new Event('error'), {
      error: new Error('boom in a timer'),
      message: 'boom in a timer',
      filename: 'app.js',
      lineno: 3,
      colno: 9,
    });
    target.dispatchEvent(error);
    target.dispatchEvent(Object.assign(new Event('unhandledrejection'), { reason: 'no answer' }));
    logger.cleanup();
    target.dispatchEvent(Object.assign(new Event('unhandledrejection'), { reason: 'after cleanup' }));
    await Promise.resolve();
    expect(out.lines.map((l) => l.message.split(' | ')[0])).toEqual([
      '[FRONTEND] Uncaught error',
      '[FRONTEND] Unhandled promise rejection',
    ]);
    expect(JSON.parse(out.lines[0].message.split(' | ')[1])).toMatchObject({
      component: 'GlobalErrorHandler',
      error: { message: 'boom in a timer' },
      source: { file: 'app.js', line: 3, column: 9 },
    });
    expect(out.reports).toEqual([
      { area: 'uncaught_error', message: 'boom in a timer' },
      { area: 'unhandled_rejection', message: 'no answer' },
    ]);
  });
});
