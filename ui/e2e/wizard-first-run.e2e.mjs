#!/usr/bin/env node
// The first screen a new user sees, against a running back end on the
// simulation: the main window's page runs from the interface's sources in
// headless Chromium and walks the wizard's first run.
//   BRIMVALE_WIZARD_CASE=fresh (an empty data folder): the wizard in Russian,
//     "EN" switches it and writes the language, the system check of the
//     simulated machine, GigaAM proposed (the language was Russian when the
//     check ran), then Skip setup → "Exit without a model" → the bar, with
//     onboarding_completed written;
//   BRIMVALE_WIZARD_CASE=english (settings.json says "en"): Base proposed.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_DATA_DIR=<dir> \
//   BRIMVALE_WIZARD_CASE=fresh|english node e2e/wizard-first-run.e2e.mjs
//
// The last line is "wizard-first-run: N passed, N failed".

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { createServer } from 'vite';
import { bridgeClient } from './bridge-client.mjs';
import { createChecks } from './page-session.mjs';

const { origin: bridge, token } = bridgeClient();
const dataDir = process.env.BRIMVALE_DATA_DIR ?? '';
const wizardCase = process.env.BRIMVALE_WIZARD_CASE ?? 'fresh';
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const uiDir = fileURLToPath(new URL('..', import.meta.url));

const checks = createChecks();
const { failures, check } = checks;
const consoleLines = [];

async function waitFor(what, predicate, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate().catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const settingsFile = () => JSON.parse(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8'));

/** The interface's sources served by Vite, the bridge's routes passed through. */
async function startInterface() {
  const vite = await createServer({ root: uiDir, logLevel: 'error', server: { middlewareMode: true, hmr: false, ws: false }, appType: 'spa' });
  const passThrough = /^\/(invoke|events|emit|sim)(\/|\?|$)/;
  const server = http.createServer((req, res) => {
    if (!passThrough.test(req.url ?? '')) return vite.middlewares(req, res);
    const forward = http.request(`${bridge}${req.url}`, { method: req.method, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode ?? 502, answer.headers);
      answer.pipe(res);
    });
    forward.on('error', () => res.destroy());
    res.on('close', () => forward.destroy());
    req.pipe(forward);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { vite, server, origin: `http://127.0.0.1:${server.address().port}` };
}

const textOf = (page, selector) => page.$eval(selector, (el) => el.innerText).catch(() => '');

async function freshStart(page) {
  await waitFor('the Russian welcome', async () => (await textOf(page, '[data-step=welcome] .onb-title')) === 'Добро пожаловать в Brimvale');
  check('stepper in Russian', (await textOf(page, '[data-stepper]')) === 'Шаг 1 из 5 · Приветствие', await textOf(page, '[data-stepper]'));
  await page.click('[data-language=en]');
  await waitFor('the English welcome', async () => (await textOf(page, '[data-step=welcome] .onb-title')) === 'Welcome to Brimvale', 5000);
  check('EN switches the page', true);
  await waitFor('language "en" in settings.json', async () => settingsFile().language === 'en', 10_000).then(
    () => check('EN written to settings.json', true),
    () => check('EN written to settings.json', false, JSON.stringify(settingsFile().language)),
  );
  await waitFor('the system check', async () => (await page.$('[data-check=list]')) !== null, 30_000);
  const list = await textOf(page, '[data-check=list]');
  for (const wanted of ['No dedicated GPU — will run on the CPU', '16 GB RAM', '100 GB free', 'Microphone detected', 'Simulated Microphone', 'Simulated Linux 1.0']) {
    check(`the check shows "${wanted}"`, list.includes(wanted), list.replace(/\n/g, ' | '));
  }
  await page.click('[data-step=welcome] [data-nav=next]');
  await waitFor('the Model step', async () => (await page.$('[data-step=model] .recommended')) !== null, 10_000);
  const name = await textOf(page, '[data-step=model] .recommended .name');
  check('GigaAM proposed for a Russian start', name === 'GigaAM v3 (Русский)', name);

  await page.click('.onb-skip');
  await waitFor('the skip question', async () => (await page.$('[role=alertdialog]')) !== null, 5000);
  await page.click('[role=alertdialog] button:has-text("Exit without a model")');
  await waitFor('the bar', async () => (await page.$('[data-view=floating]')) !== null, 30_000);
  check('the bar after skipping', true);
  await waitFor('onboarding_completed in settings.json', async () => settingsFile().onboarding_completed === true, 10_000).then(
    () => check('onboarding_completed written', true),
    () => check('onboarding_completed written', false, JSON.stringify(settingsFile())),
  );
}

async function englishStart(page) {
  await waitFor('the English welcome', async () => (await textOf(page, '[data-step=welcome] .onb-title')) === 'Welcome to Brimvale');
  await waitFor('the system check', async () => (await page.$('[data-check=list], [data-check=summary]')) !== null, 30_000);
  await page.click('[data-step=welcome] [data-nav=next]');
  await waitFor('the Model step', async () => (await page.$('[data-step=model] .recommended')) !== null, 10_000);
  const name = await textOf(page, '[data-step=model] .recommended .name');
  check('Base proposed for an English start without a GPU', name === 'Base', name);
}

async function main() {
  const { vite, server, origin } = await startInterface();
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  try {
    const context = await browser.newContext({ viewport: { width: 600, height: 720 } });
    const page = await context.newPage();
    // The development server's client finds no live-reload socket: not the page's fault.
    page.on('pageerror', (e) => !e.message.includes('WebSocket') && failures.push(`page error: ${e.message}`));
    page.on('console', (m) => ['error', 'warning'].includes(m.type()) && consoleLines.push(`[${m.type()}] ${m.text()}`));
    await page.goto(`${origin}/#token=${token}&label=main`);
    if (wizardCase === 'english') await englishStart(page);
    else await freshStart(page);
  } finally {
    await browser.close().catch(() => {});
    server.close();
    await vite.close();
  }
}

try {
  await main();
} catch (e) {
  failures.push(`unexpected error: ${e.stack ?? e}`);
}
for (const f of failures) console.error(`FAIL: ${f}`);
if (failures.length > 0) console.error(consoleLines.slice(-40).join('\n'));
console.log(`wizard-first-run: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
