#!/usr/bin/env node
// The General page against the running program on the simulation, with
// settings.json made from the default settings (English) and the tiny model:
// insertion defaults, readiness, start at login, run as administrator (none on
// this system), error reports and their install id, the
// diagnostics copied and saved through the simulated shell's dialog, the
// language switch, and the first-run wizard hiding the settings window.
// settings.json is read from BRIMVALE_DATA_DIR.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_DATA_DIR=<dir> node e2e/general-page-settings-bridge.e2e.mjs
//
// The last line is "general-page-settings-bridge: N passed, N failed".

import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';
import { createChecks } from './page-session.mjs';

const { origin, token, headers, invoke, sim, simState, shellWindow } = bridgeClient();
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const dataDir = process.env.BRIMVALE_DATA_DIR ?? '';
const TEST_KEY = 'sk-test-general-page-0123456789';
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const checks = createChecks();
const { failures, check } = checks;

async function waitFor(predicate, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate().catch(() => false);
    if (value) return value;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
}
const stored = () => JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8'));
const engine = (command, params = {}) => invoke('engine_command', { command, params });

/** The bridge's event names, collected from now on. */
async function eventStream() {
  const seen = [];
  const controller = new AbortController();
  const response = await fetch(`${origin}/events`, { headers, signal: controller.signal });
  void (async () => {
    const decoder = new TextDecoder();
    let buffer = '';
    try {
      for await (const chunk of response.body) {
        buffer += decoder.decode(chunk, { stream: true });
        let end;
        while ((end = buffer.indexOf('\n\n')) !== -1) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          for (const line of block.split('\n')) if (line.startsWith('data: ')) seen.push(JSON.parse(line.slice(6)).event);
        }
      }
    } catch {
      // Closed by the test.
    }
  })();
  return { names: () => [...seen], close: () => controller.abort() };
}

async function main() {
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const events = await eventStream();
  try {
    await engine('set_setting', { key: 'openai_api_key', value: TEST_KEY });
    // The settings window as the shell knows it, shown, so that the wizard can hide it.
    await invoke('plugin:webview|create_webview_window', {
      options: { label: 'settings', url: 'index.html?mode=settings', title: 'Settings', width: 900, height: 700, visible: true, decorations: false },
    });
    const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const sent = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/invoke')) sent.push(request.postDataJSON());
    });
    const engineSent = (command) => sent.filter((b) => b?.cmd === 'engine_command' && b.args?.command === command);
    const text = (selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.trim() ?? null, selector);
    const toasts = () => page.evaluate(() => [...document.querySelectorAll('[data-toast-id]:not(.hidden) .message')].map((e) => e.textContent.trim()));
    const hasToast = (wanted) => waitFor(async () => (await toasts()).includes(wanted));
    const checked = (id) => page.evaluate((i) => document.getElementById(i)?.checked ?? null, id);

    await page.goto(`${origin}/?mode=settings&section=general#token=${token}&label=settings`, { waitUntil: 'load' });
    check('the page shows', Boolean(await waitFor(async () => (await text('#insertMethod')) !== null, 30_000)), await page.content());

    // Text insertion from the default settings.
    check('the default method is Clipboard paste', (await text('#insertMethod')) === 'Clipboard paste', await text('#insertMethod'));
    check('the default paste delay is 50 ms', (await text('[data-setting-label="Paste delay"] .value')) === '50 ms', await text('[data-setting-label="Paste delay"] .value'));
    check('the default auto-close is Off', (await text('#resultAutoClose')) === 'Off', await text('#resultAutoClose'));
    await page.click('#autoInsertText');
    check('auto-insert off leaves the toggle and the auto-close list', Boolean(await waitFor(async () => (await text('#insertMethod')) === null && (await text('#resultAutoClose')) !== null)));
    check('auto-insert off is stored', Boolean(await waitFor(async () => stored().auto_insert === false)));
    await page.click('#autoInsertText');

    // Readiness with the tiny model and the simulated microphone.
    check('ready to dictate', Boolean(await waitFor(async () => (await text('[data-readiness-heading]')) === 'Ready to dictate', 60_000)), await text('[data-readiness-heading]'));

    // Start at login. The program refuses an executable in a temporary or
    // downloads folder, which the build is in when the checkout is; the
    // simulation reports one in a plain folder, whatever the checkout's place.
    await sim('current_exe', { exe: '/usr/bin/true' });
    await page.click('#autoStart');
    check('on sends enable_autostart', Boolean(await waitFor(async () => engineSent('enable_autostart').length === 1)));
    check('the back end then says enabled', Boolean(await waitFor(async () => (await engine('get_autostart_status'))?.enabled === true)));
    await page.click('#autoStart');
    check('off sends disable_autostart', Boolean(await waitFor(async () => engineSent('disable_autostart').length === 1)));
    check('the back end then says disabled', Boolean(await waitFor(async () => (await engine('get_autostart_status'))?.enabled === false)));
    await sim('current_exe', { exe: null });

    // Run as administrator: the simulation has no elevation, as Linux, so the page offers none.
    check('no run-as-administrator row', (await page.$('#runAsAdmin')) === null);
    check('the back end says it is not supported', (await engine('get_run_as_admin_status'))?.supported === false);

    // Error reports and their install id.
    await page.click('#errorReporting');
    check('on stores a version-4 UUID', Boolean(await waitFor(async () => UUID4.test(stored().error_reporting_install_id ?? ''))), JSON.stringify(stored().error_reporting_install_id));
    const first = stored().error_reporting_install_id;
    await page.click('#errorReporting');
    check('off stores ""', Boolean(await waitFor(async () => stored().error_reporting_install_id === '')), JSON.stringify(stored().error_reporting_install_id));
    await page.click('#errorReporting');
    check('on again stores a new UUID', Boolean(await waitFor(async () => UUID4.test(stored().error_reporting_install_id ?? '') && stored().error_reporting_install_id !== first)));

    // Copy diagnostics.
    await page.click('[data-copy-diagnostics]');
    check('copy shows Copied', await hasToast('Copied'), JSON.stringify(await toasts()));
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    check('the bundle is on the clipboard', copied.length > 100, copied.slice(0, 200));
    check('the bundle holds no API key', !copied.includes(TEST_KEY));

    // Save diagnostics: dismissed, then a path chosen.
    const requests = async () => (await simState()).dialogs?.requests ?? [];
    const before = (await requests()).length;
    await sim('dialog', { dismiss: true });
    await page.click('[data-save-diagnostics]');
    const request = await waitFor(async () => (await requests())[before]);
    check('the save request proposes the file name', request?.proposed_name === 'brimvale-diagnostics.md', JSON.stringify(request));
    check('with the Markdown filter', JSON.stringify(request?.filters) === '[{"extensions":["md"],"name":"Markdown"}]' || JSON.stringify(request?.filters) === '[{"name":"Markdown","extensions":["md"]}]', JSON.stringify(request?.filters));
    check('dismissing leaves the button enabled', Boolean(await waitFor(() => page.evaluate(() => document.querySelector('[data-save-diagnostics]').disabled === false))));
    check('dismissing exports nothing', engineSent('export_diagnostics').length === 0);
    // Outside the data folder, where the back end refuses to write.
    const folder = mkdtempSync(join(tmpdir(), 'brimvale-diagnostics-'));
    try {
      const target = join(folder, 'brimvale-diagnostics.md');
      await sim('dialog', { choose: target });
      await page.click('[data-save-diagnostics]');
      check('a chosen path shows Diagnostics saved', await hasToast('Diagnostics saved'), JSON.stringify(await toasts()));
      check('and the file is written', existsSync(target) && readFileSync(target, 'utf8').length > 100);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }

    // English → Русский.
    await page.click('#language');
    await page.click('[role="option"]:has-text("Русский")');
    check('the page turns Russian', Boolean(await waitFor(async () => (await text('label[for="autoStart"]')) === 'Запуск при входе в систему')), await text('label[for="autoStart"]'));
    check('bv_language is ru', (await page.evaluate(() => localStorage.getItem('bv_language'))) === 'ru');
    check('language ru is stored', Boolean(await waitFor(async () => stored().language === 'ru')), JSON.stringify(stored().language));

    // The first-run wizard.
    await page.click('[data-rerun-wizard]');
    await waitFor(async () => (await text('[data-component="confirm-dialog"]')) !== null);
    await page.click('[data-component="confirm-dialog"] button:has-text("Запустить мастер")');
    check('onboarding_completed false is stored', Boolean(await waitFor(async () => stored().onboarding_completed === false)), JSON.stringify(stored().onboarding_completed));
    check('bv:rerun_onboarding is sent', Boolean(await waitFor(async () => events.names().includes('bv:rerun_onboarding'))));
    check('the settings window is hidden', Boolean(await waitFor(async () => (await shellWindow('settings'))?.visible === false)), JSON.stringify(await shellWindow('settings')));
    check('no page errors', errors.length === 0, errors.join('; '));
    await context.close();
  } finally {
    events.close();
    await browser.close();
  }
}

try {
  await main();
} catch (e) {
  failures.push(`unexpected error: ${e.stack ?? e}`);
}
for (const f of failures) console.error(`FAIL: ${f}`);
console.log(`general-page-settings-bridge: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
