// Presenting an error in the main window: the error dialog unless the window
// shows the floating bar, and always an OS notification.

import { detailsText } from '../stores/splash.svelte';
import type { ListenFn } from '../lib/api';
import { eventPayload } from '../lib/contract';
import { isBackendErrorCode } from '../lib/ipc';

export interface PresentedError {
  title: string;
  message: string;
  details?: string | null;
  action?: { label: string; onClick: () => void } | null;
  /** A folder the user may act on: its path shown, opened or copied. */
  folder?: { label: string; path: string; open: () => void; copy: () => Promise<unknown> } | null;
}

export interface ErrorPresenterDeps {
  isFloating(): boolean;
  openDialog(error: PresentedError): void;
  sendOsNotification(title: string, body: string): Promise<void>;
}

export function createErrorPresenter(deps: ErrorPresenterDeps) {
  return function presentError(error: PresentedError): void {
    if (!deps.isFloating()) deps.openDialog(error);
    deps.sendOsNotification(error.title, error.message).catch(() => {
      // The dialog (or the bar's own notice) already tells the user.
    });
  };
}

/**
 * The main window's answer to `bv:error` {message, details?, kind?}: "Engine
 * error" worded by the kind of its cause (one of the back end's error codes;
 * without one, the unexpected error), and the payload's details as JSON
 * indented by two spaces, else the raw message.
 */
export function installEngineErrorReaction(deps: {
  listen: ListenFn;
  present(error: PresentedError): void;
  t(key: string): string;
  friendlyError(message: unknown): string;
}): () => void {
  return deps.listen('bv:error', (payload) => {
    const { message, details, kind } = eventPayload('bv:error', payload);
    const raw = typeof message === 'string' ? message : String(message ?? '');
    deps.present({
      title: deps.t('dialogs.error.engine_error'),
      message: deps.friendlyError(isBackendErrorCode(kind) ? { code: kind } : raw),
      details: detailsText(details) ?? raw,
    });
  });
}
