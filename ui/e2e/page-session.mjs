// Helpers of the browser tests that open the main window's page against the
// fake bridge: a back end answering every command (and recording them), the
// page opened with a fake clock, plain DOM reads and clicks, and the run of
// a whole test with its summary line.

import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { defaultDistDir } from './fake-bridge.mjs';

/** How long a page may take to load and mount on a loaded machine. */
const OPEN_MS = 90_000;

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

// Counts the bridge events the page has read off its event stream, in
// window.__e2eEventsSeen: the page hands each chunk to its handlers in the
// same task it arrives in, so once the count moved the page has acted on it.
export function countBridgeEvents() {
  const fetchFn = window.fetch;
  window.__e2eEventsSeen = 0;
  window.fetch = async (input, init) => {
    const response = await fetchFn(input, init);
    const url = String(input instanceof Request ? input.url : input);
    if (!url.includes('/events') || !response.body) return response;
    const decoder = new TextDecoder();
    let tail = '';
    const counter = new TransformStream({
      transform(chunk, controller) {
        const blocks = (tail + decoder.decode(chunk, { stream: true })).split('\n\n');
        tail = blocks.pop();
        controller.enqueue(chunk);
        window.__e2eEventsSeen += blocks.filter((b) => b.startsWith('data:')).length;
      },
    });
    return new Response(response.body.pipeThrough(counter), { status: response.status, statusText: response.statusText, headers: response.headers });
  };
}

/** How many bridge events the page has read so far. */
export const eventsSeen = (page) => page.evaluate(() => window.__e2eEventsSeen ?? 0);

/**
 * Sends one event through the fake bridge and waits in real time, the page's
 * clock untouched, until the page has read it (at most `ms`): on a loaded
 * machine the event can take longer than any fixed pause.
 */
export async function deliver(page, bridge, event, payload, ms = 15_000) {
  const before = await eventsSeen(page);
  bridge.emit(event, payload);
  for (const deadline = Date.now() + ms; Date.now() < deadline; ) {
    if ((await eventsSeen(page)) > before) return true;
    await page.waitForTimeout(20);
  }
  return false;
}

/**
 * Stops the page's running fake clock a moment ahead of its own time; from
 * then on page time moves only when the test moves it. A loaded machine may
 * let the page's time pass the chosen moment before the call lands (a pause
 * cannot go back), so it tries again from the page's new time.
 */
export async function pauseClock(page, aheadMs = 100) {
  for (let tries = 1; ; tries++) {
    const at = (await page.evaluate(() => Date.now())) + aheadMs;
    try {
      await page.clock.pauseAt(at);
      return;
    } catch (e) {
      if (tries >= 50 || !String(e).includes('to the past')) throw e;
    }
  }
}

/**
 * Waits in real time with the page's clock held (at most `ms`) until
 * `condition()` holds, for what needs no page time: a request in flight, a
 * window the page asks for. Answers whether it held.
 */
export async function heldUntil(page, condition, ms = 15_000) {
  for (const deadline = Date.now() + ms; Date.now() < deadline; ) {
    if (await condition()) return true;
    await page.waitForTimeout(50);
  }
  return condition();
}

/**
 * Opens the main page with a fake clock. With `paused` the page's time stands
 * still from the start and moves only when the test moves it, so a slow
 * machine's real seconds never reach the page's timers.
 */
export async function openMain(browser, bridge, viewport, { query = '', label = 'main', deviceScaleFactor = 1, paused = false } = {}) {
  const context = await browser.newContext({
    viewport,
    deviceScaleFactor,
    extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` },
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://127.0.0.1:${bridge.port}` });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await context.addInitScript(countBridgeEvents);
  // The pause lands a minute after the install: a loaded machine may take
  // seconds between the two calls, and a pause cannot go back in time.
  const installedAt = Date.now();
  await page.clock.install({ time: installedAt });
  if (paused) await page.clock.pauseAt(installedAt + 60_000);
  await page.goto(`http://127.0.0.1:${bridge.port}/${query}#token=${bridge.token}&label=${label}`, { waitUntil: 'load', timeout: OPEN_MS });
  await page.waitForFunction(() => document.querySelector('[data-view]') !== null, null, { polling: 50, timeout: OPEN_MS });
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
/**
 * The centre of the element `selector` in the viewport, read once the finite
 * animations that move it (its own and its ancestors', such as a card's
 * entrance) have ended; null without the element. CSS animations run on the
 * document's timeline in real time, not on the fake clock, so a loaded
 * machine may still be inside one: read this right before the pointer acts.
 */
export const settledCentre = (page, selector) =>
  page.evaluate(async (s) => {
    const el = document.querySelector(s);
    if (el === null) return null;
    const moving = () =>
      document.getAnimations().filter((a) => {
        const target = a.effect?.target;
        return a.playState === 'running' && a.effect.getComputedTiming().iterations !== Infinity && target?.contains?.(el);
      });
    for (let now = moving(); now.length > 0; now = moving()) {
      await Promise.all(now.map((a) => a.finished.catch(() => undefined)));
    }
    const r = el.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }, selector);
/** Moves the fake clock in small steps, letting real bridge round trips finish in between. */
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

/** The longest a shot waits for the page's animations to end by themselves. */
const SETTLE_LIMIT_MS = 3000;

/**
 * Waits until no finite animation or transition of the page runs (a theme's
 * 0.2 s colour change, a dialog's fade), so that a shot shows the page at
 * rest rather than a frame between two themes. Endless ones (a spinner, a
 * pulse) and paused ones run on. Waits in real time, on the page's own
 * animation timeline (which a paused test clock does not hold); what is
 * still running after SETTLE_LIMIT_MS is brought to its end.
 */
export async function settleAnimations(page) {
  const waitRound = () =>
    page.evaluate(async () => {
      const running = document.getAnimations().filter((a) => a.playState === 'running' && Number.isFinite(a.effect?.getComputedTiming().endTime));
      await Promise.all(running.map((a) => a.finished.catch(() => null)));
      return running.length;
    });
  const deadline = Date.now() + SETTLE_LIMIT_MS;
  while (Date.now() < deadline) {
    let timer;
    const left = await Promise.race([waitRound().catch(() => -1), new Promise((resolve) => (timer = setTimeout(() => resolve(-1), deadline - Date.now())))]);
    clearTimeout(timer);
    if (left === 0) return;
  }
  await page.evaluate(() => {
    for (const animation of document.getAnimations()) {
      if (animation.playState !== 'running' || !Number.isFinite(animation.effect?.getComputedTiming().endTime)) continue;
      try {
        animation.finish();
      } catch {
        // A stopped (zero-rate) animation cannot finish; it shows as it is.
      }
    }
  });
}

/** `target.screenshot(options)` (a page or a locator) once the page's animations have ended. */
export async function settledShot(target, options) {
  await settleAnimations(typeof target.page === 'function' ? target.page() : target);
  return target.screenshot(options);
}
