#!/usr/bin/env node
// The settings window against a running back end on the simulated shell,
// with the tiny Whisper model set up: every window the shell makes gets a
// Chromium page (window-pages.mjs).
//   - the tray's "Settings" creates the 900 x 700 window, which shows itself
//     and shows General, "Brimvale v0.1.0" and the loaded "tiny" ("Ready · tiny",
//     or "CPU (GPU unavailable) · tiny" on a machine without a usable GPU);
//   - the tray's "Recording history" shows the History page;
//   - after one dictation the words chip reads "2 words today";
//   - Escape twice (search text first) hides the window, and the page sent
//     set_setting {voice_commands_test_mode: false}.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_SPEECH_WAV=<wav> node e2e/settings-window-bridge.e2e.mjs
//
// The last line is "settings-window-bridge: N passed, N failed".

import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';
import { createChecks } from './page-session.mjs';
import { followShellWindows } from './window-pages.mjs';

const { origin, token, invoke, sim, shellWindow } = bridgeClient();
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const speech = process.env.BRIMVALE_SPEECH_WAV ?? '';
const MODEL_LOADING_ERROR = 'Model loading error: Model is loading, please wait';

const checks = createChecks();
const { failures, check } = checks;

async function waitFor(predicate, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate().catch(() => false);
    if (value) return value;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
}

const engine = (command, params = {}) => invoke('engine_command', { command, params });
const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.trim() ?? null, selector).catch(() => null);

async function dictateOnce() {
  const deadline = Date.now() + 240_000;
  for (;;) {
    try {
      await engine('start_recording');
      break;
    } catch (e) {
      if (!String(e.message).startsWith(MODEL_LOADING_ERROR) || Date.now() > deadline) throw e;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
  await sim('mic', { wav: speech });
  await new Promise((r) => setTimeout(r, 3500));
  await engine('stop_recording');
}

async function main() {
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
  await context.addInitScript(() => {
    if (!location.search.includes('mode=')) sessionStorage.setItem('bv_splash_completed', 'true');
  });
  const windows = await followShellWindows(context, { origin, token, log: (m) => process.env.E2E_VERBOSE && console.error(m) });
  if (!windows) throw new Error('the back end has no simulated shell');
  try {
    await engine('set_setting', { key: 'language', value: 'en' });
    await engine('set_setting', { key: 'voice_commands_test_mode', value: true });
    const main = await context.newPage();
    windows.adopt('main', main);
    const mainConsole = [];
    main.on('console', (m) => ['error', 'warning'].includes(m.type()) && mainConsole.push(m.text()));
    main.on('pageerror', (e) => mainConsole.push(e.message));
    await main.goto(`${origin}/#token=${token}&label=main`);
    const bar = await waitFor(() => main.evaluate(() => document.querySelector('[data-view]')?.getAttribute('data-view') === 'floating'), 60_000);
    if (!bar) {
      const view = await main.evaluate(() => document.querySelector('[data-view]')?.getAttribute('data-view') ?? 'none').catch(() => 'unknown');
      throw new Error(`the main page shows ${view}, not the bar: ${mainConsole.slice(-5).join(' | ')}`);
    }
    windows.start();

    const tray = await sim('tray', { item: 'settings' });
    check('tray settings accepted', tray?.ok !== false, JSON.stringify(tray));
    const created = await waitFor(async () => {
      const w = await shellWindow('settings');
      return w && w.width === 900 && w.height === 700 ? w : null;
    });
    check('settings window 900 x 700', Boolean(created), JSON.stringify(await shellWindow('settings')));
    check('settings window shows itself', Boolean(await waitFor(async () => (await shellWindow('settings'))?.visible === true, 20_000)),
      JSON.stringify(await shellWindow('settings')));
    await windows.waitFor('settings', true, 15_000);
    const page = windows.pages.get('settings');
    if (!page) throw new Error('no page for the settings window');
    const sent = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/invoke')) sent.push(request.postDataJSON());
    });
    check('General shows', Boolean(await waitFor(async () => (await text(page, '[data-page-title]')) === 'General', 30_000)), await text(page, '[data-page-title]'));
    check('version in the foot', Boolean(await waitFor(async () => (await text(page, '[data-settings-version]')) === 'Brimvale v0.1.0')),
      await text(page, '[data-settings-version]'));
    // Without a usable GPU the loaded model runs on the CPU, and the chip says so first.
    const loaded = ['Ready · tiny', 'CPU (GPU unavailable) · tiny'];
    check('model chip shows the loaded tiny model', Boolean(await waitFor(async () => loaded.includes(await text(page, '[data-chip="model"]')), 240_000)),
      await text(page, '[data-chip="model"]'));

    await sim('tray', { item: 'history' });
    check('tray history shows History', Boolean(await waitFor(async () => (await page.getAttribute('[data-settings-page]', 'data-settings-page')) === 'history')),
      await page.getAttribute('[data-settings-page]', 'data-settings-page'));

    await dictateOnce();
    check('words chip after one dictation', Boolean(await waitFor(async () => (await text(page, '[data-chip="words"]')) === '2 words today', 60_000)),
      await text(page, '[data-chip="words"]'));

    await page.fill('[data-settings-search]', 'abc');
    await page.keyboard.press('Escape');
    await page.waitForTimeout(300);
    check('first Escape keeps the window', (await shellWindow('settings'))?.visible === true, JSON.stringify(await shellWindow('settings')));
    await page.keyboard.press('Escape');
    check('second Escape hides the window', Boolean(await waitFor(async () => (await shellWindow('settings'))?.visible === false)),
      JSON.stringify(await shellWindow('settings')));
    // The page's write and its hide go out separately: the write is waited for.
    const resetSent = () => sent.find((b) => b?.cmd === 'engine_command' && b.args?.command === 'set_setting' && b.args.params?.key === 'voice_commands_test_mode');
    const reset = (await waitFor(async () => resetSent() !== undefined)) ? resetSent() : undefined;
    check('closing sends set_setting voice_commands_test_mode false', reset?.args.params.value === false, JSON.stringify(reset));
    check('the tester is off', Boolean(await waitFor(async () => (await engine('get_setting', { key: 'voice_commands_test_mode' })) === false)), 'still on');
  } finally {
    await windows.stop();
    await browser.close();
  }
}

try {
  await main();
} catch (e) {
  failures.push(`unexpected error: ${e.stack ?? e}`);
}
for (const f of failures) console.error(`FAIL: ${f}`);
console.log(`settings-window-bridge: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
