// The settings window's log buffer: the application's log records as they
// arrive on `log://log`, kept across openings of the Advanced page. One
// listener is attached while at least one viewer uses the buffer.

import { listen } from '../../../lib/api';
import { appendRecord, LOG_BUFFER_LIMIT, readLogPayload, type LogRecord } from './logRecords';

export const LOG_EVENT = 'log://log';

type Listen = (event: 'log://log', handler: (payload: unknown) => void) => () => void;

export function createLogBuffer(subscribe: Listen, limit = LOG_BUFFER_LIMIT) {
  const records: LogRecord[] = [];
  // The list is kept outside the reactive state (2000 records would each be
  // proxied); readers depend on this counter instead.
  let version = $state(0);
  let seq = 0;
  let users = 0;
  let release: (() => void) | null = null;

  function receive(payload: unknown): void {
    const record = readLogPayload(payload);
    if (record === null) return;
    appendRecord(records, record.level, record.message, ++seq, limit);
    version++;
  }

  return {
    /** Adds a user; the first one attaches the listener. */
    attach(): void {
      users++;
      if (release === null) release = subscribe(LOG_EVENT, receive);
    },
    /** Removes a user (never below 0); the last one removes the listener. */
    detach(): void {
      users = Math.max(0, users - 1);
      if (users === 0 && release !== null) {
        release();
        release = null;
      }
    },
    /** The records, oldest first (a copy). */
    read(): LogRecord[] {
      void version;
      return records.slice();
    },
    /** Empties the list; the numbering goes on. */
    clear(): void {
      records.length = 0;
      version++;
    },
    get users(): number {
      return users;
    },
    get listening(): boolean {
      return release !== null;
    },
  };
}

export type LogBuffer = ReturnType<typeof createLogBuffer>;

/** The one buffer of this settings window. */
export const logBuffer = createLogBuffer(listen);
