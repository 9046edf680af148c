import { toAppError } from '../../../lib/api';
// The cloud keys and the remote server of the Recognition page: the test
// wrapper, the key statuses and their wording, the address checks and the
// periodic health check of the remote server.

/** What one test call gave: the answer's success, its failure, or a call that did not complete. */
export type TestStatus = 'ok' | 'failed' | 'threw';
export interface TestOutcome {
  status: TestStatus;
  data: Record<string, unknown> | null;
  error?: string;
}

export type LogError = (message: string, context: Record<string, unknown>) => void;

/**
 * Runs one test command: an answer with `success` true is "ok", any other
 * answer "failed" with its `error`; a call that throws is logged as
 * "<command> failed" under `component` and gives "threw". The parameters are
 * never logged (they may hold a key).
 */
export async function runServiceTest(command: string, call: () => Promise<unknown>, component: string, logError: LogError): Promise<TestOutcome> {
  let answer: unknown;
  try {
    answer = await call();
  } catch (error) {
    logError(`${command} failed`, { component, error: toAppError(error).message });
    return { status: 'threw', data: null };
  }
  const data = answer !== null && typeof answer === 'object' ? (answer as Record<string, unknown>) : null;
  const error = typeof data?.error === 'string' ? data.error : undefined;
  return data?.success === true ? { status: 'ok', data, error } : { status: 'failed', data, error };
}

/** The back end hands stored keys out in this form; it cannot be sent back as a key. */
export const MASKED_PREFIX = '****';

/** A key test's parameters: the typed key, or none so that the back end tests the stored key. */
export function keyTestParams(value: string): { api_key?: string } {
  return value.startsWith(MASKED_PREFIX) ? {} : { api_key: value };
}

export type KeyStatus = 'idle' | 'valid' | 'invalid' | 'error';
export interface KeyState {
  testing: boolean;
  status: KeyStatus;
  message: string;
  elapsedMs: number;
}

export const IDLE_KEY: KeyState = { testing: false, status: 'idle', message: '', elapsedMs: 0 };

const elapsedOf = (data: Record<string, unknown> | null): number =>
  typeof data?.elapsed_ms === 'number' && Number.isFinite(data.elapsed_ms) ? data.elapsed_ms : 0;

/** The key's state after a test; `testFailed` is the text of a call that did not complete. */
export function keyStateOf(outcome: TestOutcome, testFailed: string): KeyState {
  const status: KeyStatus = outcome.status === 'ok' ? 'valid' : outcome.status === 'failed' ? 'invalid' : 'error';
  const message = outcome.status === 'threw' ? testFailed : (outcome.error ?? '');
  return { testing: false, status, message, elapsedMs: elapsedOf(outcome.data) };
}

/** " (1.2s)" for a time that is not 0, else nothing. */
export function secondsSuffix(ms: number): string {
  return ms !== 0 ? ` (${(ms / 1000).toFixed(1)}s)` : '';
}

/** The line under a tested key: a check with "Key is valid" (and the time), or a cross with the message. */
export function keyLine(state: KeyState, words: { valid: string; invalid: string }): { ok: boolean; text: string } | null {
  if (state.status === 'valid') return { ok: true, text: `${words.valid}${secondsSuffix(state.elapsedMs)}` };
  if (state.status === 'invalid' || state.status === 'error') return { ok: false, text: state.message !== '' ? state.message : words.invalid };
  return null;
}

export const OPENAI_MODELS = ['whisper-1', 'gpt-4o-transcribe', 'gpt-4o-mini-transcribe'] as const;
export const DEFAULT_OPENAI_MODEL = 'whisper-1';

// Remote server.

export const LOCAL_SERVER_URL = 'http://127.0.0.1:9000';
export const HEALTH_DELAY_MS = 1000;
export const HEALTH_PERIOD_MS = 30_000;

function parsedUrl(text: string): URL | null {
  try {
    return new URL(text.trim());
  } catch {
    return null;
  }
}

/** A complete http(s) address with a host: only such an address gets health checks. */
export function isServerUrl(text: string): boolean {
  const url = parsedUrl(text);
  return url !== null && (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '';
}

function isLoopbackHost(hostname: string): boolean {
  const host = hostname.toLowerCase();
  return host === 'localhost' || host === '[::1]' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

/**
 * True when the back end will withhold the key from this server: a key is set
 * and the address is plain http to a host other than this computer.
 */
export function keyWithheld(urlText: string, key: string): boolean {
  if (key.trim() === '') return false;
  const url = parsedUrl(urlText);
  return url !== null && url.protocol === 'http:' && url.hostname !== '' && !isLoopbackHost(url.hostname);
}

/** The connection test's parameters: the key only when one is set. */
export function remoteTestParams(url: string, key: string): { url: string; api_key?: string } {
  return key !== '' ? { url, api_key: key } : { url };
}

export interface ServerInfo {
  model?: string;
  device?: string;
}

/** The server's model and device from a test answer, the texts present only. */
export function serverInfoOf(data: Record<string, unknown> | null): ServerInfo {
  const info: ServerInfo = {};
  if (typeof data?.model === 'string' && data.model !== '') info.model = data.model;
  if (typeof data?.device === 'string' && data.device !== '') info.device = data.device;
  return info;
}

export interface FoundServer {
  url: string;
  ip: string;
  is_local: boolean;
  gpu_available: boolean;
  model: string;
  device: string;
}

/** The scan's answer as the dialog shows it; records without an address are left out. */
export function scanResultOf(answer: unknown): { servers: FoundServer[]; localIp: string } {
  const data = answer !== null && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  const servers = (Array.isArray(data.servers) ? data.servers : [])
    .filter((s): s is Record<string, unknown> => s !== null && typeof s === 'object' && typeof (s as Record<string, unknown>).url === 'string')
    .map((s) => ({
      url: s.url as string,
      ip: text(s.ip),
      is_local: s.is_local === true,
      gpu_available: s.gpu_available === true,
      model: text(s.model),
      device: text(s.device),
    }));
  return { servers, localIp: text(data.local_ip) };
}

export interface HealthCheckDeps {
  /** Sends one check of the address with the key. */
  check: (url: string, key: string) => Promise<TestOutcome>;
  /** True while the user's own connection test runs. */
  manualTestRunning: () => boolean;
  /** Takes a check's result that is still current. */
  apply: (outcome: TestOutcome) => void;
}

/**
 * The remote server's background check: 1000 ms after the last change of the
 * address or the key (so a half-typed host is never asked), then every 30 s
 * until the next change or `stop`. A turn is skipped while a manual test
 * runs; a result that comes after a change, a stop or during a manual test is
 * dropped.
 */
export function createHealthCheck(deps: HealthCheckDeps) {
  let generation = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const clear = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  function turn(mine: number, url: string, key: string): void {
    timer = setTimeout(() => turn(mine, url, key), HEALTH_PERIOD_MS);
    if (deps.manualTestRunning()) return;
    void deps.check(url, key).then((outcome) => {
      if (mine !== generation || deps.manualTestRunning()) return;
      deps.apply(outcome);
    });
  }

  return {
    /** The address or the key changed: the running schedule ends and a new one starts when the address is complete. */
    changed(url: string, key: string): void {
      generation += 1;
      clear();
      if (!isServerUrl(url)) return;
      const mine = generation;
      const trimmed = url.trim();
      timer = setTimeout(() => turn(mine, trimmed, key), HEALTH_DELAY_MS);
    },
    stop(): void {
      generation += 1;
      clear();
    },
  };
}
