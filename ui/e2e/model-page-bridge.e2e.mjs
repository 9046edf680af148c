#!/usr/bin/env node
// The Recognition page against the running program on the simulation, in
// headless Chromium at 900 x 700. Two set-ups, chosen by BRIMVALE_MODEL_PAGE_CASE:
//   "tiny"  the tiny Whisper fixture installed as "tiny" and selected, loads
//           held 4 s (BRIMVALE_TEST_MODEL_LOAD_DELAY_MS): the active model in
//           the card and the selects, the recognition language written,
//           Deactivate and Activate with their texts, the catalogue (its
//           preselection, a favourite, "Activate and close"), a download in the card
//           (bv:download_progress sent through /emit), the switch to "openai";
//   "empty" no model at all: the empty state and its "Set up a model".
// Every /invoke the page sends is recorded. Reads settings.json in
// BRIMVALE_DATA_DIR. Writes build/ui-shots/recognition-bridge-<case>.png and,
// for "tiny", prints the place of the Deactivate button as a line
// "deactivate-at: {x, y}" (the real-shell case clicks there).
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_DATA_DIR=<dir> node e2e/model-page-bridge.e2e.mjs
//
// The last line is "model-page-bridge: N passed, N failed".

import { mkdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';
import { createChecks, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const dataDir = process.env.BRIMVALE_DATA_DIR ?? '';
const which = process.env.BRIMVALE_MODEL_PAGE_CASE ?? 'tiny';
const { origin, token, emit } = bridgeClient();

const checks = createChecks();
const { failures, check } = checks;

async function waitFor(predicate, timeoutMs = 15_000) {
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

async function optionsOf(page, id) {
  await page.click(`#${id}`);
  const labels = await page.evaluate(() => [...document.querySelectorAll('[role="option"] .option-label')].map((e) => e.textContent));
  await page.click(`#${id}`);
  return labels;
}

async function choose(page, id, label) {
  await page.click(`#${id}`);
  const found = await page.evaluate((wanted) => {
    const option = [...document.querySelectorAll('[role="option"]')].find((o) => o.querySelector('.option-label')?.textContent === wanted);
    option?.click();
    return option !== undefined;
  }, label);
  if (!found) throw new Error(`no option "${label}" in #${id}`);
}

/** Records every text the status line and the banner take from now on. */
const watchTexts = (page) =>
  page.evaluate(() => {
    window.__seen = [];
    const record = () => {
      for (const s of ['[data-status]', '[data-banner]', '[data-action="deactivate-model"]', '[data-action="activate-model"]', '[data-progress]']) {
        const text = document.querySelector(s)?.textContent?.replace(/\s+/g, ' ').trim();
        if (text && window.__seen.at(-1) !== text && !window.__seen.includes(text)) window.__seen.push(text);
      }
    };
    new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
    record();
  });
const seen = (page) => page.evaluate(() => window.__seen ?? []);

async function tinyCase(page, sent) {
  const engineSent = (command) => sent.filter((b) => b?.cmd === 'engine_command' && b.args?.command === command).map((b) => b.args.params ?? {});
  check('"Model is active" once tiny is loaded', await waitFor(async () => (await textOf(page, '[data-status]')) === 'Model is active', 240_000), await textOf(page, '[data-status]'));
  const facts = await Promise.all(['engine', 'model', 'service'].map((f) => textOf(page, `[data-fact="${f}"]`)));
  check('Engine Whisper, Model tiny, Service Whisper.cpp (Local)', JSON.stringify(facts) === JSON.stringify(['Whisper', 'tiny', 'Whisper.cpp (Local)']), JSON.stringify(facts));
  check('the model select holds "Tiny (Active)"', (await optionsOf(page, 'model-select')).includes('Tiny (Active)'), JSON.stringify(await optionsOf(page, 'model-select')));
  check('Deactivate with its note', (await textOf(page, '[data-action="deactivate-model"]')) === 'Deactivate' && (await textOf(page, '.activation .settings-description')) === 'Unload model from memory',
    await textOf(page, '.activation'));
  check('the Whisper accelerator shows "Auto (GPU → CPU)"', (await textOf(page, '#model-whisper-accel .label')) === 'Auto (GPU → CPU)', await textOf(page, '#model-whisper-accel .label'));
  check('the GPU select holds only Auto (no GPU on the simulation)', JSON.stringify(await optionsOf(page, 'model-gpu')) === JSON.stringify(['Auto (discrete → integrated)']),
    JSON.stringify(await optionsOf(page, 'model-gpu')));
  check('no ONNX select', !(await exists(page, '#model-onnx-accel')), 'shown');
  await settledShot(page, { path: join(shotsDir, 'recognition-bridge-tiny.png') });
  const box = await page.evaluate(() => {
    const b = document.querySelector('[data-action="deactivate-model"]');
    b.scrollIntoView({ block: 'center' });
    const r = b.getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), scrollTop: document.querySelector('[data-settings-page]').scrollTop };
  });
  console.log(`deactivate-at: ${JSON.stringify(box)}`);

  await choose(page, 'model-language', 'English');
  check('"English" writes transcribe_language "en"', await waitFor(async () => settingsJson().transcribe_language === 'en'), JSON.stringify(settingsJson().transcribe_language));

  await watchTexts(page);
  await page.click('[data-action="deactivate-model"]');
  check('Deactivate sends unload_model', await waitFor(async () => engineSent('unload_model').length === 1), JSON.stringify(engineSent('unload_model')));
  check('"Model unloaded successfully"', await waitFor(async () => (await textOf(page, '[data-banner="success"]')) === 'Model unloaded successfully'), await textOf(page, '[data-banner]'));
  check('"Model is not active" and "Activate"', await waitFor(async () => (await textOf(page, '[data-status]')) === 'Model is not active' && (await textOf(page, '[data-action="activate-model"]')) === 'Activate'),
    `${await textOf(page, '[data-status]')} / ${await textOf(page, '.activation')}`);
  check('"Deactivating..." showed meanwhile', (await seen(page)).includes('Deactivating...'), JSON.stringify(await seen(page)));
  const shownAt = Date.now();
  check('the banner leaves after 3 s', await waitFor(async () => !(await exists(page, '[data-banner]')), 6000) && Date.now() - shownAt > 1500, `${Date.now() - shownAt} ms`);

  await watchTexts(page);
  await page.click('[data-action="activate-model"]');
  check('Activate sends load_model {model_id: "tiny"}', await waitFor(async () => engineSent('load_model').some((p) => p.model_id === 'tiny')), JSON.stringify(engineSent('load_model')));
  // Read from the page's own record of what it showed: on a slow machine a
  // poll from here can miss the second the counter reads 3 s, and the banner
  // has left again by the time a late poll looks for it.
  check('"Activating model... · 3s" once the load passes 3 s', await waitFor(async () => (await seen(page)).includes('Activating model... · 3s'), 30_000),
    JSON.stringify(await seen(page)));
  check('"Model activated successfully"', await waitFor(async () => (await seen(page)).includes('Model activated successfully'), 120_000), JSON.stringify(await seen(page)));
  const shown = await seen(page);
  const loading = shown.findIndex((text) => text.startsWith('Loading weights into memory...'));
  check('"Loading weights into memory..." meanwhile', loading >= 0 && loading < shown.indexOf('Model is active'), JSON.stringify(shown));
  check('"Activating..." on the button meanwhile', (await seen(page)).includes('Activating...'), JSON.stringify(await seen(page)));

  // The catalogue against the real back end: no GPU on the simulation, so "tiny" is preselected.
  await page.click('[data-action="open-model-catalog"]');
  check('the catalogue "Models" opens', await waitFor(async () => (await textOf(page, '#model-catalog-title')) === 'Models'), 'no dialog');
  const cardIds = () => page.evaluate(() => [...document.querySelectorAll('[data-model-card]')].map((c) => c.getAttribute('data-model-card')));
  check('the Whisper.cpp tab with six cards', (await page.getAttribute('[data-engine-tab="whisper-cpp"]', 'aria-selected')) === 'true' && (await cardIds()).length === 6,
    JSON.stringify(await cardIds()));
  check('"tiny" selected with the green check', await waitFor(() => exists(page, '[data-model-card="tiny"][data-selected="true"] [data-installed]')), 'not selected or not installed');
  check('the active tiny offers "Back to settings"', await waitFor(() => exists(page, '[data-action="back-to-settings"]')), await textOf(page, '[data-detail-action]'));
  await page.click('[data-model-card="base"] [data-action="favorite"]');
  check('the star on Base writes favorite_model_ids ["base"]', await waitFor(async () => JSON.stringify(settingsJson().favorite_model_ids) === '["base"]'),
    JSON.stringify(settingsJson().favorite_model_ids));
  check('Base is listed first', (await cardIds())[0] === 'base', JSON.stringify(await cardIds()));
  await page.click('[data-action="close-catalog"]');
  await waitFor(async () => !(await exists(page, '[data-component="model-catalog"]')));
  await page.click('[data-action="deactivate-model"]');
  await waitFor(async () => (await textOf(page, '[data-status]')) === 'Model is not active');
  const sentBefore = sent.length;
  await page.click('[data-action="open-model-catalog"]');
  await waitFor(() => exists(page, '[data-action="activate-and-close"]'));
  await page.click('[data-action="activate-and-close"]');
  check('"Activate and close" closes the dialog', await waitFor(async () => !(await exists(page, '[data-component="model-catalog"]'))), 'still open');
  const order = sent.slice(sentBefore).filter((b) => b?.cmd === 'engine_command' && ['set_setting', 'load_model'].includes(b.args?.command))
    .map((b) => (b.args.command === 'load_model' ? `load:${b.args.params.model_id}` : b.args.params.key));
  check('it writes model_size and whisper_model, then loads tiny', JSON.stringify(order.slice(0, 3)) === JSON.stringify(['model_size', 'whisper_model', 'load:tiny']), JSON.stringify(order));
  check('tiny is active again', await waitFor(async () => (await textOf(page, '[data-status]')) === 'Model is active', 120_000), await textOf(page, '[data-status]'));

  await emit('bv:download_progress', { model_id: 'base', percent: 40, speed_mbps: 2.5, eta_seconds: 30 });
  check('a download in the card', await waitFor(async () => (await textOf(page, '[data-status]')) === 'Downloading model... 40%'), await textOf(page, '[data-status]'));
  check('the catalogue button says "Downloading..."', (await textOf(page, '[data-action="open-model-catalog"]')) === 'Downloading...', await textOf(page, '[data-action="open-model-catalog"]'));
  check('the box: base, Speed 2.5 MB/s, ETA 30s', (await textOf(page, '[data-download-id]')) === 'base' && (await textOf(page, '[data-download-speed]')) === 'Speed: 2.5 MB/s' &&
    (await textOf(page, '[data-download-eta]')) === 'ETA: 30s', await textOf(page, '[data-progress="download"]'));
  await settledShot(page, { path: join(shotsDir, 'recognition-bridge-download.png') });

  const engineBefore = settingsJson().engine;
  const unloadsBefore = engineSent('unload_model').length;
  await choose(page, 'model-service', 'OpenAI Whisper API');
  check('openai: "API service ready"', await waitFor(async () => (await textOf(page, '[data-status]')) === 'API service ready'), await textOf(page, '[data-status]'));
  const busy = sent.filter((b) => b?.cmd === 'plugin:event|emit' && b.args?.event === 'bv:model_busy').map((b) => b.args.payload);
  check('openai: busy true then false', await waitFor(async () => JSON.stringify(sent.filter((b) => b?.cmd === 'plugin:event|emit' && b.args?.event === 'bv:model_busy').map((b) => b.args.payload)) ===
    JSON.stringify([{ active: true }, { active: false }])), JSON.stringify(busy));
  check('openai: the loaded model is unloaded', engineSent('unload_model').length === unloadsBefore + 1, JSON.stringify(engineSent('unload_model')));
  check('openai: bulk_update_settings {service: "openai"}', JSON.stringify(engineSent('bulk_update_settings').at(-1)) === JSON.stringify({ updates: { service: 'openai' } }),
    JSON.stringify(engineSent('bulk_update_settings')));
  const stored = settingsJson();
  check('settings.json: service openai, engine unchanged', stored.service === 'openai' && stored.engine === engineBefore, JSON.stringify({ service: stored.service, engine: stored.engine }));
  check('openai: no model select, no catalogue button, no empty state',
    !(await exists(page, '#model-select')) && !(await exists(page, '[data-action="open-model-catalog"]')) && !(await exists(page, '[data-component="models-empty"]')), 'shown');
  await settledShot(page, { path: join(shotsDir, 'recognition-bridge-cloud.png') });
}

async function emptyCase(page, sent) {
  check('the empty state shows', await waitFor(() => exists(page, '[data-component="models-empty"] img'), 30_000), 'no empty state');
  check('its text', (await textOf(page, '[data-component="models-empty"] p')) === 'No speech recognition models installed. Open Settings → Recognition → Model catalog to download one.',
    await textOf(page, '[data-component="models-empty"] p'));
  await page.evaluate(() => document.querySelector('[data-component="models-empty"]').scrollIntoView({ block: 'center' }));
  await settledShot(page, { path: join(shotsDir, 'recognition-bridge-empty.png') });
  await page.click('[data-action="launch-model-setup"]');
  check('"Set up a model" emits bv:launch_model_setup', await waitFor(async () => sent.some((b) => b?.cmd === 'plugin:event|emit' && b.args?.event === 'bv:launch_model_setup')), 'not sent');
}

async function main() {
  mkdirSync(shotsDir, { recursive: true });
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  try {
    const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
    const page = await context.newPage();
    const errors = [];
    const sent = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('request', (r) => {
      if (r.url().endsWith('/invoke') && r.method() === 'POST') sent.push(JSON.parse(r.postData() ?? '{}'));
    });
    await page.goto(`${origin}/?mode=settings&section=model#token=${token}&label=settings`, { waitUntil: 'load' });
    await page.waitForSelector('[data-page="model"][data-initialising="false"]', { timeout: 60_000 });
    if (which === 'empty') await emptyCase(page, sent);
    else await tinyCase(page, sent);
    check('no page errors', errors.length === 0, errors.join('; '));
    await context.close();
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
console.log(`model-page-bridge: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
