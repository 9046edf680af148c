// What views tell the user through toasts: severities, lifetimes and
// icons, and a queue that holds everything until the view's toast area is
// mounted.

import { toasts as pageToasts, type ToastAction, type ToastType } from '../stores/toasts.svelte';

export type Severity = 'info' | 'success' | 'warning' | 'error';

export interface NotifyOptions {
  duration?: number;
  icon?: string;
}

export const SUCCESS_CLASS = 'bv-toast-success';
export const INFO_ICON = 'ℹ';
export const WARNING_ICON = '⚠';
const NOTIFY_LIFETIME_MS: Record<Severity, number> = { info: 3000, success: 3000, warning: 5000, error: 6000 };
const ACTION_LIFETIME_MS: Record<Severity, number> = { info: 6000, success: 5000, warning: 8000, error: 10000 };
/** Lifetime of an action toast raised before the toast area existed. */
export const QUEUED_ACTION_LIFETIME_MS = 8000;

type ToastSink = Pick<typeof pageToasts, 'show'>;

/**
 * Where warnings and errors go instead of toasts while a view without a
 * toast area shows (the floating bar shows them in its tooltip): the text,
 * its severity, how long it lasts and its action button, when it has one.
 */
export type NoticeRedirect = (message: string, severity: 'warning' | 'error', lifetimeMs: number, action?: ToastAction) => void;

export function createNotifications(sink: ToastSink = pageToasts) {
  let enabled = false;
  // Each held toast, and what the redirect shows instead for a warning or an error.
  let queue: { show: () => void; notice?: Parameters<NoticeRedirect> }[] = [];
  let redirect: NoticeRedirect | null = null;

  /** Warnings and errors of this severity go to the redirect while one is set. */
  const redirected = (message: string, severity: Severity, lifetimeMs: number, action?: ToastAction): boolean => {
    if (redirect === null || (severity !== 'warning' && severity !== 'error')) return false;
    if (action) redirect(message, severity, lifetimeMs, action);
    else redirect(message, severity, lifetimeMs);
    return true;
  };

  const whenEnabled = (show: () => void, notice?: Parameters<NoticeRedirect>) => {
    if (enabled) show();
    else queue.push({ show, notice });
  };
  const noticeOf = (message: string, severity: Severity, lifetimeMs: number, action?: ToastAction): Parameters<NoticeRedirect> | undefined => {
    if (severity !== 'warning' && severity !== 'error') return undefined;
    return action ? [message, severity, lifetimeMs, action] : [message, severity, lifetimeMs];
  };

  function showPlain(message: string, severity: Severity, options: NotifyOptions): string {
    const duration = options.duration ?? NOTIFY_LIFETIME_MS[severity];
    const type: ToastType = severity === 'error' ? 'error' : severity === 'success' ? 'success' : 'blank';
    const icon = severity === 'info' ? (options.icon ?? INFO_ICON) : severity === 'warning' ? (options.icon ?? WARNING_ICON) : options.icon;
    return sink.show(type, message, { duration, icon, className: severity === 'success' ? SUCCESS_CLASS : undefined });
  }

  function notify(message: string, severity: Severity = 'info', options: NotifyOptions = {}): void {
    if (redirected(message, severity, options.duration ?? NOTIFY_LIFETIME_MS[severity])) return;
    whenEnabled(() => void showPlain(message, severity, options), noticeOf(message, severity, options.duration ?? NOTIFY_LIFETIME_MS[severity]));
  }

  const notifyWarning = (message: string, options: NotifyOptions = {}) => notify(message, 'warning', options);
  const notifyError = (message: string, options: NotifyOptions = {}) => notify(message, 'error', options);

  /** A toast that stays until dismissed; "" while notifications are held back. */
  function notifyPersistent(message: string, severity: Severity = 'warning'): string {
    if (redirected(message, severity, NOTIFY_LIFETIME_MS[severity])) return '';
    const show = () =>
      sink.show(severity === 'error' ? 'error' : 'blank', message, {
        duration: null,
        icon: severity === 'error' || severity === 'warning' ? WARNING_ICON : undefined,
      });
    if (enabled) return show();
    queue.push({ show: () => void show(), notice: noticeOf(message, severity, NOTIFY_LIFETIME_MS[severity]) });
    return '';
  }

  function notifyWithAction(message: string, severity: Severity, action: ToastAction, options: NotifyOptions = {}): string {
    if (redirected(message, severity, options.duration ?? ACTION_LIFETIME_MS[severity], action)) return '';
    const show = (duration: number) =>
      sink.show(severity === 'error' ? 'error' : severity === 'success' ? 'success' : 'blank', message, {
        duration,
        icon: severity === 'warning' ? WARNING_ICON : undefined,
        className: severity === 'success' ? SUCCESS_CLASS : undefined,
        action,
      });
    if (enabled) return show(options.duration ?? ACTION_LIFETIME_MS[severity]);
    queue.push({
      show: () => void show(options.duration ?? QUEUED_ACTION_LIFETIME_MS),
      notice: noticeOf(message, severity, options.duration ?? ACTION_LIFETIME_MS[severity], action),
    });
    return '';
  }

  /** Called once the view's toast area is mounted: shows what was held back, in order. */
  function enableNotifications(): void {
    if (enabled) return;
    enabled = true;
    const held = queue;
    queue = [];
    for (const { show } of held) show();
  }

  /**
   * Sends warnings and errors to `target` from now on (null: back to toasts),
   * those held back so far included: a view without toasts that follows the
   * first one (the bar after the splash) still shows what was raised before it.
   */
  function redirectNotices(target: NoticeRedirect | null): void {
    redirect = target;
    if (target === null || enabled) return;
    const held = queue;
    queue = [];
    for (const entry of held) {
      if (entry.notice) target(...entry.notice);
      else queue.push(entry);
    }
  }

  return { notify, notifyWarning, notifyError, notifyPersistent, notifyWithAction, enableNotifications, redirectNotices };
}

export const { notify, notifyWarning, notifyError, notifyPersistent, notifyWithAction, enableNotifications, redirectNotices } =
  createNotifications();
