// This page's model, dictation and usage stores, bound to the page's engine
// client, settings store, toasts and logger.

import { engineCommand, invoke, onBackendEvent } from '../lib/api';
import { logger } from '../app/logger';
import { notify, notifyWarning } from '../app/notifications';
import { friendlyError } from '../lib/errorWording';
import { t } from '../lib/i18n';
import { createDictationStore } from './dictation.svelte';
import { createModelStore } from './models.svelte';
import { settingsStore } from './settings.svelte';
import { createUsageStore } from './usage.svelte';

const logAs = (component: string) => ({
  debug: (message: string, context?: Record<string, unknown>) => logger.debug(message, { component, ...context }),
  info: (message: string, context?: Record<string, unknown>) => logger.info(message, { component, ...context }),
  warn: (message: string, context?: Record<string, unknown>) => logger.warn(message, { component, ...context }),
  error: (message: string, context?: Record<string, unknown>) => logger.error(message, { component, ...context }),
});

const timers = {
  setTimer: (fn: () => void, ms: number): unknown => setTimeout(fn, ms),
  clearTimer: (timer: unknown) => clearTimeout(timer as ReturnType<typeof setTimeout>),
};

export const modelStore = createModelStore({
  engineCommand,
  listen: onBackendEvent,
  setSetting: (key, value) => settingsStore.setSetting(key, value),
  settings: () => settingsStore.currentSettings,
  notify: {
    warning: (message, options) => notify(message, 'warning', options),
    error: (message, options) => notify(message, 'error', options),
    success: (message, options) => notify(message, 'success', options),
  },
  t,
  friendlyError,
  log: logAs('Models'),
  ...timers,
  now: () => Date.now(),
});

export const dictationStore = createDictationStore({
  engineCommand,
  invoke,
  listen: onBackendEvent,
  settings: () => settingsStore.currentSettings,
  speechModelLoaded: () => modelStore.currentModelLoaded,
  now: () => Date.now(),
  log: logAs('dictation'),
});

export const usageStore = createUsageStore({
  engineCommand,
  settings: () => settingsStore.currentSettings,
  notifyWarning,
  t,
  logWarn: (message, context) => logger.warn(message, { component: 'llmUsage', ...context }),
  ...timers,
  setRepeating: (fn, ms) => setInterval(fn, ms),
  clearRepeating: (timer) => clearInterval(timer as ReturnType<typeof setInterval>),
  now: () => Date.now(),
});
