// Helpers of the settings pages' browser suites: one settings window on a
// fresh fake bridge (a chosen page, a fake back end that records every call),
// plain DOM reads, and polling waits on real time.

import { startFakeBridge } from './fake-bridge.mjs';
import { backEnd, countBridgeEvents } from './page-session.mjs';

export const WAIT_MS = 30_000;
export const VIEWPORT = { width: 900, height: 700 };
export const BASE_SETTINGS = { theme: 'dark', language: 'en', updater_auto_check_enabled: false, onboarding_completed: true };

export async function waitFor(predicate, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  return false;
}

/**
 * The settings window on `section`, against a fake back end: `settings` laid
 * over the base, `engine` answering engine commands by name (a function of the
 * params giving {ok, value} or {ok, error}, or a promise of one).
 */
export async function openSettingsPage(browser, dist, { section, settings = {}, engine = {}, overrides = {}, theme } = {}) {
  const all = { ...BASE_SETTINGS, ...(theme ? { theme } : {}), ...settings };
  const { calls, commands } = backEnd(all, { 'plugin:app|version': () => ({ ok: true, value: '0.1.0' }), ...overrides }, engine);
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const context = await browser.newContext({ viewport: VIEWPORT, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  // The page counts the bridge events it has read, for deliver().
  await context.addInitScript(countBridgeEvents);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings&section=${section}#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector(`[data-settings-page="${section}"]`, { timeout: WAIT_MS });
  await waitFor(() => calls.some((c) => c.cmd === 'plugin:event|emit' && c.args.event === 'bv:settings_window_ready'));
  return {
    calls,
    bridge,
    page,
    errors,
    engineCalls: (command) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === command),
    settingWrites: (key) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === 'set_setting' && c.args.params?.key === key).map((c) => c.args.params.value),
    emits: (event) => calls.filter((c) => c.cmd === 'plugin:event|emit' && c.args.event === event).map((c) => c.args.payload),
    async close() {
      await context.close();
      await bridge.close();
    },
  };
}

export const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.replace(/\s+/g, ' ').trim() ?? null, selector);
export const attrOf = (page, selector, name) => page.evaluate(([s, n]) => document.querySelector(s)?.getAttribute(n) ?? null, [selector, name]);
export const exists = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector);
export const clickOn = (page, selector) => page.evaluate((s) => document.querySelector(s)?.click(), selector);

/** Opens the drop-down `#id` and picks the option whose label is `label`; false when it is not listed. */
export async function chooseOption(page, id, label) {
  await clickOn(page, `#${id}`);
  const listed = await waitFor(() => page.evaluate(() => document.querySelector('[role="listbox"]') !== null), 2000);
  if (!listed) return false;
  return page.evaluate((wanted) => {
    const option = [...document.querySelectorAll('[role="listbox"] [role="option"]')].find((o) => o.textContent.trim() === wanted);
    option?.click();
    return option !== undefined;
  }, label);
}

/** The labels of the drop-down `#id`'s options (the list is opened and closed again). */
export async function optionLabels(page, id) {
  await clickOn(page, `#${id}`);
  await waitFor(() => page.evaluate(() => document.querySelector('[role="listbox"]') !== null), 2000);
  const labels = await page.evaluate(() => [...document.querySelectorAll('[role="listbox"] [role="option"]')].map((o) => o.textContent.trim()));
  await clickOn(page, `#${id}`);
  return labels;
}

/** Whether the page's background is light (the luminance of the document's background colour). */
export const pageIsLight = (page) =>
  page.evaluate(() => {
    const root = document.documentElement;
    return root.classList.contains('light');
  });
