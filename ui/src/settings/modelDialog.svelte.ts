// Whether a model page's catalogue or delete dialog is open, window-wide.
// The pages set it while such a dialog shows; the settings frame reads it
// (Escape then leaves the window open and the close button is hidden).

const state = $state<{ open: boolean }>({ open: false });

export const modelDialog = {
  get open(): boolean {
    return state.open;
  },
};

export function setModelDialogOpen(open: boolean): void {
  state.open = open;
}
