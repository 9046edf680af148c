import { afterEach, describe, expect, it } from 'vitest';
import { setLogSinks } from '../app/logger';
import { AppError, createApi, toAppError } from './api';
import { IpcError } from './ipc';
import { BACKEND_EVENTS, TEXT_EVENTS, UI_EVENTS } from './events';

afterEach(() => setLogSinks(null));

describe('AppError', () => {
  it('converts whatever was thrown', () => {
    const own = new AppError('kept', 'busy');
    expect(toAppError(own)).toBe(own);
    // A back-end failure keeps its code and reason; only the page's own faults are UNKNOWN.
    expect(toAppError(new IpcError('Engine error: x', 'busy', 'model_still_loading'))).toMatchObject({
      name: 'AppError',
      message: 'Engine error: x',
      code: 'busy',
      reason: 'model_still_loading',
    });
    const fromError = toAppError(new TypeError('bad'));
    expect(fromError).toMatchObject({ name: 'AppError', message: 'bad', code: 'UNKNOWN' });
    expect((fromError.details as { stack: string }).stack).toContain('TypeError');
    expect(toAppError('text')).toMatchObject({ message: 'text', code: 'UNKNOWN', details: undefined });
    const value = { code: 7 };
    expect(toAppError(value)).toMatchObject({ message: '[object Object]', details: value });
  });
});

describe('invokeCommand', () => {
  it('logs a failure once unless silent and rethrows it converted', async () => {
    const errors: unknown[][] = [];
    const quiet = () => {};
    setLogSinks({
      console: { debug: quiet, info: quiet, warn: quiet, error: (...args: unknown[]) => errors.push(args) },
      backend: async () => undefined,
      report: async () => undefined,
    });
    const api = createApi(async (cmd) => {
      if (cmd === 'crashed_last_run') return 'yes';
      throw 'Command set_window_topmost not allowed by ACL';
    });
    await expect(api.setWindowTopmost(true)).rejects.toMatchObject({ name: 'AppError', code: 'UNKNOWN' });
    await expect(api.invokeCommand('set_window_topmost', { enabled: true }, { silent: true })).rejects.toBeInstanceOf(AppError);
    expect(errors).toEqual([
      [
        '[ERROR] [api] Invoke failed: set_window_topmost',
        {
          component: 'api',
          command: 'set_window_topmost',
          error: { message: 'Command set_window_topmost not allowed by ACL', code: 'UNKNOWN' },
        },
      ],
    ]);
    // Only an exact true counts as a crash of the last run.
    expect(await api.crashedLastRun()).toBe(false);
  });

  it('reads the engine answers the wrappers promise', async () => {
    const answers: Record<string, unknown> = { save_text_file: { success: 'true' }, save_transcription_files: { folder: 7 } };
    const api = createApi(async () => null, (async (name: string) => answers[name]) as never);
    expect(await api.saveTextFile('x', 'a.txt', [])).toBe(false);
    expect(await api.saveTranscriptionFiles([])).toBeNull();
    answers.save_text_file = { success: true };
    answers.save_transcription_files = { folder: '/tmp/out' };
    expect(await api.saveTextFile('x', 'a.txt', [])).toBe(true);
    expect(await api.saveTranscriptionFiles([])).toEqual({ folder: '/tmp/out' });
  });

  it('waits past the back end\'s own 30 s cap for the remote test and the network scan', async () => {
    const sent: unknown[][] = [];
    const api = createApi(async () => null, (async (...call: unknown[]) => void sent.push(call)) as never);
    await api.testRemoteServer({ url: 'http://127.0.0.1:9000' });
    await api.scanNetworkServers();
    await api.testOpenaiKey({});
    expect(sent).toEqual([
      ['test_remote_server', { url: 'http://127.0.0.1:9000' }, { timeout: 40_000 }],
      ['scan_network_servers', { port: 9000, timeout: 0.5 }, { timeout: 45_000 }],
      ['test_openai_key', {}],
    ]);
  });
});

describe('event tables', () => {
  it('spell every name with its prefix and the constant as its upper-case tail', () => {
    expect(Object.keys(BACKEND_EVENTS)).toHaveLength(65);
    expect(Object.keys(UI_EVENTS)).toHaveLength(15);
    for (const [constant, name] of Object.entries({ ...BACKEND_EVENTS, ...UI_EVENTS })) {
      expect(name).toBe(`bv:${constant.toLowerCase()}`);
    }
    expect(TEXT_EVENTS).toEqual({ TEXT_INSERT_ERROR: 'text:insert_error' });
  });
});
