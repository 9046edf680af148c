import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createHealthCheck,
  IDLE_KEY,
  keyLine,
  keyStateOf,
  keyTestParams,
  keyWithheld,
  isServerUrl,
  runServiceTest,
  scanResultOf,
  serverInfoOf,
  type TestOutcome,
} from './cloudKeys';

describe('the test wrapper', () => {
  it.each([
    ['a successful answer', () => Promise.resolve({ success: true, elapsed_ms: 5 }), { status: 'ok', data: { success: true, elapsed_ms: 5 }, error: undefined }],
    ['an answer with an error', () => Promise.resolve({ success: false, error: 'Invalid API key (HTTP 401)' }), { status: 'failed', error: 'Invalid API key (HTTP 401)' }],
    ['success not exactly true', () => Promise.resolve({ success: 'yes' }), { status: 'failed', error: undefined }],
    ['no answer object', () => Promise.resolve(null), { status: 'failed', data: null, error: undefined }],
  ])('%s', async (_name, call, expected) => {
    const logError = vi.fn();
    expect(await runServiceTest('test_openai_key', call, 'ApiKeySection', logError)).toMatchObject(expected);
    expect(logError).not.toHaveBeenCalled();
  });

  it('logs a thrown call under the caller with the command name only, and gives "threw"', async () => {
    const logError = vi.fn();
    const outcome = await runServiceTest('test_remote_server', () => Promise.reject(new Error('IPC gone')), 'remoteServerHealth', logError);
    expect(outcome).toEqual({ status: 'threw', data: null });
    expect(logError).toHaveBeenCalledWith('test_remote_server failed', { component: 'remoteServerHealth', error: 'IPC gone' });
  });
});

describe('key tests', () => {
  it.each([
    ['sk-test-123', { api_key: 'sk-test-123' }],
    ['****abcd', {}],
    ['****', {}],
    ['ab****', { api_key: 'ab****' }],
  ])('the key %j is sent as %j', (value, params) => {
    expect(keyTestParams(value)).toEqual(params);
  });

  const words = { valid: 'Key is valid', invalid: 'Key is invalid' };
  const outcome = (status: TestOutcome['status'], data: Record<string, unknown> | null, error?: string): TestOutcome => ({ status, data, error });
  it.each([
    ['valid, no time', outcome('ok', { success: true, elapsed_ms: 0 }), { ok: true, text: 'Key is valid' }],
    ['valid, time absent', outcome('ok', { success: true }), { ok: true, text: 'Key is valid' }],
    ['valid in 1234 ms', outcome('ok', { success: true, elapsed_ms: 1234 }), { ok: true, text: 'Key is valid (1.2s)' }],
    ['invalid with its error', outcome('failed', { success: false }, 'Invalid API key (HTTP 401)'), { ok: false, text: 'Invalid API key (HTTP 401)' }],
    ['invalid without error', outcome('failed', { success: false }), { ok: false, text: 'Key is invalid' }],
    ['a thrown call', outcome('threw', null), { ok: false, text: 'Test failed' }],
  ])('%s', (_name, result, line) => {
    expect(keyLine(keyStateOf(result, 'Test failed'), words)).toEqual(line);
  });

  it('an untested key shows no line, and a thrown call is an error rather than an invalid key', () => {
    expect(keyLine(IDLE_KEY, words)).toBeNull();
    expect(keyStateOf(outcome('threw', null), 'Test failed').status).toBe('error');
    expect(keyStateOf(outcome('failed', null), 'Test failed').status).toBe('invalid');
  });
});

describe('remote server addresses', () => {
  it.each([
    ['http://127.0.0.1:9000', true],
    ['  https://gpu.lan  ', true],
    ['http://192.', true],
    ['http://', false],
    ['http:/', false],
    ['127.0.0.1:9000', false],
    ['ftp://host', false],
    ['', false],
  ])('%j is a complete server address: %s', (url, complete) => {
    expect(isServerUrl(url)).toBe(complete);
  });

  it.each([
    ['http://192.0.2.10:9000', 'k', true],
    ['http://gpu.lan:9000', 'k', true],
    ['http://192.0.2.10:9000', '  ', false],
    ['http://127.0.0.1:9000', 'k', false],
    ['http://127.5.6.7:9000', 'k', false],
    ['http://LOCALHOST:9000', 'k', false],
    ['http://[::1]:9000', 'k', false],
    ['https://192.0.2.10:9000', 'k', false],
    ['not a url', 'k', false],
  ])('key withheld from %j with key %j: %s', (url, key, withheld) => {
    expect(keyWithheld(url, key)).toBe(withheld);
  });

  it('reads the model and device only when they are texts', () => {
    expect(serverInfoOf({ success: true, model: 'large-v3', device: 'cuda' })).toEqual({ model: 'large-v3', device: 'cuda' });
    expect(serverInfoOf({ success: true, model: 3 })).toEqual({});
    expect(serverInfoOf(null)).toEqual({});
  });

  it('reads the scan answer and drops records without an address', () => {
    const answer = {
      servers: [{ url: 'http://127.0.0.1:9000', ip: '127.0.0.1', is_local: true, gpu_available: true, model: '<b>m</b>', device: 'cpu' }, { ip: '10.0.0.2' }, null],
      local_ip: '127.0.0.1',
    };
    expect(scanResultOf(answer)).toEqual({
      servers: [{ url: 'http://127.0.0.1:9000', ip: '127.0.0.1', is_local: true, gpu_available: true, model: '<b>m</b>', device: 'cpu' }],
      localIp: '127.0.0.1',
    });
    expect(scanResultOf(null)).toEqual({ servers: [], localIp: '' });
  });
});

describe('the health check', () => {
  let manual = false;
  let pending: ((outcome: TestOutcome) => void)[] = [];
  const check = vi.fn((_url: string, _key: string) => new Promise<TestOutcome>((resolve) => pending.push(resolve)));
  const apply = vi.fn();
  const ok: TestOutcome = { status: 'ok', data: { success: true } };
  const answerAll = async (outcome: TestOutcome) => {
    pending.splice(0).forEach((resolve) => resolve(outcome));
    await Promise.resolve();
    await Promise.resolve();
  };
  let health: ReturnType<typeof createHealthCheck>;

  beforeEach(() => {
    vi.useFakeTimers();
    manual = false;
    pending = [];
    check.mockClear();
    apply.mockClear();
    health = createHealthCheck({ check, manualTestRunning: () => manual, apply });
  });
  afterEach(() => {
    health.stop();
    vi.useRealTimers();
  });

  it('waits 1000 ms after the last change, then checks every 30 s with the last address', async () => {
    for (const prefix of ['h', 'http://1', 'http://12', 'http://127.0.0.1:9000']) {
      health.changed(prefix, '');
      vi.advanceTimersByTime(400);
    }
    expect(check).not.toHaveBeenCalled();
    vi.advanceTimersByTime(599);
    expect(check).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(check.mock.calls).toEqual([['http://127.0.0.1:9000', '']]);
    await answerAll(ok);
    expect(apply).toHaveBeenCalledWith(ok);
    vi.advanceTimersByTime(29_999);
    expect(check).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(check).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(60_000);
    expect(check).toHaveBeenCalledTimes(4);
  });

  it('never checks an empty or incomplete address', () => {
    health.changed('   ', 'k');
    vi.advanceTimersByTime(35_000);
    health.changed('http://', 'k');
    vi.advanceTimersByTime(35_000);
    expect(check).not.toHaveBeenCalled();
  });

  it('skips its turn during a manual test and drops a result that arrives during one', async () => {
    health.changed('http://127.0.0.1:9000', 'k');
    vi.advanceTimersByTime(1000);
    manual = true;
    await answerAll(ok);
    expect(apply).not.toHaveBeenCalled();
    vi.advanceTimersByTime(30_000);
    expect(check).toHaveBeenCalledTimes(1);
    manual = false;
    vi.advanceTimersByTime(30_000);
    expect(check).toHaveBeenCalledTimes(2);
  });

  it('drops a result that arrives after a change or a stop, and stops for good', async () => {
    health.changed('http://127.0.0.1:9000', 'k');
    vi.advanceTimersByTime(1000);
    health.changed('http://127.0.0.1:9001', 'k');
    await answerAll(ok);
    expect(apply).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1000);
    expect(check).toHaveBeenLastCalledWith('http://127.0.0.1:9001', 'k');
    health.stop();
    await answerAll(ok);
    expect(apply).not.toHaveBeenCalled();
    vi.advanceTimersByTime(120_000);
    expect(check).toHaveBeenCalledTimes(2);
  });
});
