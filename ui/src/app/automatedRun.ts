// The page's automated-run flag: while it is up, views do not take the
// focus programmatically (the windows are driven by tests).
let active = false;

export const automatedRun = {
  get active(): boolean {
    return active;
  },
  raise(): void {
    active = true;
  },
};
