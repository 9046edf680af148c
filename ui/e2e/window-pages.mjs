// Opens a browser page for every window the back end's simulated shell
// creates, as the shell itself would give each window a webview: the page
// loads the window's own URL from the bridge and says its label like the
// main page does (#token=…&label=…). A window that goes away closes its page.
//
// The windows are read from GET /sim/state ("shell_windows"), which a back
// end in automated-run mode answers; without it (404) nothing is followed.

const DEFAULT_INTERVAL_MS = 100;

/** The address at which a page stands for the window `label` showing `url`. */
export function windowPageUrl(origin, url, token, label) {
  const page = new URL(url || 'index.html', `${origin}/`);
  // Pages stay on the bridge, as the shell keeps them inside the interface.
  const local = new URL(`${page.pathname}${page.search}`, `${origin}/`);
  const fragment = new URLSearchParams(page.hash.replace(/^#/, ''));
  fragment.set('token', token);
  fragment.set('label', label);
  local.hash = fragment.toString();
  return local.toString();
}

/**
 * Follows the simulated shell's windows in `context`. `adopt(label, page)`
 * registers a page opened by the caller (the main window's). Answers null
 * when the back end has no simulated shell.
 */
export async function followShellWindows(context, { origin, token, intervalMs = DEFAULT_INTERVAL_MS, log = () => {} }) {
  const headers = { Authorization: `Bearer ${token}` };
  const readWindows = async () => {
    const res = await fetch(`${origin}/sim/state`, { headers });
    if (!res.ok) return null;
    const state = await res.json();
    return Array.isArray(state?.shell_windows) ? state.shell_windows : null;
  };
  if ((await readWindows()) === null) return null;

  const pages = new Map();
  const opening = new Set();
  let stopped = false;

  async function sync() {
    const windows = await readWindows().catch(() => null);
    if (windows === null || stopped) return;
    const labels = new Set(windows.map((w) => w.label));
    for (const w of windows) {
      if (stopped) return;
      if (pages.has(w.label) || opening.has(w.label)) continue;
      opening.add(w.label);
      const page = await context.newPage();
      page.on('pageerror', (e) => log(`[${w.label} page error] ${e.message}`));
      const address = windowPageUrl(origin, w.url, token, w.label);
      await page.goto(address, { waitUntil: 'domcontentloaded' }).catch((e) => log(`[${w.label}] ${e.message}`));
      pages.set(w.label, page);
      opening.delete(w.label);
      log(`[harness] opened a page for window "${w.label}"`);
    }
    for (const [label, page] of pages) {
      if (labels.has(label)) continue;
      pages.delete(label);
      await page.close().catch(() => {});
      log(`[harness] closed the page of window "${label}"`);
    }
  }

  let timer = null;
  // The pass under way: stop() waits for it, so that the caller may close
  // the browser afterwards without a page being opened in it meanwhile.
  let passing = null;
  const tick = async () => {
    passing = sync();
    await passing;
    if (!stopped) timer = setTimeout(tick, intervalMs);
  };

  return {
    pages,
    adopt(label, page) {
      pages.set(label, page);
    },
    start() {
      void tick();
    },
    async stop() {
      stopped = true;
      clearTimeout(timer);
      await passing?.catch(() => {});
    },
    /** Waits until the window `label` has a page (or, `present` false, none). */
    async waitFor(label, present = true, timeoutMs = 10_000) {
      const deadline = Date.now() + timeoutMs;
      while (pages.has(label) !== present) {
        if (Date.now() > deadline) return false;
        await new Promise((r) => setTimeout(r, intervalMs));
      }
      return true;
    },
  };
}
