// The main window's one error dialog: what it shows, if anything.

import type { PresentedError } from '../app/errorPresenter';

export function createErrorDialogStore() {
  const state = $state({ current: null as PresentedError | null });
  return {
    get current() {
      return state.current;
    },
    open(error: PresentedError): void {
      state.current = error;
    },
    close(): void {
      state.current = null;
    },
  };
}

export const errorDialog = createErrorDialogStore();
