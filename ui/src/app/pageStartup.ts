// What every page does before its view mounts: the invisible title, the
// logger and its error handlers, the long-task watch, the clean-up on unload
// and no webview context menu.

import { logger } from './logger';

/** The title every window's page carries: one zero-width space. */
export const PAGE_TITLE = '\u200b';
/** Renderer tasks at least this long are logged. */
export const LONG_TASK_MS = 200;

interface PageHost {
  document: { title: string; addEventListener(type: 'contextmenu', cb: (e: Event) => void): void };
  addEventListener(type: string, cb: (e: Event) => void): void;
  removeEventListener(type: string, cb: (e: Event) => void): void;
  PerformanceObserver?: {
    new (cb: (list: { getEntries(): { duration: number; startTime: number }[] }) => void): {
      observe(options: { type: string; buffered?: boolean }): void;
    };
    supportedEntryTypes?: readonly string[];
  };
}

export function startPage(host: PageHost = window as unknown as PageHost): void {
  host.document.title = PAGE_TITLE;
  try {
    logger.init(host as unknown as Window);
    logger.info('Frontend logger initialized', { component: 'Logger' });
  } catch {
    logger.error('Logger init failed', { component: 'main' });
  }
  const Observer = host.PerformanceObserver;
  if (Observer?.supportedEntryTypes?.includes('longtask')) {
    try {
      new Observer((list) => {
        for (const task of list.getEntries()) {
          if (task.duration < LONG_TASK_MS) continue;
          const duration = Math.round(task.duration);
          logger.warn(`[LongTask] renderer blocked ${duration}ms`, {
            component: 'LongTask',
            duration,
            start: Math.round(task.startTime),
          });
        }
      }).observe({ type: 'longtask', buffered: true });
    } catch {
      // The watch is a diagnostic; a webview without it runs the same.
    }
  }
  host.addEventListener('unload', () => {
    try {
      logger.cleanup();
    } catch {
      logger.error('Logger cleanup failed', { component: 'main' });
    }
  });
  host.document.addEventListener('contextmenu', (e) => e.preventDefault());
}
