// A page announces that it listens only once its events reach it, so the
// answer to the announcement is not lost; a stream that never opens does not
// keep the announcement back for long.

import { whenListening } from './ipc';

/** The longest wait for the page's events before it announces itself anyway. */
export const LISTEN_WAIT_MS = 3000;

export async function afterListening(listening: () => Promise<void> = whenListening, ms = LISTEN_WAIT_MS): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([listening(), new Promise<void>((resolve) => (timer = setTimeout(resolve, ms)))]);
  clearTimeout(timer);
}
