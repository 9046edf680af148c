#!/usr/bin/env node
// The Recognition page's cloud block in headless Chromium at 900 x 700
// against the running program on the simulation (started by
// tests/integration/cloud_keys_bridge_test.py with BRIMVALE_TEST_OPENAI_ORIGIN
// at a fake key service that accepts keys beginning with "sk-good"). This
// script starts its own fake recognition servers on 127.0.0.1: one answering
// /health with its model and device, and one on port 9000 as the network scan
// finds them. Reads settings.json in BRIMVALE_DATA_DIR; every /invoke the page
// sends is recorded.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_DATA_DIR=<dir> node e2e/cloud-keys-bridge.e2e.mjs
//
// The last line is "cloud-keys-bridge: N passed, N failed".

import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';
import { createChecks } from './page-session.mjs';

const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const dataDir = process.env.BRIMVALE_DATA_DIR ?? '';
const { origin, token } = bridgeClient();
const checks = createChecks();
const { failures, check } = checks;
const LONG_MS = 60_000;

async function waitFor(predicate, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate().catch(() => false);
    if (value) return value;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
}

const settingsJson = () => JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8'));
const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.replace(/\s+/g, ' ').trim() ?? null, selector);
const exists = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector);

/** A fake server on 127.0.0.1 answering `routes` (path → [status, JSON body]); resolves once it listens. */
function fakeServer(routes, port = 0) {
  const server = createServer((req, res) => {
    const route = routes[req.url];
    res.writeHead(route ? route[0] : 404, { 'Content-Type': 'application/json' });
    res.end(route ? JSON.stringify(route[1]) : '{}');
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}
const stop = (server) => new Promise((resolve) => {
  server.closeAllConnections?.();
  server.close(() => resolve());
});

async function choose(page, id, label) {
  await page.click(`#${id}`);
  await page.waitForSelector('[role="listbox"] [role="option"]', { timeout: 5000 });
  const found = await page.evaluate((wanted) => {
    const option = [...document.querySelectorAll('[role="listbox"] [role="option"]')].find((o) => o.textContent.trim() === wanted);
    option?.click();
    return option !== undefined;
  }, label);
  if (!found) throw new Error(`no option "${label}" in #${id}`);
}

async function openPage(browser, sent) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('request', (r) => {
    if (r.url().endsWith('/invoke') && r.method() === 'POST') sent.push(JSON.parse(r.postData() ?? '{}'));
  });
  await page.goto(`${origin}/?mode=settings&section=model#token=${token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="model"][data-initialising="false"]', { timeout: LONG_MS });
  return { context, page, errors };
}

async function keys(browser) {
  const sent = [];
  const engineSent = (command) => sent.filter((b) => b.cmd === 'engine_command' && b.args?.command === command).map((b) => b.args.params);
  let { context, page, errors } = await openPage(browser, sent);
  check('empty key: "API Key Required" and the explanation', (await textOf(page, '[data-key-required]')) === 'API Key Required Please enter the API key for the selected recognition service.', await textOf(page, '[data-key-required]'));
  check('empty key: "Test" disabled', await page.isDisabled('[data-key-test="openai"]'));
  await page.fill('#openaiApiKey', 'sk-test-123');
  await page.press('#openaiApiKey', 'Tab');
  check('leaving the field: a red cross and "Invalid API key (HTTP 401)"', await waitFor(async () => (await textOf(page, '[data-key-result="invalid"]')) === 'Invalid API key (HTTP 401)'), await textOf(page, '[data-key-result]'));
  const writes = sent.filter((b) => b.args?.command === 'set_setting' && b.args.params?.key === 'openai_api_key').map((b) => b.args.params);
  check('set_setting {key: "openai_api_key", value: "sk-test-123"}', JSON.stringify(writes) === '[{"key":"openai_api_key","value":"sk-test-123"}]', JSON.stringify(writes));
  check('exactly one test_openai_key {api_key: "sk-test-123"}', JSON.stringify(engineSent('test_openai_key')) === '[{"api_key":"sk-test-123"}]', JSON.stringify(engineSent('test_openai_key')));

  await page.fill('#openaiApiKey', 'sk-good-5678');
  await page.press('#openaiApiKey', 'Tab');
  check('a key the service takes: "Key is valid" (and its seconds)', await waitFor(async () => /^Key is valid( \(\d+\.\ds\))?$/.test((await textOf(page, '[data-key-result="valid"]')) ?? '')), await textOf(page, '[data-key-result]'));

  // A fresh visit shows the stored key masked and tests it with no parameters.
  check('no page errors (first visit)', errors.length === 0, errors.join('; '));
  await context.close();
  sent.length = 0;
  ({ context, page, errors } = await openPage(browser, sent));
  check('the stored key shows as "****5678"', (await page.inputValue('#openaiApiKey')) === '****5678', await page.inputValue('#openaiApiKey'));
  check('statuses are not kept across visits', !(await exists(page, '[data-key-result]')));
  await page.click('[data-key-test="openai"]');
  check('the stored key tests valid', await waitFor(async () => (await exists(page, '[data-key-result="valid"]'))), await textOf(page, '[data-key-result]'));
  check('…sent with params exactly {}', JSON.stringify(engineSent('test_openai_key')) === '[{}]', JSON.stringify(engineSent('test_openai_key')));

  await choose(page, 'openaiModel', 'gpt-4o-transcribe');
  check('"gpt-4o-transcribe" writes openai_model', await waitFor(async () => settingsJson().openai_model === 'gpt-4o-transcribe'), JSON.stringify(settingsJson().openai_model));
  await choose(page, 'model-service', 'Yandex SpeechKit');
  check('yandex: the Yandex key with "..." and no model select', await waitFor(async () => (await page.getAttribute('#yandexApiKey', 'placeholder').catch(() => null)) === '...') && !(await exists(page, '#openaiModel')));
  check('no page errors (second visit)', errors.length === 0, errors.join('; '));
  return { context, page, sent, errors };
}

async function remote({ page, sent, errors }) {
  const engineSent = (command) => sent.filter((b) => b.cmd === 'engine_command' && b.args?.command === command).map((b) => b.args.params);
  const health = await fakeServer({ '/health': [200, { status: 'ok', model: 'large-v3', device: 'cuda' }] });
  const url = `http://127.0.0.1:${health.address().port}`;
  await choose(page, 'model-service', 'Remote Server');
  await page.waitForSelector('#remoteServerUrl', { timeout: LONG_MS });
  check('empty URL: "Test Connection" disabled', await page.isDisabled('[data-remote-test]'));
  sent.length = 0;
  await page.focus('#remoteServerUrl');
  await page.keyboard.type(url, { delay: 60 });
  check('no test_remote_server while typing', engineSent('test_remote_server').length === 0, JSON.stringify(engineSent('test_remote_server')));
  check('one health check after the typing stopped', await waitFor(async () => engineSent('test_remote_server').length === 1, 5000) && JSON.stringify(engineSent('test_remote_server')) === JSON.stringify([{ url }]), JSON.stringify(engineSent('test_remote_server')));
  check('settings.json ends with the typed URL', await waitFor(async () => settingsJson().remote_server_url === url), JSON.stringify(settingsJson().remote_server_url));

  await page.click('[data-remote-test]');
  check('"Test Connection": the banner "Connected"', await waitFor(async () => /^Connected( \(\d+\.\ds\))?$/.test((await textOf(page, '[data-banner="success"]')) ?? '')), await textOf(page, '[data-banner]'));
  check('"Server is reachable" and Model large-v3, Device cuda', (await textOf(page, '[data-remote-status="connected"]')) === 'Server is reachable' && (await textOf(page, '[data-remote-model]')) === 'large-v3' && (await textOf(page, '[data-remote-device]')) === 'cuda');
  await stop(health);
  await page.click('[data-remote-test]');
  check('server stopped: "Server unreachable"', await waitFor(async () => (await textOf(page, '[data-remote-status="error"]')) === 'Server unreachable', LONG_MS));
  const banner = await textOf(page, '[data-banner="error"]');
  check('…and the banner with the back end\'s error text', typeof banner === 'string' && banner !== '' && banner !== 'Connection Error', String(banner));

  // The note about the withheld key, and a key typed into the page never reaches a log (checked by the caller).
  await page.fill('#remoteServerApiKey', 'sk-LEAKCHECK-0003');
  await page.fill('#remoteServerUrl', 'http://192.0.2.10:9000');
  check('a plain-http host with a key: the note', (await textOf(page, '[data-key-withheld]')) === 'The key is sent only over HTTPS or to this computer — this server gets no key.');
  for (const other of ['http://127.0.0.1:9000', 'https://192.0.2.10:9000']) {
    await page.fill('#remoteServerUrl', other);
    check(`no note for ${other}`, !(await exists(page, '[data-key-withheld]')));
  }
  await page.fill('#remoteServerApiKey', '');

  await page.fill('#remoteServerUrl', '');
  await page.click('[data-remote-local]');
  check('"This computer" writes remote_server_url http://127.0.0.1:9000', await waitFor(async () => settingsJson().remote_server_url === 'http://127.0.0.1:9000'), JSON.stringify(settingsJson().remote_server_url));

  const scanned = await fakeServer({
    '/health/ready': [200, { ready: true }],
    '/info': [200, { model: '<b>m</b>', device: 'cpu', gpu_available: true }],
    '/health': [200, { status: 'ok', model: '<b>m</b>', device: 'cpu' }],
  }, 9000);
  sent.length = 0;
  await page.click('[data-remote-scan]');
  check('the scan dialog "Servers on network"', await waitFor(async () => (await textOf(page, '#server-scan-title')) === 'Servers on network', LONG_MS));
  check('scan_network_servers {port: 9000, timeout: 0.5}', JSON.stringify(engineSent('scan_network_servers')) === '[{"port":9000,"timeout":0.5}]', JSON.stringify(engineSent('scan_network_servers')));
  check('the row: 127.0.0.1, "This computer", "GPU"', (await textOf(page, '[data-scan-ip]')) === '127.0.0.1' && (await textOf(page, '[data-badge="local"]')) === 'This computer' && (await textOf(page, '[data-badge="gpu"]')) === 'GPU', await textOf(page, '[data-scan-server]'));
  check('the literal "<b>m</b> · cpu", no b element', (await textOf(page, '[data-scan-meta]')) === '<b>m</b> · cpu' && !(await exists(page, '[data-scan-meta] b')), await textOf(page, '[data-scan-meta]'));
  check('"1 server(s) found" and "IP: 127.0.0.1"', (await textOf(page, '[data-scan-count]')) === '1 server(s) found' && (await textOf(page, '[data-scan-own-ip]')) === 'IP: 127.0.0.1', `${await textOf(page, '[data-scan-count]')} / ${await textOf(page, '[data-scan-own-ip]')}`);
  await page.click('[data-scan-select="http://127.0.0.1:9000"]');
  check('"Select" closes the dialog', await waitFor(async () => !(await exists(page, '[data-scan-dialog]'))));
  check('"Select" writes http://127.0.0.1:9000 and tests it', await waitFor(async () => settingsJson().remote_server_url === 'http://127.0.0.1:9000' && engineSent('test_remote_server').some((p) => p.url === 'http://127.0.0.1:9000')), JSON.stringify(engineSent('test_remote_server')));
  await stop(scanned);

  await page.click('[data-remote-scan]');
  check('nothing on port 9000: "No servers found" in the dialog', await waitFor(async () => (await textOf(page, '[data-scan-empty]')) === 'No servers found', LONG_MS));
  check('…in the banner, and "0 server(s) found"', (await textOf(page, '[data-banner="error"]')) === 'No servers found' && (await textOf(page, '[data-scan-count]')) === '0 server(s) found');
  check('no page errors (remote server)', errors.length === 0, errors.join('; '));
}

async function main() {
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  try {
    const session = await keys(browser);
    await remote(session);
    await session.context.close();
  } finally {
    await browser.close();
  }
}

try {
  await main();
} catch (e) {
  failures.push(`unexpected error: ${e.stack ?? e}`);
}
for (const f of failures) console.error(`FAIL: ${f}`);
console.log(`cloud-keys-bridge: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
