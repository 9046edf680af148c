// This page's update store and the dependencies of the main window's update
// checks, over the real IPC, engine commands, logger and toasts.
import { emit, engineCommand, invoke, listen } from '../lib/api';
import { logger } from '../app/logger';
import { notify } from '../app/notifications';
import { t } from '../lib/i18n';
import { afterListening } from '../lib/pageHandshake';
import { settingsStore } from './settings.svelte';
import { createUpdateStore, startUpdateChecks, type UpdateCheckDeps } from './update.svelte';

const log = {
  info: (message: string) => logger.info(message, { component: 'Updater' }),
  warn: (message: string) => logger.warn(message, { component: 'Updater' }),
};

export const updateStore = createUpdateStore({
  invoke,
  engineCommand,
  listen,
  emit,
  now: () => Date.now(),
  log,
  afterListening: () => afterListening(),
});

export const updateCheckDeps: UpdateCheckDeps = {
  store: updateStore,
  listen,
  invoke,
  readSettings: async () => {
    const settings = await settingsStore.loadSettings();
    return settings !== null && typeof settings === 'object' ? (settings as Record<string, unknown>) : null;
  },
  notify: (text, severity, icon) => notify(text, severity, icon ? { icon } : {}),
  t: (key, params) => t(key, params),
  log,
};

/** The main window's update checks with this page's store; answers the stop function. */
export function startPageUpdateChecks(autoCheckEnabled: boolean, onboardingCompleted: boolean): () => void {
  return startUpdateChecks(updateCheckDeps, autoCheckEnabled, onboardingCompleted);
}
