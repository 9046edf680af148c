import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  AUTO_CHECK_DELAY_MS,
  createUpdateStore,
  DOWNLOAD_PROGRESS_EVENT,
  nextProgress,
  RECHECK_PERIOD_MS,
  startUpdateChecks,
  UPDATER_STATE_CHANGED,
  UPDATER_STATE_REQUEST,
  type UpdateCheckDeps,
} from './update.svelte';
import { IpcError } from '../lib/ipc';

const HOUR = 3_600_000;
const OFFER = { rid: 7, version: '0.1.1', currentVersion: '0.1.0', date: '2026-12-01T10:00:00Z', body: 'Notes' };

/** A fake back end: the shell's updater, settings, events between windows. */
function harness(options: { lastCheckedAt?: number; answers?: (() => Promise<unknown>)[] } = {}) {
  const listeners = new Map<string, ((payload: unknown) => void)[]>();
  const emitted: [string, unknown][] = [];
  const invoked: [string, Record<string, unknown> | undefined][] = [];
  const settings: Record<string, unknown> = { updater_last_checked_at: options.lastCheckedAt ?? 0 };
  const answers = [...(options.answers ?? [])];
  let checkAnswer: () => Promise<unknown> = async () => null;
  const logs: string[] = [];
  const warnings: string[] = [];
  const deps = {
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      invoked.push([cmd, args]);
      if (cmd === 'plugin:updater|check') return (answers.shift() ?? checkAnswer)();
      if (cmd === 'is_portable') return false;
      if (cmd === 'plugin:notification|is_permission_granted') return true;
      return null;
    }),
    engineCommand: vi.fn(async (name: string, params?: Record<string, unknown>) => {
      if (name === 'get_setting') return settings[String(params?.key)];
      if (name === 'set_setting') settings[String(params?.key)] = params?.value;
      return null;
    }),
    listen: (event: string, cb: (payload: unknown) => void) => {
      listeners.set(event, [...(listeners.get(event) ?? []), cb]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((l) => l !== cb));
    },
    emit: vi.fn(async (event: string, payload: unknown) => {
      emitted.push([event, payload]);
    }),
    now: () => Date.now(),
    log: {
      info: (m: string) => logs.push(m),
      warn: (m: string) => {
        logs.push(m);
        warnings.push(m);
      },
    },
  };
  const store = createUpdateStore(deps);
  const fire = (event: string, payload: unknown = null) => (listeners.get(event) ?? []).forEach((l) => l(payload));
  const checks = () => invoked.filter(([cmd]) => cmd === 'plugin:updater|check').length;
  return {
    store,
    deps,
    fire,
    emitted,
    invoked,
    settings,
    logs,
    warnings,
    checks,
    setCheckAnswer: (answer: () => Promise<unknown>) => (checkAnswer = answer),
  };
}

function checkDeps(h: ReturnType<typeof harness>): UpdateCheckDeps {
  return {
    store: h.store,
    listen: h.deps.listen,
    invoke: h.deps.invoke,
    readSettings: async () => ({ ...h.settings }),
    t: (key, params) => (params ? `${key}(${Object.values(params).join(',')})` : key),
    log: h.deps.log,
  };
}

describe('update store', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-12-17T12:00:00Z'));
  });
  afterEach(() => vi.useRealTimers());

  it('records a check, keeps the offer, persists the time and tells the other windows', async () => {
    const h = harness({ answers: [async () => OFFER] });
    await h.store.check();
    expect(h.store.available).toEqual({ version: '0.1.1', currentVersion: '0.1.0', date: '2026-12-01T10:00:00Z', body: 'Notes' });
    expect(h.store.lastCheckedAt).toBe(Date.now());
    expect(h.settings.updater_last_checked_at).toBe(Date.now());
    expect(h.emitted).toEqual([[UPDATER_STATE_CHANGED, h.store.available]]);
  });

  it('leaves the previous offer and time alone when a check fails', async () => {
    const h = harness({ answers: [async () => OFFER, async () => Promise.reject(new Error('HTTP 503'))] });
    await h.store.check();
    const checkedAt = h.store.lastCheckedAt;
    vi.advanceTimersByTime(1000);
    await h.store.check();
    expect(h.store.lastError).toBe('HTTP 503');
    expect(h.store.available?.version).toBe('0.1.1');
    expect(h.store.lastCheckedAt).toBe(checkedAt);
  });

  it('logs an unreachable server as an ordinary state and a refused package as a warning', async () => {
    const cases = [
      { error: new IpcError('Could not fetch a valid release JSON: Could not resolve host', 'network', 'host_unknown'), warned: false },
      { error: new IpcError('Could not fetch a valid release JSON: HTTP 503 Service Unavailable', 'service'), warned: false },
      { error: new IpcError('signature mismatch', 'internal', 'update_signature'), warned: true },
    ];
    for (const { error, warned } of cases) {
      const h = harness({ answers: [async () => Promise.reject(error)] });
      await h.store.check();
      const line = `Updater check failed: ${error.message}`;
      expect(h.logs).toContain(line);
      expect(h.warnings).toEqual(warned ? [line] : []);
    }
  });

  it('takes a state from another window without broadcasting it back, and answers a state request', async () => {
    const h = harness();
    h.store.initCrossWindowSync();
    expect(h.emitted).toEqual([[UPDATER_STATE_REQUEST, null]]);
    h.fire(UPDATER_STATE_CHANGED, { version: '0.1.1', currentVersion: '0.1.0', body: null, date: null });
    expect(h.store.available?.version).toBe('0.1.1');
    expect(h.emitted).toHaveLength(1);
    h.fire(UPDATER_STATE_REQUEST);
    expect(h.emitted.at(-1)?.[0]).toBe(UPDATER_STATE_CHANGED);
  });

  it('asks the other windows for their state only once its own events reach it', async () => {
    const h = harness();
    let listening = () => {};
    const deps = { ...h.deps, afterListening: () => new Promise<void>((resolve) => (listening = resolve)) };
    const store = createUpdateStore(deps);
    store.initCrossWindowSync();
    await Promise.resolve();
    expect(h.emitted).toEqual([]);
    listening();
    await vi.waitFor(() => expect(h.emitted).toEqual([[UPDATER_STATE_REQUEST, null]]));
  });

  it('downloads through its own check when the offer came from another window', async () => {
    const h = harness({ answers: [async () => OFFER] });
    h.store.initCrossWindowSync();
    h.fire(UPDATER_STATE_CHANGED, { version: '0.1.1', currentVersion: '0.1.0', body: null, date: null });
    h.deps.invoke.mockImplementationOnce(async () => OFFER);
    await h.store.downloadPortable();
    const download = h.invoked.find(([cmd]) => cmd === 'plugin:updater|download');
    expect(download?.[1]).toEqual({ rid: 7 });
  });
});

describe('automatic checks', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-12-17T12:00:00Z'));
  });
  afterEach(() => vi.useRealTimers());

  it('checks 10 s after start when none ran for 24 h, and sends the notification for an offer', async () => {
    const h = harness({ answers: [async () => OFFER] });
    const stop = startUpdateChecks(checkDeps(h), true, true);
    await vi.advanceTimersByTimeAsync(AUTO_CHECK_DELAY_MS - 1);
    expect(h.checks()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.checks()).toBe(1);
    const shown = h.invoked.find(([cmd]) => cmd === 'show_update_notification');
    expect(shown?.[1]).toEqual({ title: 'updater.notification_title', body: 'updater.toast_available(0.1.1)' });
    stop();
  });

  it('skips the start check 23 h after the last one and re-checks on the 6-hourly round once 24 h passed', async () => {
    const h = harness({ lastCheckedAt: Date.now() - 23 * HOUR });
    const stop = startUpdateChecks(checkDeps(h), true, true);
    await vi.advanceTimersByTimeAsync(AUTO_CHECK_DELAY_MS);
    expect(h.checks()).toBe(0);
    await vi.advanceTimersByTimeAsync(RECHECK_PERIOD_MS);
    expect(h.checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(RECHECK_PERIOD_MS);
    expect(h.checks()).toBe(1);
    stop();
  });

  it('asks the server once however short the rounds an automated run sets, rounds that waited meanwhile included', async () => {
    const h = harness();
    const deps = { ...checkDeps(h), timing: async () => ({ delayMs: 1000, recheckMs: 400 }) };
    const stop = startUpdateChecks(deps, true, true);
    await vi.advanceTimersByTimeAsync(999);
    expect(h.checks()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.checks()).toBe(1);
    // Twelve minutes of rounds every 0.4 s: the check of the start counts for the day.
    await vi.advanceTimersByTimeAsync(12 * 60_000);
    expect(h.checks()).toBe(1);
    stop();
  });

  it('runs no automatic check when turned off', async () => {
    const h = harness();
    h.settings.updater_auto_check_enabled = false;
    const stop = startUpdateChecks(checkDeps(h), false, true);
    await vi.advanceTimersByTimeAsync(RECHECK_PERIOD_MS * 2);
    expect(h.checks()).toBe(0);
    stop();
  });

  it('leaves a check asked from the tray or the menu to the About window, so one choice asks the server once', async () => {
    const h = harness({ lastCheckedAt: Date.now() });
    const stop = startUpdateChecks(checkDeps(h), true, true);
    h.fire('bv:check_for_updates');
    await vi.advanceTimersByTimeAsync(RECHECK_PERIOD_MS * 2);
    expect(h.checks()).toBe(0);
    stop();
  });

  it('counts background failures and marks the checks failing at three in a row', async () => {
    const h = harness();
    h.setCheckAnswer(async () => Promise.reject(new Error('Could not fetch a valid release JSON from the remote')));
    for (let i = 0; i < 3; i += 1) {
      vi.setSystemTime(Date.now() + 25 * HOUR);
      const run = h.store.maybeAutoCheck(true);
      await vi.advanceTimersByTimeAsync(AUTO_CHECK_DELAY_MS);
      await run;
    }
    expect(h.store.consecutiveBackgroundFailures).toBe(3);
    expect(h.store.backgroundCheckFailing).toBe(true);
  });
});

describe('download progress', () => {
  it('stays indeterminate without a content length until it finishes', () => {
    let p = nextProgress(null, { event: 'Started', data: { contentLength: null } });
    expect(p).toEqual({ phase: 'downloading', percent: 0, downloaded: 0, total: null });
    p = nextProgress(p, { event: 'Progress', data: { chunkLength: 500 } });
    p = nextProgress(p, { event: 'Progress', data: { chunkLength: 700 } });
    expect(p).toEqual({ phase: 'downloading', percent: -1, downloaded: 1200, total: null });
    expect(nextProgress(p, { event: 'Finished' })).toEqual({ phase: 'installing', percent: 100, downloaded: 1200, total: null });
  });

  it('maps chunks to a rounded percent capped at 100', () => {
    let p = nextProgress(null, { event: 'Started', data: { contentLength: 3000 } });
    p = nextProgress(p, { event: 'Progress', data: { chunkLength: 1000 } });
    expect(p?.percent).toBe(33);
    p = nextProgress(p, { event: 'Progress', data: { chunkLength: 2500 } });
    expect(p?.percent).toBe(100);
  });

  it('follows only the events of its own download', async () => {
    const h = harness({ answers: [async () => OFFER] });
    await h.store.check();
    const seen: (number | undefined)[] = [];
    h.deps.invoke.mockImplementationOnce(async () => {
      h.fire(DOWNLOAD_PROGRESS_EVENT, { rid: 7, event: 'Started', data: { contentLength: 100 } });
      h.fire(DOWNLOAD_PROGRESS_EVENT, { rid: 8, event: 'Progress', data: { chunkLength: 90 } });
      h.fire(DOWNLOAD_PROGRESS_EVENT, { rid: 7, event: 'Progress', data: { chunkLength: 40 } });
      seen.push(h.store.installProgress?.percent);
      return { path: '/cache/updates/Brimvale.zip' };
    });
    await expect(h.store.downloadPortable()).resolves.toBe('/cache/updates/Brimvale.zip');
    expect(seen).toEqual([40]);
    expect(h.store.installProgress).toBeNull();
  });
});

describe('update notification click', () => {
  it('checks first when nothing is known, then keeps the verified package (no install on Linux)', async () => {
    const h = harness({ answers: [async () => OFFER] });
    const stop = startUpdateChecks(checkDeps(h), false, true);
    await vi.waitFor(() => expect(h.invoked.some(([cmd]) => cmd === 'is_portable')).toBe(true));
    h.fire('bv:update_notification_clicked');
    await vi.waitFor(() => expect(h.invoked.some(([cmd]) => cmd === 'plugin:updater|download')).toBe(true));
    expect(h.invoked.filter(([cmd]) => cmd === 'plugin:updater|check')).toHaveLength(1);
    expect(h.invoked.some(([cmd]) => cmd.includes('install'))).toBe(false);
    stop();
  });
});
