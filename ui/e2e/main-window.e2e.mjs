#!/usr/bin/env node
// The main window's page in headless Chromium against the fake bridge, with a
// fake clock and the back end's `splash:ready` answer withheld:
//   - the splash: card, name, progress bar, "Starting...", the creep after a
//     step (54-55 after 10, never past 95 after 80), a status with a model,
//     the start-up error panel (details, Retry, Open logs, Exit);
//   - Exit ends the process (exit_app, else the shell's process exit);
//   - the bar mode after `bv:fully_ready`: the floating size per
//     floating_bar_size, topmost, no-activate, and 1500 ms later the hidden
//     pre-warmed settings window;
//   - in the wizard, `bv:error` opens the engine-error dialog (details, Copy,
//     the mascot's mood, focus cycling, Escape) and sends an OS notification.
// Writes screenshots of the splash's loading and error states and of the
// error dialog per theme to BRIMVALE_UI_SHOTS_DIR (default
// <repository>/build/ui-shots). Needs a built interface (npm run build) in
// BRIMVALE_UI_OUT_DIR or dist/. The last line is "main-window: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { advance, attribute, backEnd, click, count, createChecks, deliver, heldUntil, openMain, runBrowserSuite, settledShot, text } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const THEMES = ['dark', 'light', 'cream'];
const SPLASH_VIEWPORT = { width: 420, height: 280 };
const WIZARD_VIEWPORT = { width: 600, height: 720 };

const checks = createChecks();
const { check } = checks;

const progress = (page) => attribute(page, '.splash [role=progressbar]', 'aria-valuenow').then(Number);

async function splashChecks(browser, dist, theme) {
  const { calls, commands } = backEnd({ theme, onboarding_completed: true });
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const { context, page, errors } = await openMain(browser, bridge, SPLASH_VIEWPORT);
  try {
    check(`${theme}: splash card`, (await count(page, '.glass-card')) === 1, 'no .glass-card');
    check(`${theme}: product name`, (await text(page, '.splash-title')) === 'Brimvale', await text(page, '.splash-title'));
    check(`${theme}: starting status`, (await text(page, '.splash-status')) === 'Starting...', await text(page, '.splash-status'));
    const emitted = calls.filter((c) => c.cmd === 'plugin:event|emit' && c.args.event === 'splash:ready');
    check(`${theme}: splash:ready sent`, emitted.length === 1, `${emitted.length} times`);

    await deliver(page, bridge, 'splash:progress', 10);
    await page.clock.runFor(130_000);
    const crept = await progress(page);
    check(`${theme}: creep after 10`, crept >= 54 && crept <= 55, `at ${crept}`);
    bridge.emit('splash:progress', 80);
    // The new target must have reached the page before the clock jumps.
    for (const deadline = Date.now() + 20_000; (await progress(page)) <= crept && Date.now() < deadline; ) {
      await page.clock.runFor(100);
      await page.waitForTimeout(50);
    }
    await page.clock.runFor(100_000);
    const high = await progress(page);
    check(`${theme}: never past 95`, high <= 95 && high >= 90, `at ${high}`);
    await deliver(page, bridge, 'splash:status', { key: 'splash.loading_model', model: 'tiny' });
    const status = await text(page, '.splash-status');
    // Until the full dictionaries land the page shows the key itself.
    check(`${theme}: loading-model status`, status === 'Loading model tiny...' || status === 'splash.loading_model', status);
    await page.clock.runFor(1000);
    await settledShot(page, { path: join(shotsDir, `splash-loading-${theme}.png`) });

    await deliver(page, bridge, 'bv:error', { message: 'Model file is damaged', details: { path: '/models/tiny.bin', code: 22 } });
    await page.clock.runFor(300);
    // The error dialog opens over the splash as well; close it to see the panel.
    check(`${theme}: engine error dialog over the splash`, (await count(page, '[role=alertdialog]')) === 1, 'no alertdialog');
    await page.keyboard.press('Escape');
    await page.clock.runFor(300);
    const panel = (await text(page, '.splash-error')) ?? '';
    for (const wanted of [/Failed to start|splash\.error_title/, /Show details|splash\.show_details/, /Retry|splash\.retry/, /Open logs|splash\.open_logs/, /Exit|splash\.exit/]) {
      check(`${theme}: error panel shows ${wanted}`, wanted.test(panel), panel.replace(/\n/g, ' | '));
    }
    await click(page, '.splash-details-toggle');
    await page.clock.runFor(300);
    const details = await text(page, '.splash-details');
    check(`${theme}: details as two-space JSON`, details === '{\n  "path": "/models/tiny.bin",\n  "code": 22\n}', JSON.stringify(details));
    await settledShot(page, { path: join(shotsDir, `splash-error-${theme}.png`) });

    if (theme === 'dark') {
      const before = calls.length;
      await click(page, '.splash-action-primary');
      const readySince = () => calls.slice(before).filter((c) => c.cmd === 'plugin:event|emit' && c.args.event === 'splash:ready');
      // Once the first has come, a second would follow within the pause.
      await heldUntil(page, () => readySince().length > 0);
      await page.waitForTimeout(100);
      const again = readySince();
      check('Retry asks the back end again', again.length === 1, `${again.length} splash:ready after Retry`);
    }
    check(`${theme}: no page errors`, errors.length === 0, errors.join('; '));
  } finally {
    await context.close();
    await bridge.close();
  }
}

async function exitCheck(browser, dist) {
  const { calls, commands } = backEnd({ theme: 'dark' }, { exit_app: () => ({ ok: false, error: 'no shell' }) });
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const { context, page } = await openMain(browser, bridge, SPLASH_VIEWPORT);
  try {
    await click(page, '.splash-close');
    await heldUntil(page, () => calls.some((c) => c.cmd === 'plugin:process|exit'));
    const names = calls.map((c) => c.cmd);
    const exit = calls.find((c) => c.cmd === 'plugin:process|exit');
    check('Exit on the splash ends the process', names.includes('exit_app') && exit?.args.code === 0, names.slice(-4).join(', '));
  } finally {
    await context.close();
    await bridge.close();
  }
}

async function barModeCheck(browser, dist, barSize, expected) {
  const { calls, commands } = backEnd({ theme: 'dark', onboarding_completed: true, floating_bar_size: barSize });
  const bridge = await startFakeBridge({ distDir: dist, commands });
  // Page time moves only with the test, so the settings window's delay is
  // measured on the page's clock, not on a loaded machine's real seconds.
  const { context, page } = await openMain(browser, bridge, SPLASH_VIEWPORT, { paused: true });
  try {
    await deliver(page, bridge, 'bv:fully_ready', null);
    // Until the bar shows: the splash's minimum time, then the size switch.
    const barShown = () => calls.some((c, i) => c.cmd === 'plugin:window|show' && calls.slice(0, i).some((p) => p.cmd === 'set_window_no_activate'));
    for (let i = 0; i < 100 && !barShown(); i++) await advance(page, 50);
    const sizes = calls.filter((c) => c.cmd === 'plugin:window|set_size').map((c) => c.args.value);
    check(`bar ${barSize}: window size`, JSON.stringify(sizes.at(-1)) === JSON.stringify(expected), JSON.stringify(sizes));
    const names = calls.map((c) => c.cmd);
    for (const wanted of ['set_window_topmost', 'set_window_no_activate', 'plugin:window|show']) {
      check(`bar ${barSize}: ${wanted}`, names.includes(wanted), 'not called');
    }
    const topmost = calls.filter((c) => c.cmd === 'set_window_topmost').at(-1);
    check(`bar ${barSize}: always on top`, topmost?.args.enabled === true, JSON.stringify(topmost?.args));
    const view = await attribute(page, '[data-view]', 'data-view');
    check(`bar ${barSize}: floating view`, view === 'floating', view);
    if (barSize === 'normal') {
      // Only the settings window counts: the bar may open its own tooltip meanwhile.
      const created = () => calls.find((c) => c.cmd === 'plugin:webview|create_webview_window' && c.args?.options?.label === 'settings');
      await advance(page, 1400);
      check('settings not created before 1500 ms', created() === undefined, 'created early');
      await advance(page, 300);
      await heldUntil(page, () => created() !== undefined);
      const options = created()?.args.options;
      const ok =
        options?.label === 'settings' &&
        options.url === 'index.html?mode=settings&prewarm=1' &&
        options.title === 'Brimvale - Settings' &&
        options.width === 900 &&
        options.height === 700 &&
        options.minWidth === 600 &&
        options.minHeight === 400 &&
        options.visible === false;
      check('hidden pre-warmed settings window', ok, JSON.stringify(options));
    }
  } finally {
    await context.close();
    await bridge.close();
  }
}

async function errorDialogCheck(browser, dist, theme) {
  const { calls, commands } = backEnd({ theme, onboarding_completed: false, show_notifications: true });
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const { context, page, errors } = await openMain(browser, bridge, WIZARD_VIEWPORT);
  try {
    await deliver(page, bridge, 'bv:fully_ready', null);
    await advance(page, 1500);
    const view = await attribute(page, '[data-view]', 'data-view');
    check(`${theme}: wizard view`, view === 'onboarding', view);
    await deliver(page, bridge, 'bv:error', { code: 'BV-E5001', message: 'Engine init failed: os error 2', details: { path: '/x' } });
    const D = '[role=alertdialog]';
    check(`${theme}: alertdialog`, (await count(page, D)) === 1, 'none');
    const title = await text(page, `${D} h2`);
    check(`${theme}: title`, title === 'Engine error' || title === 'dialogs.error.engine_error', title);
    const message = await text(page, `${D} .message`);
    // The engine's failure to start is the program's own fault: the unexpected error, never the raw text.
    check(`${theme}: friendly message`, message === 'Unexpected error. See the logs for details (Settings → Advanced)' || message === 'errors.unexpected', message);
    check(`${theme}: sorry mascot`, (await attribute(page, `${D} .mascot`, 'data-mood')) === 'sorry', 'not sorry');
    await click(page, `${D} .details-toggle`);
    await page.waitForTimeout(50);
    const details = await text(page, `${D} .details`);
    check(`${theme}: details JSON`, details === '{\n  "path": "/x"\n}', JSON.stringify(details));
    await page.clock.runFor(300);
    // Nothing of the step paints over the dialog: every point of its card hits the card.
    const overdrawn = await page.evaluate((selector) => {
      const card = document.querySelector(selector);
      const box = card.getBoundingClientRect();
      const misses = [];
      // 16 px in from the edges: the rounded corners show the backdrop.
      for (let y = box.top + 16; y < box.bottom - 16; y += 12) {
        for (let x = box.left + 16; x < box.right - 16; x += 12) {
          const hit = document.elementFromPoint(x, y);
          if (!card.contains(hit)) misses.push(`${Math.round(x)},${Math.round(y)}: ${hit?.className ?? hit?.tagName}`);
        }
      }
      return misses.slice(0, 5);
    }, D);
    check(`${theme}: the Welcome step paints nothing over the dialog`, overdrawn.length === 0, overdrawn.join('; '));
    if (theme !== 'dark') await settledShot(page, { path: join(shotsDir, `error-dialog-${theme}.png`) });
    if (theme === 'dark') {
      await click(page, `${D} footer button`);
      // The copy is done when the dialog says so; the clipboard is read after.
      await heldUntil(page, async () => /Copied|common\.copied/.test(await text(page, D)));
      const clip = await page.evaluate(() => navigator.clipboard.readText());
      check('Copy: message, empty line, details', clip === `${message}\n\n{\n  "path": "/x"\n}`, JSON.stringify(clip));
      check('Copied shown', /Copied|common\.copied/.test(await text(page, D)), 'no copied text');
      await settledShot(page, { path: join(shotsDir, `error-dialog-${theme}.png`) });
      await page.clock.runFor(2300);
      check('mascot calm 2.2 s later', (await attribute(page, `${D} .mascot`, 'data-mood')) === 'calm', 'still sorry');
      await page.evaluate((d) => [...document.querySelectorAll(`${d} button`)].at(-1).focus(), D);
      await page.keyboard.press('Tab');
      const first = await page.evaluate(() => document.activeElement?.closest('[role=alertdialog]') !== null && document.activeElement === document.querySelector('[role=alertdialog] button'));
      check('Tab from the last button reaches the first', first, 'focus left the first button');
      await page.keyboard.press('Escape');
      await page.clock.runFor(300);
      // The fade runs on the document's own timeline, in real time.
      await heldUntil(page, async () => (await count(page, D)) === 0);
      check('Escape closes', (await count(page, D)) === 0, 'still open');
      const notify = calls.find((c) => c.cmd === 'plugin:notification|notify');
      check('OS notification sent', notify?.args.title === title, JSON.stringify(notify?.args));
    }
    check(`${theme}: no page errors`, errors.length === 0, errors.join('; '));
  } finally {
    await context.close();
    await bridge.close();
  }
}

await runBrowserSuite('main-window', checks, async (browser, dist) => {
  mkdirSync(shotsDir, { recursive: true });
  for (const theme of THEMES) await splashChecks(browser, dist, theme);
  await exitCheck(browser, dist);
  await barModeCheck(browser, dist, 'normal', { width: 176, height: 106 });
  await barModeCheck(browser, dist, 'large', { width: 200, height: 115 });
  await barModeCheck(browser, dist, 'mini', { width: 158, height: 99 });
  for (const theme of THEMES) await errorDialogCheck(browser, dist, theme);
});
