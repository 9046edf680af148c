#!/usr/bin/env node
// The Advanced settings page served by the running program on the
// simulation, in headless Chromium as the settings window's page: clamped
// fields written to settings.json, the SSL confirmation, the logging level,
// export (the proposed name, no API key in the file) and import, reset, the
// open commands, the program list, and the live log viewer fed by the real
// back end's log records and by events sent through the bridge.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_DATA_DIR=<dir> node e2e/advanced-page-bridge.e2e.mjs
//
// The last line is "advanced-page-bridge: N passed, N failed".

import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';
import { createChecks } from './page-session.mjs';

const bridge = bridgeClient();
const dataDir = process.env.BRIMVALE_DATA_DIR ?? '';
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const checks = createChecks();
const { failures, check } = checks;
const PROGRAM = '/opt/tools/render-farm';
// Files the user picks: outside the program's own folders, which it refuses to write into.
const userDir = mkdtempSync(join(tmpdir(), 'brimvale-advanced-'));

async function waitFor(predicate, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate().catch(() => false);
    if (value) return value;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
}

const stored = () => JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8'));
const textOf = (page, s) => page.evaluate((sel) => document.querySelector(sel)?.textContent?.trim() ?? null, s);
const exists = (page, s) => page.evaluate((sel) => document.querySelector(sel) !== null, s);
const logLines = (page) => page.evaluate(() => [...document.querySelectorAll('[data-log-line]')].map((l) => l.textContent.replace(/\s+/g, ' ').trim()));
const bodyText = (page) => page.evaluate(() => document.body.innerText);

async function enterNumber(page, field, value) {
  await page.evaluate(
    ([f, v]) => {
      const input = document.querySelector(`[data-number-field="${f}"]`);
      input.value = v;
      input.dispatchEvent(new Event('change', { bubbles: true }));
    },
    [field, value],
  );
}

async function choose(page, trigger, label) {
  await page.click(trigger);
  await page.locator('.dropdown-option', { hasText: label }).first().click();
}

async function confirmDialog(page, action) {
  await page.waitForSelector('[data-component="confirm-dialog"]');
  await page.click(`[data-component="confirm-dialog"] [data-action="${action}"]`);
  await waitFor(async () => !(await exists(page, '[data-component="confirm-dialog"]')));
}

async function openPage(browser, sent) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('request', (r) => {
    if (r.url().endsWith('/invoke') && r.method() === 'POST') sent.push(JSON.parse(r.postData() ?? '{}'));
  });
  await page.goto(`${bridge.origin}/?mode=settings&section=advanced#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page-view="advanced"]', { timeout: 20000 });
  await waitFor(() => Promise.resolve(sent.some((b) => b.args?.command === 'get_history_stats')));
  await page.waitForTimeout(300);
  return { context, page, errors };
}

const settingWrites = (sent, key) => sent.filter((b) => b.cmd === 'engine_command' && b.args?.command === 'set_setting' && b.args.params?.key === key);

async function main(browser) {
  const sent = [];
  let { context, page, errors } = await openPage(browser, sent);

  // Clamped fields reach settings.json.
  for (const [field, entered, value] of [
    ['openai_timeout', '2', 5],
    ['remote_server_timeout', '0', 1],
    ['log_max_size_mb', '2000', 500],
  ]) {
    await enterNumber(page, field, entered);
    check(`${field} ${entered} stores ${value}`, await waitFor(async () => stored()[field] === value), JSON.stringify(stored()[field]));
  }

  // SSL: cancel sends nothing, OK writes true.
  await page.evaluate(() => document.querySelector('#sslRemoteServerDisabled').click());
  await confirmDialog(page, 'cancel');
  await page.waitForTimeout(300);
  check('SSL cancel sends no set_setting', settingWrites(sent, 'disable_ssl_remote_server').length === 0);
  check('SSL cancel leaves the setting false', stored().disable_ssl_remote_server !== true);
  await page.evaluate(() => document.querySelector('#sslRemoteServerDisabled').click());
  await confirmDialog(page, 'confirm');
  check('SSL OK writes true', await waitFor(async () => stored().disable_ssl_remote_server === true));

  await choose(page, '#loggingLevel', 'WARN');
  check('logging level WARN is accepted and stored', await waitFor(async () => stored().logging_level === 'WARN'), JSON.stringify(stored().logging_level));

  // Export with a key set: the dialog proposes the dated name, the file holds no key.
  await bridge.invoke('engine_command', { command: 'set_setting', params: { key: 'openai_api_key', value: 'sk-test-secret-123' } });
  const exported = join(userDir, 'exported-settings.json');
  await bridge.sim('dialog', { choose: exported });
  const before = (await bridge.simState()).dialogs?.requests?.length ?? 0;
  await page.click('[data-export-settings]');
  check('export shows its success toast', await waitFor(async () => (await bodyText(page)).includes('Settings exported successfully')));
  const requests = (await bridge.simState()).dialogs?.requests ?? [];
  const request = requests.at(-1);
  const name = `brimvale-settings-${new Date().toISOString().slice(0, 10)}.json`;
  check('the save dialog proposes the dated name', requests.length > before && request?.kind === 'save' && (request.proposed_name === name || String(request.initial_path ?? '').endsWith(name)), JSON.stringify(request));
  check('the save dialog filters JSON', request?.filters?.length === 1 && request.filters[0].name === 'JSON' && JSON.stringify(request.filters[0].extensions) === '["json"]', JSON.stringify(request?.filters));
  const file = JSON.parse(readFileSync(exported, 'utf8'));
  check('the export holds no API key', file.openai_api_key === '' && !readFileSync(exported, 'utf8').includes('sk-test-secret-123'), JSON.stringify(file.openai_api_key));

  // The live viewer: the export's INFO line within 2 s, hidden by WARN+.
  const shownLine = await waitFor(async () => (await logLines(page)).some((l) => l.startsWith('INFO') && l.includes('Settings exported to')), 2000);
  check('the export\'s INFO line appears within 2 s', shownLine, JSON.stringify((await logLines(page)).slice(-5)));
  await choose(page, '#logLevelFilter', 'WARN+');
  check('WARN+ hides it', await waitFor(async () => !(await logLines(page)).some((l) => l.includes('Settings exported to'))));
  await choose(page, '#logLevelFilter', 'All levels');
  await bridge.emit('log://log', { level: 5, message: '\u001b[31mred\u001b[0m' });
  await bridge.emit('log://log', { level: 3, message: '<img src=x onerror=alert(1)>' });
  check('a coloured record shows "red"', await waitFor(async () => (await logLines(page)).includes('ERROR red')), JSON.stringify((await logLines(page)).slice(-3)));
  check('markup shows as text', await waitFor(async () => (await logLines(page)).includes('INFO <img src=x onerror=alert(1)>')));
  check('no image was made', !(await exists(page, '[data-log-box] img')));

  // Open commands reach the simulated desktop.
  await page.click('[data-open-logs]');
  await page.click('[data-open-config]');
  const opened = await waitFor(async () => {
    const list = (await bridge.simState()).opened ?? [];
    return list.some((p) => p.endsWith('logs')) && list.some((p) => p.endsWith('settings.json')) ? list : false;
  });
  check('the logs folder and settings.json are opened', Boolean(opened), JSON.stringify((await bridge.simState()).opened));

  // Import: the exported file, then a text file that is no JSON.
  await enterNumber(page, 'openai_timeout', '300');
  await waitFor(async () => stored().openai_timeout === 300);
  await bridge.sim('dialog', { choose: exported });
  await page.click('[data-import-settings]');
  check('import shows its success toast', await waitFor(async () => (await bodyText(page)).includes('Settings imported successfully')));
  check('the page shows the imported values', await waitFor(async () => (await page.inputValue('[data-number-field="openai_timeout"]')) === '5'));
  const notJson = join(userDir, 'notes.txt');
  writeFileSync(notJson, 'these are notes, not settings');
  await bridge.sim('dialog', { choose: notJson });
  await page.click('[data-import-settings]');
  check('a file that is no JSON fails to import', await waitFor(async () => (await bodyText(page)).includes('Failed to import settings')));

  // Reset puts the time-out back to 120.
  await enterNumber(page, 'openai_timeout', '300');
  await waitFor(async () => stored().openai_timeout === 300);
  await page.click('[data-reset-settings]');
  await confirmDialog(page, 'confirm');
  check('reset stores 120 again', await waitFor(async () => stored().openai_timeout === 120), JSON.stringify(stored().openai_timeout));
  check('reset shows 120', await waitFor(async () => (await page.inputValue('[data-number-field="openai_timeout"]')) === '120'));

  // Programs: the same path twice gives one line; removing writes [].
  if (!(await exists(page, '[data-add-program]'))) await page.evaluate(() => document.querySelector('#autoUnloadEnabled').click());
  await page.waitForSelector('[data-add-program]');
  for (let i = 0; i < 2; i++) {
    await bridge.sim('dialog', { choose: PROGRAM });
    await page.click('[data-add-program]');
    await waitFor(async () => JSON.stringify(stored().auto_unload_programs) === JSON.stringify([PROGRAM]));
    await page.waitForTimeout(200);
  }
  check('the same program twice gives one line', (await page.evaluate(() => document.querySelectorAll('[data-program]').length)) === 1);
  await page.click('[data-remove-program]');
  check('removing writes []', await waitFor(async () => JSON.stringify(stored().auto_unload_programs) === '[]'));
  await bridge.sim('dialog', { choose: PROGRAM });
  await page.click('[data-add-program]');
  check('the program is listed again for the unload check', await waitFor(async () => stored().auto_unload_enabled === true && JSON.stringify(stored().auto_unload_programs) === JSON.stringify([PROGRAM])));

  // Clearing history: the usage line goes; leaving and coming back keeps the viewer's lines.
  if (await exists(page, '[data-disk-usage]')) {
    await page.click('[data-clear-history]');
    await confirmDialog(page, 'confirm');
    check('the usage line disappears after clearing', await waitFor(async () => !(await exists(page, '[data-disk-usage]'))));
  }
  const linesBefore = (await logLines(page)).length;
  await page.click('[data-section="about"]');
  await page.click('[data-section="advanced"]');
  await page.waitForSelector('[data-page-view="advanced"]');
  check('coming back keeps the earlier lines', (await logLines(page)).length >= linesBefore, `${(await logLines(page)).length} < ${linesBefore}`);
  await page.click('[data-log-clear]');
  check('Clear empties the box', await waitFor(() => exists(page, '[data-log-empty]')));
  check('no page errors', errors.length === 0, errors.join('; '));
  await context.close();
}

const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
try {
  await main(browser);
} catch (e) {
  failures.push(`unexpected error: ${e.stack ?? e}`);
} finally {
  await browser.close();
  rmSync(userDir, { recursive: true, force: true });
}
for (const f of failures) console.error(`FAIL: ${f}`);
console.log(`advanced-page-bridge: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
