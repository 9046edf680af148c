// The tour state of one settings window: the active tour and its step, and
// the completion records every window shares through localStorage.

import { logger } from '../../app/logger';
import { tourForPage, type Tour } from './tours';

export const TOUR_DONE_PREFIX = 'bv-tour-done:';

type Store = Pick<Storage, 'getItem' | 'setItem'>;

function browserStorage(): Store | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function createTourStore(storage: () => Store | null = browserStorage, log = (m: string) => logger.info(m, { component: 'Tours' })) {
  let active = $state<Tour | null>(null);
  let step = $state(0);
  // Bumped on every completion so readers of isDone follow it.
  let records = $state(0);

  function isDone(id: string): boolean {
    void records;
    try {
      return storage()?.getItem(TOUR_DONE_PREFIX + id) === '1';
    } catch {
      return false;
    }
  }

  function markDone(id: string): void {
    try {
      storage()?.setItem(TOUR_DONE_PREFIX + id, '1');
    } catch {
      // Without storage the tour simply never counts as done.
    }
    records++;
  }

  function start(tour: Tour): void {
    active = tour;
    step = 0;
    log(`Tour started: ${tour.id}`);
  }

  function end(completed: boolean): void {
    const tour = active;
    if (tour === null) return;
    if (completed) markDone(tour.id);
    active = null;
    step = 0;
    log(`Tour ended: ${tour.id} (${completed ? 'completed' : 'skipped'})`);
  }

  return {
    get active(): Tour | null {
      return active;
    },
    get step(): number {
      return step;
    },
    start,
    end,
    next(): void {
      if (active === null) return;
      if (step >= active.steps.length - 1) end(true);
      else step++;
    },
    back(): void {
      if (step > 0) step--;
    },
    isDone,
    markDone,
    tourForPage,
  };
}

export type TourStore = ReturnType<typeof createTourStore>;

/** The store of this settings window. */
export const tourStore = createTourStore();
