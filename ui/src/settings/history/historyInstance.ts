// The settings window's one history store, bound to its engine client and
// logger; it outlives the History page so the list survives page changes.

import { engineCommand, onBackendEvent } from '../../lib/api';
import { logger } from '../../app/logger';
import { createHistoryStore } from './historyStore.svelte';

export const historyStore = createHistoryStore({
  engineCommand,
  listen: onBackendEvent,
  log: { error: (message, context) => logger.error(message, context) },
});
