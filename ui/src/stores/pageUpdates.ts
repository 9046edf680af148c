// This page's update store and the dependencies of the main window's update
// checks, over the real IPC, engine commands, logger and toasts.
import { emit, engineCommand, invoke, listen } from '../lib/api';
import { logger } from '../app/logger';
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
  t: (key, params) => t(key, params),
  log,
  // An automated run may shorten the waits (its test knobs, which the back end honours only there).
  timing: async () => {
    const answer = await engineCommand('get_e2e_mode');
    return { delayMs: answer?.updater_check_delay_ms, recheckMs: answer?.updater_recheck_ms };
  },
};

/** The main window's update checks with this page's store; answers the stop function. */
export function startPageUpdateChecks(autoCheckEnabled: boolean, onboardingCompleted: boolean): () => void {
  return startUpdateChecks(updateCheckDeps, autoCheckEnabled, onboardingCompleted);
}
