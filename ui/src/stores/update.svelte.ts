// The update store: one per page. It checks through the shell's updater,
// keeps the offered update and the check's outcome, shares the offer with the
// other windows, and runs the main window's automatic checks.

import type { EmitFn, EngineCommandFn, InvokeFn, ListenFn } from '../lib/api';
import type { ShellAnswer } from '../lib/contract';
import { toAppError } from '../lib/api';
import { updaterErrorSeverity } from '../lib/errorWording';

export const AUTO_CHECK_MIN_INTERVAL_MS = 86_400_000;
export const AUTO_CHECK_DELAY_MS = 10_000;
export const RECHECK_PERIOD_MS = 21_600_000;
export const BACKGROUND_FAILURE_LIMIT = 3;
export const EXIT_AFTER_INSTALL_MS = 200;

export const UPDATER_STATE_CHANGED = 'bv:updater_state_changed';
export const UPDATER_STATE_REQUEST = 'bv:updater_state_request';
export const CHECK_FOR_UPDATES = 'bv:check_for_updates';
export const UPDATE_NOTIFICATION_CLICKED = 'bv:update_notification_clicked';
/** The shell's download progress: {rid, event: Started|Progress|Finished, data}. */
export const DOWNLOAD_PROGRESS_EVENT = 'updater://download-progress';
export const LAST_CHECKED_SETTING = 'updater_last_checked_at';
/**
 * Linux never replaces the program's own files: every installation takes the
 * portable branch (the verified package is kept in the updates folder).
 */
export const INSTALL_SUPPORTED = false;

export interface AvailableUpdate {
  version: string;
  currentVersion: string;
  body: string | null;
  date: string | null;
}

export interface InstallProgress {
  phase: 'downloading' | 'installing';
  /** 0..100, or -1 while the total size is unknown. */
  percent: number;
  downloaded: number;
  total: number | null;
}

/** What the shell's check answers for an offer. */
interface ShellUpdate extends AvailableUpdate {
  rid: number;
}

interface ProgressEvent {
  rid?: unknown;
  event?: unknown;
  data?: { contentLength?: unknown; chunkLength?: unknown } | null;
}

export interface UpdateStoreDeps {
  invoke: InvokeFn;
  engineCommand: EngineCommandFn;
  listen: ListenFn;
  emit: EmitFn;
  now: () => number;
  log: {
    info: (message: string) => void;
    warn: (message: string) => void;
  };
  /**
   * Settles once this page's events reach it (at most a short wait). The
   * state request waits for it: its answer, sent earlier, would pass before
   * the page listens (through the loopback bridge the stream opens later).
   * Absent: the request goes at once.
   */
  afterListening?: () => Promise<void>;
}

/** Progress after one download event. */
export function nextProgress(previous: InstallProgress | null, event: ProgressEvent): InstallProgress | null {
  if (event.event === 'Started') {
    const length = event.data?.contentLength;
    const total = typeof length === 'number' && length > 0 ? length : null;
    return { phase: 'downloading', percent: 0, downloaded: 0, total };
  }
  if (event.event === 'Progress') {
    const base = previous ?? { phase: 'downloading' as const, percent: 0, downloaded: 0, total: null };
    const chunk = typeof event.data?.chunkLength === 'number' ? event.data.chunkLength : 0;
    const downloaded = base.downloaded + chunk;
    const percent = base.total ? Math.min(100, Math.round((downloaded / base.total) * 100)) : -1;
    return { ...base, downloaded, percent };
  }
  if (event.event === 'Finished') {
    return { phase: 'installing', percent: 100, downloaded: previous?.downloaded ?? 0, total: previous?.total ?? null };
  }
  return previous;
}

function asShellUpdate(value: unknown): ShellUpdate | null {
  if (value === null || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.version !== 'string' || typeof v.rid !== 'number') return null;
  return {
    rid: v.rid,
    version: v.version,
    currentVersion: typeof v.currentVersion === 'string' ? v.currentVersion : '',
    body: typeof v.body === 'string' ? v.body : null,
    date: typeof v.date === 'string' ? v.date : null,
  };
}

function asAvailable(value: unknown): AvailableUpdate | null {
  if (value === null || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.version !== 'string') return null;
  return {
    version: v.version,
    currentVersion: typeof v.currentVersion === 'string' ? v.currentVersion : '',
    body: typeof v.body === 'string' ? v.body : null,
    date: typeof v.date === 'string' ? v.date : null,
  };
}

export function createUpdateStore(deps: UpdateStoreDeps) {
  const state = $state({
    available: null as AvailableUpdate | null,
    checking: false,
    installing: false,
    lastError: null as string | null,
    /** The failure behind `lastError` (its text with the back end's code and reason), which words it. */
    lastFailure: null as unknown,
    lastCheckedAt: null as number | null,
    consecutiveBackgroundFailures: 0,
    installProgress: null as InstallProgress | null,
    isPortable: false,
    prevVersionBeforeInstall: null as string | null,
  });
  let shellUpdate: ShellUpdate | null = null;
  let applyingRemote = false;
  let syncReleases: (() => void)[] | null = null;

  function broadcast(): void {
    if (applyingRemote) return;
    deps.emit(UPDATER_STATE_CHANGED, $state.snapshot(state.available)).catch((e: unknown) =>
      deps.log.warn(`Updater: state broadcast failed: ${toAppError(e).message}`),
    );
  }

  async function init(): Promise<void> {
    try {
      state.isPortable = (await deps.invoke('is_portable')) === true;
    } catch {
      state.isPortable = false;
    }
    deps.log.info(`Updater: isPortable=${state.isPortable}`);
    try {
      const last = await deps.engineCommand('get_setting', { key: LAST_CHECKED_SETTING });
      if (typeof last === 'number' && last > 0) state.lastCheckedAt = last;
    } catch {
      // No recorded check: the next automatic check runs.
    }
  }

  function initCrossWindowSync(): void {
    if (syncReleases) return;
    try {
      syncReleases = [
        deps.listen(UPDATER_STATE_CHANGED, (payload) => {
          applyingRemote = true;
          try {
            state.available = asAvailable(payload);
          } finally {
            applyingRemote = false;
          }
        }),
        deps.listen(UPDATER_STATE_REQUEST, () => {
          if (state.available) broadcast();
        }),
      ];
      const ask = () =>
        deps.emit(UPDATER_STATE_REQUEST, null).catch((e: unknown) =>
          deps.log.warn(`Updater: cross-window sync init failed: ${toAppError(e).message}`),
        );
      if (deps.afterListening) void deps.afterListening().then(ask, ask);
      else void ask();
    } catch (e) {
      deps.log.warn(`Updater: cross-window sync init failed: ${toAppError(e).message}`);
    }
  }

  async function check(): Promise<void> {
    if (state.checking) return;
    state.checking = true;
    state.lastError = null;
    state.lastFailure = null;
    try {
      const answer = await deps.invoke('plugin:updater|check');
      const now = deps.now();
      state.lastCheckedAt = now;
      state.consecutiveBackgroundFailures = 0;
      deps.engineCommand('set_setting', { key: LAST_CHECKED_SETTING, value: now }).catch((e: unknown) =>
        deps.log.warn(`Updater: failed to persist last-checked timestamp: ${toAppError(e).message}`),
      );
      const update = asShellUpdate(answer);
      if (update) {
        shellUpdate = update;
        state.available = { version: update.version, currentVersion: update.currentVersion, body: update.body, date: update.date };
        deps.log.info(`Updater: new version ${update.version} available (current ${update.currentVersion})`);
      } else {
        shellUpdate = null;
        state.available = null;
        deps.log.info('Updater: no update available');
      }
      broadcast();
    } catch (e) {
      state.lastError = toAppError(e).message;
      state.lastFailure = e;
      // No connection or a server that is down is an ordinary state, not a fault.
      const log = updaterErrorSeverity(e) === 'info' ? deps.log.info : deps.log.warn;
      log(`Updater check failed: ${state.lastError}`);
    } finally {
      state.checking = false;
    }
  }

  async function maybeAutoCheck(enabled: boolean, delayMs: number = AUTO_CHECK_DELAY_MS): Promise<void> {
    if (!enabled) {
      deps.log.info('Updater: auto-check disabled in settings');
      return;
    }
    if (deps.now() - (state.lastCheckedAt ?? 0) < AUTO_CHECK_MIN_INTERVAL_MS) {
      deps.log.info('Updater: skipping auto-check (last check < 24h ago)');
      return;
    }
    deps.log.info(`Updater: scheduling auto-check in ${delayMs}ms`);
    await new Promise((resolve) => setTimeout(resolve, delayMs));
    // A round that waited while another one's check went through asks no more.
    if (deps.now() - (state.lastCheckedAt ?? 0) < AUTO_CHECK_MIN_INTERVAL_MS) return;
    deps.log.info('Updater: running auto-check now');
    await check();
    if (state.lastError) state.consecutiveBackgroundFailures += 1;
    deps.log.info(
      `Updater: auto-check complete (available=${state.available !== null}, error=${state.lastError ?? 'none'}, bgFailures=${state.consecutiveBackgroundFailures})`,
    );
  }

  /** Runs one shell download of the current offer, following its progress. */
  async function runDownload<C extends 'plugin:updater|download_and_install' | 'plugin:updater|download'>(command: C): Promise<ShellAnswer<C>> {
    const rid = shellUpdate?.rid;
    const stop = deps.listen(DOWNLOAD_PROGRESS_EVENT, (payload) => {
      const event = payload as ProgressEvent;
      if (event?.rid !== rid) return;
      state.installProgress = nextProgress(state.installProgress, event);
    });
    try {
      return await deps.invoke(command, { rid });
    } finally {
      stop();
    }
  }

  async function withUpdateObject(): Promise<boolean> {
    if (state.available && !shellUpdate) await check();
    return shellUpdate !== null;
  }

  async function installAvailable(): Promise<void> {
    if (state.installing) return;
    if (!(await withUpdateObject())) return;
    state.installing = true;
    state.lastError = null;
    state.lastFailure = null;
    state.installProgress = null;
    const current = state.available?.currentVersion || shellUpdate?.currentVersion;
    if (current) {
      state.prevVersionBeforeInstall = current;
      deps.log.info(`Updater: saving pre-install version ${current} for rollback hint`);
    }
    try {
      await runDownload('plugin:updater|download_and_install');
      await new Promise((resolve) => setTimeout(resolve, EXIT_AFTER_INSTALL_MS));
      deps.log.info('Updater: install complete, exiting so NSIS can replace exe');
      await deps.invoke('plugin:process|exit', { code: 0 });
    } catch (e) {
      state.lastError = toAppError(e).message;
      state.lastFailure = e;
      deps.log.warn(`Updater install failed: ${state.lastError}`);
    } finally {
      state.installing = false;
      state.installProgress = null;
    }
  }

  /**
   * The portable branch: the verified package of the offer is kept in the
   * updates folder, which the shell then opens. Answers the kept path, or
   * null when nothing was kept (lastError says why).
   */
  async function downloadPortable(): Promise<string | null> {
    if (state.installing) return null;
    if (!(await withUpdateObject())) return null;
    state.installing = true;
    state.lastError = null;
    state.lastFailure = null;
    state.installProgress = null;
    try {
      const answer = await runDownload('plugin:updater|download');
      return typeof answer?.path === 'string' ? answer.path : null;
    } catch (e) {
      state.lastError = toAppError(e).message;
      state.lastFailure = e;
      deps.log.warn(`Updater download failed: ${state.lastError}`);
      return null;
    } finally {
      state.installing = false;
      state.installProgress = null;
    }
  }

  function dispose(): void {
    syncReleases?.forEach((release) => release());
    syncReleases = null;
  }

  return {
    get available() {
      return state.available;
    },
    get checking() {
      return state.checking;
    },
    get installing() {
      return state.installing;
    },
    get lastError() {
      return state.lastError;
    },
    get lastFailure() {
      return state.lastFailure;
    },
    get lastCheckedAt() {
      return state.lastCheckedAt;
    },
    get consecutiveBackgroundFailures() {
      return state.consecutiveBackgroundFailures;
    },
    get backgroundCheckFailing() {
      return state.consecutiveBackgroundFailures >= BACKGROUND_FAILURE_LIMIT;
    },
    get installProgress() {
      return state.installProgress;
    },
    get isPortable() {
      return state.isPortable;
    },
    get prevVersionBeforeInstall() {
      return state.prevVersionBeforeInstall;
    },
    init,
    initCrossWindowSync,
    check,
    maybeAutoCheck,
    installAvailable,
    downloadPortable,
    dispose,
  };
}

export type UpdateStore = ReturnType<typeof createUpdateStore>;

export interface UpdateCheckDeps {
  store: UpdateStore;
  listen: ListenFn;
  invoke: InvokeFn;
  readSettings: () => Promise<Record<string, unknown> | null>;
  t: (key: string, params?: Record<string, string | number>) => string;
  log: { info: (message: string) => void; warn: (message: string) => void };
  /**
   * The waits of the automatic checks: before the start's check and between
   * the rounds (an automated run shortens them); the defaults when absent.
   */
  timing?: () => Promise<{ delayMs?: number; recheckMs?: number }>;
}

/** Sends the OS notification of the known update, when notifications are allowed. */
export async function sendUpdateNotification(deps: Pick<UpdateCheckDeps, 'store' | 'invoke' | 't' | 'log'>): Promise<void> {
  const version = deps.store.available?.version;
  if (!version) return;
  const body = deps.t('updater.toast_available', { version });
  try {
    let granted = (await deps.invoke('plugin:notification|is_permission_granted')) === true;
    if (!granted) granted = (await deps.invoke('plugin:notification|request_permission')) === 'granted';
    if (!granted) return;
    await deps.invoke('show_update_notification', { title: deps.t('updater.notification_title'), body });
    deps.log.info(`Updater OS notification shown: ${body}`);
  } catch (e) {
    deps.log.warn(`Updater OS notification failed: ${toAppError(e).message}`);
  }
}

let updateChecksStarted = false;

/** The main window's update checks; answers the function that stops them. */
export function startUpdateChecks(deps: UpdateCheckDeps, autoCheckEnabled: boolean, onboardingCompleted: boolean): () => void {
  if (updateChecksStarted) {
    deps.log.info('Updater listeners already initialized; skipping');
    return () => {};
  }
  updateChecksStarted = true;
  const { store } = deps;
  store.initCrossWindowSync();
  const releases: (() => void)[] = [];
  try {
    // A check the user asks for (tray, menu) is the About window's: it shows
    // the outcome, and one request per choice reaches the update server.
    releases.push(
      deps.listen(UPDATE_NOTIFICATION_CLICKED, () => {
        deps.log.info('Updater: native toast clicked → installing');
        void (async () => {
          if (!store.available) await store.check();
          if (!store.available) return;
          if (store.isPortable || !INSTALL_SUPPORTED) await store.downloadPortable();
          else await store.installAvailable();
        })();
      }),
    );
  } catch (e) {
    deps.log.warn(`Updater: listener registration failed: ${toAppError(e).message}`);
  }
  let timer: ReturnType<typeof setInterval> | null = null;
  let stopped = false;
  void (async () => {
    const none: { delayMs?: number; recheckMs?: number } = {};
    const timing = (await deps.timing?.().catch(() => none)) ?? none;
    const delayMs = timing.delayMs ?? AUTO_CHECK_DELAY_MS;
    const recheckMs = timing.recheckMs ?? RECHECK_PERIOD_MS;
    if (stopped) return;
    timer = setInterval(() => {
      void (async () => {
        const settings = await deps.readSettings().catch(() => null);
        const before = store.lastCheckedAt;
        const enabled = typeof settings?.updater_auto_check_enabled === 'boolean' ? settings.updater_auto_check_enabled : autoCheckEnabled;
        await store.maybeAutoCheck(enabled, delayMs);
        const onboarded = typeof settings?.onboarding_completed === 'boolean' ? settings.onboarding_completed : onboardingCompleted;
        if (store.lastCheckedAt !== before && store.available && onboarded) await sendUpdateNotification(deps);
      })();
    }, recheckMs);
    await store.init();
    await store.maybeAutoCheck(autoCheckEnabled, delayMs);
    if (store.available && onboardingCompleted) await sendUpdateNotification(deps);
  })();
  return () => {
    releases.forEach((release) => release());
    stopped = true;
    if (timer !== null) clearInterval(timer);
    store.dispose();
    updateChecksStarted = false;
  };
}
