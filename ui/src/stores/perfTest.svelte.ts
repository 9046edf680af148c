// The settings window's one benchmark store, bound to the window's engine
// client, settings store, interface language and logger.

import { engineCommand, onBackendEvent, toAppError } from '../lib/api';
import { logger } from '../app/logger';
import { locale } from '../lib/i18n';
import { createPerfTestStore } from './perfTestStore.svelte';
import { settingsStore } from './settings.svelte';

export const perfTest = createPerfTestStore({
  engineCommand,
  listen: onBackendEvent,
  settings: () => settingsStore.currentSettings,
  bulkUpdateSettings: (updates) => settingsStore.bulkUpdateSettings(updates),
  language: () => locale.current,
  log: {
    info: (message) => logger.info(message, { component: 'perfTest' }),
    warn: (message) => logger.warn(message, { component: 'perfTest' }),
    error: (message, error) => logger.error(message, { component: 'perfTest', error: error === undefined ? undefined : toAppError(error).message }),
  },
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
});
