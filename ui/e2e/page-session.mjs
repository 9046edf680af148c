// Helpers of the browser tests that open the main window's page against the
// fake bridge: a back end answering every command (and recording them), the
// page opened with a fake clock, plain DOM reads and clicks, and the run of
// a whole test with its summary line.

import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { defaultDistDir } from './fake-bridge.mjs';

/**
 * A back end that answers every command; `calls` records them in order.
 * `overrides` answers shell commands by name, `engine` engine commands by
 * name (each a function of the params giving {ok, value} or {ok, error}).
 */
export function backEnd(settings, overrides = {}, engine = {}) {
  const calls = [];
  const answer = (cmd, args) => {
    calls.push({ cmd, args });
    if (overrides[cmd]) return overrides[cmd](args);
    if (cmd === 'engine_command') {
      if (engine[args.command]) return engine[args.command](args.params ?? {});
      if (args.command === 'get_settings') return { ok: true, value: settings };
      if (args.command === 'get_e2e_mode') return { ok: true, value: { active: false } };
      return { ok: true, value: null };
    }
    if (cmd === 'plugin:window|scale_factor') return { ok: true, value: 1 };
    if (cmd === 'plugin:window|inner_size') {
      const last = [...calls].reverse().find((c) => c.cmd === 'plugin:window|set_size');
      return { ok: true, value: last?.args.value ?? { width: 420, height: 280 } };
    }
    if (cmd === 'plugin:window|get_all_windows') return { ok: true, value: ['main'] };
    if (cmd === 'plugin:window|current_monitor') {
      return { ok: true, value: { name: 'm', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scale_factor: 1 } };
    }
    if (cmd === 'plugin:notification|is_permission_granted') return { ok: true, value: true };
    return { ok: true, value: null };
  };
  return { calls, commands: new Proxy({}, { get: (_t, cmd) => (args) => answer(String(cmd), args) }) };
}

export async function openMain(browser, bridge, viewport, { query = '', label = 'main', deviceScaleFactor = 1 } = {}) {
  const context = await browser.newContext({
    viewport,
    deviceScaleFactor,
    extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` },
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://127.0.0.1:${bridge.port}` });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.clock.install();
  await page.goto(`http://127.0.0.1:${bridge.port}/${query}#token=${bridge.token}&label=${label}`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelector('[data-view]') !== null, null, { polling: 50 });
  await page.clock.runFor(100);
  return { context, page, errors };
}

// Locators poll on the page's animation frames, which the fake clock holds:
// the page is read and clicked through plain DOM calls instead.
/** Puts the page in a theme the way the app's theme store does (classes on the root and body). */
export const applyTheme = (page, theme) =>
  page.evaluate((t) => {
    const root = document.documentElement;
    root.classList.toggle('light', t !== 'dark');
    root.classList.toggle('dark', t === 'dark');
    root.classList.toggle('cream', t === 'cream');
    document.body.classList.toggle('light-theme', t !== 'dark');
  }, theme);
export const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.innerText ?? null, selector);
export const attribute = (page, selector, name) => page.evaluate(([s, n]) => document.querySelector(s)?.getAttribute(n) ?? null, [selector, name]);
export const count = (page, selector) => page.evaluate((s) => document.querySelectorAll(s).length, selector);
export const click = (page, selector) => page.evaluate((s) => document.querySelector(s)?.click(), selector);
/** Moves the fake clock in small steps, letting real bridge round trips finish in between. */
/**
 * Stops the page's clock where it is: an installed clock otherwise flows with
 * real time too, so on a loaded machine a page timer can fire between two
 * steps of a case. Retries when real time overtook the chosen instant.
 */
export async function pauseClock(page) {
  for (let attempt = 0; ; attempt++) {
    try {
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 50));
      return;
    } catch (error) {
      if (attempt >= 20 || !String(error).includes('past')) throw error;
    }
  }
}

export async function advance(page, ms, step = 50) {
  for (let done = 0; done < ms; done += step) {
    await page.clock.runFor(Math.min(step, ms - done));
    await page.waitForTimeout(10);
  }
}

const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

/** Named checks of one browser test: `check(name, ok, detail)` counts or records a failure. */
export function createChecks() {
  const failures = [];
  let passed = 0;
  return {
    failures,
    check(name, ok, detail = '') {
      if (ok) passed++;
      else failures.push(`${name}: ${detail}`);
    },
    get passed() {
      return passed;
    },
  };
}

/**
 * Runs `body(browser, dist)` on the built interface in headless Chromium,
 * prints every failure and the line "<name>: N passed, N failed", and ends
 * the process with the matching status.
 */
export async function runBrowserSuite(name, checks, body) {
  try {
    const dist = defaultDistDir();
    if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built interface in ${dist}: run npm run build first`);
    const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
    try {
      await body(browser, dist);
    } finally {
      await browser.close();
    }
  } catch (e) {
    checks.failures.push(`unexpected error: ${e.stack ?? e}`);
  }
  for (const f of checks.failures) console.error(`FAIL: ${f}`);
  console.log(`${name}: ${checks.passed} passed, ${checks.failures.length} failed`);
  process.exit(checks.failures.length > 0 ? 1 : 0);
}
