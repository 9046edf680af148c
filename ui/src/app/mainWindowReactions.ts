// How the main window answers the back end's status events that need only
// a toast, and the OS notifications that go with some of them.

import { BACKEND_EVENTS, STORE_RESET_EVENTS, TEXT_EVENTS } from '../lib/events';
import type { InvokeFn, ListenFn } from '../lib/api';
import type { AppEvent } from '../lib/contract';

/** The same LLM message is shown at most once in this period. */
export const LLM_ERROR_REPEAT_MS = 60_000;
/** OS notification bodies are cut to this many characters plus "...". */
export const NOTIFICATION_BODY_MAX = 150;
export const PTT_HINT_MS = 8000;
export const SSL_BYPASS_MS = 8000;
export const DEVICE_FALLBACK_MS = 6000;
export const INSERT_ERROR_MS = 7000;
export const HISTORY_SAVE_FAILED_MS = 6000;
export const LLM_ERROR_MS = 7000;
/** The notice of a damaged store that was started over, or of an older data folder left as it was: long enough to read its paths. */
export const STORE_RESET_MS = 15000;
/** The notice of a settings or data folder that takes no files: long enough to read the folder. */
export const DATA_FOLDER_UNWRITABLE_MS = 15000;
/** Long enough to read a folder's path and copy it. */
export const FOLDER_NOT_OPENED_MS = 15000;
/** Set in the window's session once that notice was shown, so a reloaded page does not show it again. */
export const DATA_FOLDER_NOTICE_SHOWN = 'bv_data_folder_notice_shown';
/** The same for the notice of an older data folder left as it was. */
export const DATA_FOLDER_LEFT_SHOWN = 'bv_data_folder_left_shown';
/** Set in the window's session to the store-reset notices already shown (a JSON list of their events). */
export const STORE_RESETS_SHOWN = 'bv_store_resets_shown';
/** The key of the keyring notice is in neither dictionary; its caller always has this text. */
export const KEYRING_FALLBACK = 'OS keyring unavailable — API keys stored in settings file';
const KEYRING_KEY = 'notifications.keyring_unavailable';

export interface ReactionDeps {
  listen: ListenFn;
  notifyWarning(message: string, options?: { duration?: number }): void;
  notifyError(message: string, options?: { duration?: number }): void;
  notifyWithAction(message: string, severity: 'warning', action: { label: string; onClick: () => void }, options?: { duration?: number }): void;
  /** Puts a text on the clipboard (through the back end: the page may not hold the focus). */
  copyText(text: string): Promise<unknown>;
  t(key: string, params?: Record<string, unknown>): string;
  hasText(key: string): boolean;
  llmErrorInfo(error: unknown): { message: string };
  sendOsNotification(title: string, body: string): Promise<void>;
  logWarn(message: string, context?: Record<string, unknown>): void;
  logError(message: string, context?: Record<string, unknown>): void;
  now(): number;
  /** The back end's answer to get_data_folder_status (with `earlier_folder` when an older data folder was left as it was, `store_resets` when damaged stores were started over this run). */
  askDataFolderStatus(): Promise<unknown>;
  /** The window's session storage (nothing: the notice is kept from repeating in this page only). */
  session: Pick<Storage, 'getItem' | 'setItem'> | null;
}

const field = (payload: unknown, name: string): unknown =>
  payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>)[name] : undefined;

/** The text of each store-reset notice, by its event. */
const STORE_RESET_TEXTS = new Map<string, string>([
  [STORE_RESET_EVENTS.SETTINGS_RESET, 'notifications.settings_reset'],
  [STORE_RESET_EVENTS.HISTORY_RESET, 'notifications.history_reset'],
]);

/** The store-reset notices this window's session has shown already (nothing readable: none). */
function shownStoreResets(session: Pick<Storage, 'getItem'> | null): string[] {
  try {
    const shown: unknown = JSON.parse(session?.getItem(STORE_RESETS_SHOWN) ?? '[]');
    return Array.isArray(shown) ? shown.filter((event): event is string => typeof event === 'string') : [];
  } catch {
    return [];
  }
}

/** The body an OS notification carries: at most 150 characters, then "...". */
export function notificationBody(body: string): string {
  return body.length > NOTIFICATION_BODY_MAX ? `${body.slice(0, NOTIFICATION_BODY_MAX)}...` : body;
}

export function installMainWindowReactions(deps: ReactionDeps): () => void {
  const llmShownAt = new Map<string, number>();
  // Each damaged store started over is told once, however often the back end
  // repeats it: by its start-up notice or, for a page that loaded after the
  // notice went out, by asking; a reloaded page does not tell it again.
  const resetsShown = new Set<string>(shownStoreResets(deps.session));
  const tellStoreReset = (event: unknown, payload: unknown) => {
    const key = typeof event === 'string' ? STORE_RESET_TEXTS.get(event) : undefined;
    if (key === undefined || resetsShown.has(event as string)) return;
    resetsShown.add(event as string);
    deps.session?.setItem(STORE_RESETS_SHOWN, JSON.stringify([...resetsShown]));
    const backup = field(payload, 'backup');
    deps.notifyWarning(deps.t(key, { path: typeof backup === 'string' && backup !== '' ? backup : '?' }), { duration: STORE_RESET_MS });
  };
  const storeReset = (event: AppEvent) => deps.listen(event, (payload) => tellStoreReset(event, payload));
  // Told by the start-up event or, for a page that loads later, by asking; shown once.
  let folderTold = deps.session?.getItem(DATA_FOLDER_NOTICE_SHOWN) === '1';
  const tellUnwritableFolder = (payload: unknown) => {
    if (folderTold || field(payload, 'writable') !== false) return;
    folderTold = true;
    deps.session?.setItem(DATA_FOLDER_NOTICE_SHOWN, '1');
    const path = field(payload, 'path');
    deps.logWarn('[Engine] A data folder cannot be written — nothing is saved this run', { component: 'App', path, error: field(payload, 'error') });
    deps.notifyWarning(deps.t('notifications.data_folder_unwritable', { path: typeof path === 'string' && path !== '' ? path : '?' }), {
      duration: DATA_FOLDER_UNWRITABLE_MS,
    });
  };
  // Both data folders hold the program's data, so the older one was left as
  // it was: told by the start-up notice or, for a page that missed it, by
  // asking; shown once.
  let leftTold = deps.session?.getItem(DATA_FOLDER_LEFT_SHOWN) === '1';
  const tellLeftFolder = (payload: unknown) => {
    const path = field(payload, 'path');
    const inUse = field(payload, 'in_use');
    if (leftTold || typeof path !== 'string' || path === '') return;
    leftTold = true;
    deps.session?.setItem(DATA_FOLDER_LEFT_SHOWN, '1');
    deps.notifyWarning(deps.t('notifications.data_folder_left', { path, current: typeof inUse === 'string' && inUse !== '' ? inUse : '?' }), {
      duration: STORE_RESET_MS,
    });
  };
  const unlisteners = [
    deps.listen(BACKEND_EVENTS.DATA_FOLDER_UNWRITABLE, tellUnwritableFolder),
    deps.listen(STORE_RESET_EVENTS.DATA_FOLDER_LEFT, tellLeftFolder),
    storeReset(STORE_RESET_EVENTS.SETTINGS_RESET),
    storeReset(STORE_RESET_EVENTS.HISTORY_RESET),
    deps.listen(BACKEND_EVENTS.FOLDER_NOT_OPENED, (payload) => {
      const path = field(payload, 'path');
      if (typeof path !== 'string' || path === '') return;
      deps.notifyWithAction(
        deps.t('notifications.folder_not_opened', { path }),
        'warning',
        {
          label: deps.t('notifications.copy_path'),
          onClick: () => void deps.copyText(path).catch((e: unknown) => deps.logError('Copying the folder path failed', { component: 'App', error: String(e) })),
        },
        { duration: FOLDER_NOT_OPENED_MS },
      );
    }),
    // The back end logs the missing keyring once; the notice tells the user.
    deps.listen(BACKEND_EVENTS.KEYRING_UNAVAILABLE, () => {
      deps.notifyWarning(deps.hasText(KEYRING_KEY) ? deps.t(KEYRING_KEY) : KEYRING_FALLBACK);
    }),
    deps.listen(BACKEND_EVENTS.DEVICE_FALLBACK, (payload) => {
      deps.notifyWarning(deps.t('notifications.device_fallback', { device: field(payload, 'to') }), { duration: DEVICE_FALLBACK_MS });
    }),
    deps.listen(TEXT_EVENTS.TEXT_INSERT_ERROR, (payload) => {
      if (field(payload, 'is_partial') === true) return;
      const onClipboard = field(payload, 'clipboard_fallback') === true;
      const stopped = field(payload, 'stopped') === true;
      const key = stopped
        ? onClipboard
          ? 'notifications.insert_stopped_clipboard'
          : 'notifications.insert_stopped_history'
        : onClipboard
          ? 'notifications.insert_failed_clipboard'
          : 'notifications.insert_failed';
      deps.notifyWarning(deps.t(key), { duration: INSERT_ERROR_MS });
    }),
    deps.listen(BACKEND_EVENTS.HISTORY_SAVE_FAILED, () => {
      deps.notifyError(deps.t('errors.history_save_failed'), { duration: HISTORY_SAVE_FAILED_MS });
    }),
    deps.listen(BACKEND_EVENTS.SSL_BYPASS_ENABLED, (payload) => {
      const model = field(payload, 'model');
      const name = typeof model === 'string' && model !== '' ? model : 'unknown';
      deps.notifyWarning(`${deps.t('security.ssl_bypass_enabled_message')} (${name})`, { duration: SSL_BYPASS_MS });
    }),
    deps.listen(BACKEND_EVENTS.LLM_ERROR, (payload) => {
      const error = field(payload, 'error');
      deps.logError('LLM post-processing error', { component: 'App', error });
      const { message } = deps.llmErrorInfo(payload);
      const now = deps.now();
      for (const [shown, at] of llmShownAt) if (now - at >= LLM_ERROR_REPEAT_MS) llmShownAt.delete(shown);
      if (llmShownAt.has(message)) return;
      llmShownAt.set(message, now);
      deps.notifyWarning(message, { duration: LLM_ERROR_MS });
      deps.sendOsNotification(deps.t('settings.llm.error_title'), message).catch(() => {
        // The toast already told the user.
      });
    }),
    deps.listen(BACKEND_EVENTS.PTT_UNRELIABLE_HINT, () => {
      deps.notifyWarning(deps.t('settings.general.ptt_unreliable_hint'), { duration: PTT_HINT_MS });
    }),
  ];
  const resetsUntold = [...STORE_RESET_TEXTS.keys()].some((event) => !resetsShown.has(event));
  if (!folderTold || !leftTold || resetsUntold) {
    deps.askDataFolderStatus().then(
      (answer) => {
        tellUnwritableFolder(answer);
        // The resets of the run so far; one that comes later is told by its notice.
        const resets = field(answer, 'store_resets');
        if (Array.isArray(resets)) for (const reset of resets) tellStoreReset(field(reset, 'event'), reset);
        const earlier = field(answer, 'earlier_folder');
        if (earlier !== undefined) {
          tellLeftFolder(earlier);
        } else if (!leftTold) {
          // Nothing of the kind this run (the answer stands for the whole run): a reloaded page need not ask for it.
          leftTold = true;
          deps.session?.setItem(DATA_FOLDER_LEFT_SHOWN, '1');
        }
      },
      (e: unknown) => {
        deps.logWarn('Asking whether the data folder takes files failed', { component: 'App', error: e });
      },
    );
  }
  return () => unlisteners.forEach((unlisten) => unlisten());
}

export interface OsNotificationDeps {
  showNotifications(): boolean;
  invoke: InvokeFn;
}

/**
 * Sends an OS notification when the setting show_notifications is on and
 * the permission is granted (asked for once when it is not).
 */
export function createOsNotifier(deps: OsNotificationDeps) {
  let asked = false;
  return async function sendOsNotification(title: string, body: string): Promise<void> {
    if (!deps.showNotifications()) return;
    let granted = (await deps.invoke('plugin:notification|is_permission_granted')) === true;
    if (!granted && !asked) {
      asked = true;
      granted = (await deps.invoke('plugin:notification|request_permission')) === 'granted';
    }
    if (!granted) return;
    await deps.invoke('plugin:notification|notify', { title, body: notificationBody(body) });
  };
}
