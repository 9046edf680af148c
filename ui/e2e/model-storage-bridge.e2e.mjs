#!/usr/bin/env node
// The models-on-disk blocks of the Recognition page against the running
// program on the simulation (the tiny Whisper fixture installed as "tiny"),
// in headless Chromium: the free space as the back end reads it, the download
// source, the local folder switched on and a typed path written once after
// the typing pauses, a refused system folder, Browse through the simulated
// folder dialog, the shared folder removed and cleared (null, never ""),
// deletes held while a model loads, the deletion of "tiny" with its file, and
// emitted download errors with retry and "Clear all". Every /invoke the page
// sends is recorded. Reads settings.json in BRIMVALE_DATA_DIR.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_DATA_DIR=<dir> node e2e/model-storage-bridge.e2e.mjs
//
// The last line is "model-storage-bridge: N passed, N failed".

import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';
import { createChecks } from './page-session.mjs';

const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const dataDir = process.env.BRIMVALE_DATA_DIR ?? '';
const { origin, token, emit, sim, simState } = bridgeClient();

const checks = createChecks();
const { failures, check } = checks;
const WAIT_MS = 60_000;

async function waitFor(predicate, timeoutMs = WAIT_MS) {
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
const count = (page, selector) => page.evaluate((s) => document.querySelectorAll(s).length, selector);
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('[data-toast-id] .message')].map((e) => e.textContent.trim()));

/** The free-space text by the page's rule, from a byte count. */
function freeText(bytes) {
  const mb = bytes / 1_048_576;
  return mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${Math.round(mb)} MB`;
}

async function main(page, sent, diskAnswers) {
  const engineSent = (command) => sent.filter((b) => b.body?.cmd === 'engine_command' && b.body.args?.command === command);
  const writesOf = (key) => engineSent('set_setting').filter((b) => b.body.args.params?.key === key);

  // Free space: the page's own answer of get_models_disk_space, by the page's rule
  // (the disk is shared, so a second read may differ).
  await page.waitForSelector('[data-free-space]', { timeout: WAIT_MS });
  const answer = await waitFor(async () => diskAnswers[0]);
  const shown = await textOf(page, '[data-free-space]');
  check('free space as the back end answered it', typeof answer?.free_bytes === 'number' && shown === `Free disk space: ${freeText(answer.free_bytes)}`, `${shown} vs ${JSON.stringify(answer)}`);

  // Download source.
  await page.click('#model-download-source');
  await page.evaluate(() => [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent.includes('HuggingFace only'))?.click());
  check('"HuggingFace only" writes model_download_source', await waitFor(async () => settingsJson().model_download_source === 'huggingface'), JSON.stringify(settingsJson().model_download_source));

  // The installed list.
  const row = '[data-installed-row="tiny"]';
  check('"Active" on tiny once loaded', await waitFor(async () => (await count(page, `${row} [data-status="loaded"]`)) === 1, 240_000), await textOf(page, row));
  const rowText = await textOf(page, row);
  const subtitle = await textOf(page, `${row} [data-subtitle]`);
  check('tiny with "Local"', (await textOf(page, `${row} [data-source-badge]`)) === 'Local', rowText);
  check('the subtitle holds a size and "whisper-cpp"', /^\d[\d.]* [KMG]?B · whisper-cpp$/.test(subtitle ?? ''), subtitle);

  await emit('bv:model_loading', { model: 'tiny', percent: 10 });
  const deleteStates = () => page.evaluate(() => [...document.querySelectorAll('[data-action="delete-model"]')].map((b) => [b.disabled, b.title]));
  check(
    'deletes held while a model loads',
    await waitFor(async () => {
      const states = await deleteStates();
      return states.length > 0 && states.every(([disabled, title]) => disabled && title === 'A model is loading — you can delete once it finishes.');
    }, 10_000),
    JSON.stringify(await deleteStates()),
  );
  await emit('bv:model_loaded', { model: 'tiny' });
  check('deletes free again', await waitFor(async () => (await deleteStates()).every(([disabled]) => !disabled), 10_000), JSON.stringify(await deleteStates()));

  await page.click(`${row} [data-action="delete-model"]`);
  const dialog = '[role="alertdialog"]';
  check(
    'the confirmation',
    await waitFor(async () => {
      const text = (await textOf(page, dialog)) ?? '';
      return text.includes('Delete Model') && text.includes('Are you sure you want to delete the model tiny?');
    }, 10_000),
    await textOf(page, dialog),
  );
  await page.evaluate((d) => [...document.querySelectorAll(`${d} button`)].at(-1)?.click(), dialog);
  check('delete_model {model_id: "tiny"}', await waitFor(async () => engineSent('delete_model').some((b) => b.body.args.params?.model_id === 'tiny')), JSON.stringify(engineSent('delete_model').map((b) => b.body.args.params)));
  check('the row is gone', await waitFor(async () => (await count(page, row)) === 0), await textOf(page, '[data-component="installed-models"]'));
  check('the file is gone', await waitFor(async () => !existsSync(join(dataDir, 'models', 'ggml', 'ggml-tiny.bin'))), 'still on disk');
  check('the confirmation closed', await waitFor(async () => (await count(page, dialog)) === 0, 10_000));

  // Download problems.
  await emit('bv:download_error', { model_id: 'small', error: 'Download request failed: network unreachable', code: 'network' });
  check('"Download problems" with "small"', await waitFor(async () => (await count(page, '[data-problem="small"]')) === 1, 10_000));
  check('its line', (await textOf(page, '[data-problem="small"] [data-problem-line]')) === 'Network error — check your internet connection · Just now', await textOf(page, '[data-problem="small"] [data-problem-line]'));
  check('the title', ((await textOf(page, '[data-component="download-problems"] h3')) ?? '') === 'Download problems');
  await emit('bv:download_error', { model_id: 'base', error: 'Download request failed: network unreachable', code: 'network' });
  check('a second problem brings "Clear all"', await waitFor(async () => (await count(page, '[data-action="clear-problems"]')) === 1, 10_000));
  await page.click('[data-action="clear-problems"]');
  check('"Clear all" empties the section', await waitFor(async () => (await count(page, '[data-component="download-problems"]')) === 0, 10_000));
  await emit('bv:download_error', { model_id: 'small', error: 'Download request failed: network unreachable', code: 'network' });
  await page.waitForSelector('[data-problem="small"] [data-action="retry-download"]', { timeout: 10_000 });
  await page.click('[data-problem="small"] [data-action="retry-download"]');
  check(
    'Retry sends download_model {model_id: "small", service: "whisper-cpp"}',
    await waitFor(async () => engineSent('download_model').some((b) => b.body.args.params?.model_id === 'small' && b.body.args.params?.service === 'whisper-cpp'), 10_000),
    JSON.stringify(engineSent('download_model').map((b) => b.body.args.params)),
  );
  // The local folder: written and rescanned at once.
  const rescansBefore = engineSent('get_models').length;
  await page.click('#model-local-folder');
  check('the toggle writes local_models_enabled true', await waitFor(async () => settingsJson().local_models_enabled === true), JSON.stringify(settingsJson()));
  check('"Storage Path" shown', await waitFor(async () => (await count(page, '#model-storage-path')) === 1));
  check('the toggle rescans at once', await waitFor(async () => engineSent('get_models').length > rescansBefore, 2000), `${engineSent('get_models').length}`);

  // A typed path: one write of the whole path and one rescan, after the last key.
  const folder = join(dataDir, 'my-models-folder');
  // Emptied first; a field that is empty already writes nothing, so there is no write to wait for.
  const hadText = (await page.inputValue('#model-storage-path')) !== '';
  await page.fill('#model-storage-path', '');
  if (hadText) await waitFor(async () => writesOf('local_models_path').length === 1);
  const settled = () => new Promise((r) => setTimeout(r, 1500));
  await settled();
  const writesBefore = writesOf('local_models_path').length;
  const rescansBeforeTyping = engineSent('get_models').length;
  // Typed in the page's own event loop (one input every 20 ms), so a slow
  // machine cannot stretch the gaps between keys past the pause.
  const lastKeyAt = await page.evaluate(async (text) => {
    const field = document.querySelector('#model-storage-path');
    field.focus();
    for (let i = 1; i <= text.length; i += 1) {
      field.value = text.slice(0, i);
      field.dispatchEvent(new InputEvent('input', { bubbles: true, data: text[i - 1], inputType: 'insertText' }));
      await new Promise((r) => setTimeout(r, 20));
    }
    return Date.now();
  }, folder);
  const writesWhileTyping = writesOf('local_models_path').length - writesBefore;
  const rescansWhileTyping = engineSent('get_models').length - rescansBeforeTyping;
  check('nothing written or rescanned while typing', writesWhileTyping === 0 && rescansWhileTyping === 0, `${writesWhileTyping} writes, ${rescansWhileTyping} rescans`);
  check('the typed folder reaches settings.json', await waitFor(async () => settingsJson().local_models_path === folder), JSON.stringify(settingsJson().local_models_path));
  await settled();
  const typedWrites = writesOf('local_models_path').slice(writesBefore);
  const typedRescans = engineSent('get_models').slice(rescansBeforeTyping);
  check(
    `one write of the whole ${folder.length}-character path`,
    typedWrites.length === 1 && typedWrites[0].body.args.params.value === folder,
    JSON.stringify(typedWrites.map((w) => w.body.args.params.value)),
  );
  check('one rescan', typedRescans.length === 1, `${typedRescans.length}`);
  check('both after the typing paused', typedWrites.concat(typedRescans).every((b) => b.at - lastKeyAt >= 400), JSON.stringify(typedWrites.concat(typedRescans).map((b) => b.at - lastKeyAt)));

  // Browse: the simulated folder dialog answers with a folder of the test.
  const chosen = join(dataDir, 'chosen-models');
  mkdirSync(chosen, { recursive: true });
  await sim('dialog', { choose: chosen });
  await page.click('[data-action="browse-storage"]');
  check('Browse writes the chosen folder', await waitFor(async () => settingsJson().local_models_path === chosen), JSON.stringify(settingsJson().local_models_path));
  const request = (await simState()).dialogs.requests.at(-1);
  check(
    'the folder dialog: kind, title, start',
    request?.kind === 'folder' && request.title === 'Select Models Folder' && request.initial_path === folder,
    JSON.stringify(request),
  );
  check('the field shows the chosen folder', (await page.inputValue('#model-storage-path')) === chosen);

  // A system folder is refused: the reason under the field, the setting kept
  // and the field showing the stored folder again.
  await page.fill('#model-storage-path', '');
  await page.type('#model-storage-path', '/usr', { delay: 30 });
  // The page words the back end's reason in its own language, never with the back end's English text.
  const systemFolderWording = [
    'The file-system root and system folders cannot be used — choose a folder of your own',
    'Корень файловой системы и системные папки использовать нельзя — выберите свою папку',
  ];
  check(
    'the refusal shows under the field, in the page language',
    await waitFor(async () => systemFolderWording.includes((await textOf(page, '[data-refusal="local_models_path"]')) ?? '')),
    await textOf(page, '[data-refusal="local_models_path"]'),
  );
  check('the field returns to the stored folder', (await page.inputValue('#model-storage-path')) === chosen, await page.inputValue('#model-storage-path'));
  check('the setting is kept', settingsJson().local_models_path === chosen, JSON.stringify(settingsJson().local_models_path));

  // The shared folder: removed and cleared as null, never "".
  const shared = join(dataDir, 'shared-models');
  mkdirSync(shared, { recursive: true });
  await page.type('#model-shared-path', shared, { delay: 5 });
  check('a typed shared folder is written', await waitFor(async () => settingsJson().shared_models_path === shared), JSON.stringify(settingsJson().shared_models_path));
  await page.click('[data-action="remove-shared"]');
  check('"Remove" writes null', await waitFor(async () => settingsJson().shared_models_path === null), JSON.stringify(settingsJson().shared_models_path));
  await page.type('#model-shared-path', shared, { delay: 5 });
  await waitFor(async () => settingsJson().shared_models_path === shared);
  await page.fill('#model-shared-path', '');
  await page.dispatchEvent('#model-shared-path', 'input');
  check('clearing the text writes null', await waitFor(async () => settingsJson().shared_models_path === null), JSON.stringify(settingsJson().shared_models_path));
  const sharedValues = writesOf('shared_models_path').map((b) => b.body.args.params.value);
  check('never "" for the shared folder', !sharedValues.includes(''), JSON.stringify(sharedValues));

  check('no error toast of the storage flows', !(await toasts(page)).some((m) => m.startsWith('Failed')), JSON.stringify(await toasts(page)));
}

const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
try {
  const context = await browser.newContext({ viewport: { width: 900, height: 900 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
  const page = await context.newPage();
  const errors = [];
  const sent = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('request', (r) => {
    if (r.url().endsWith('/invoke') && r.method() === 'POST') sent.push({ at: Date.now(), body: JSON.parse(r.postData() ?? '{}') });
  });
  const diskAnswers = [];
  page.on('response', async (r) => {
    if (!r.url().endsWith('/invoke') || r.request().method() !== 'POST') return;
    const body = JSON.parse(r.request().postData() ?? '{}');
    if (body.cmd === 'engine_command' && body.args?.command === 'get_models_disk_space') diskAnswers.push((await r.json()).value);
  });
  await page.goto(`${origin}/?mode=settings&section=model#token=${token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="model"][data-initialising="false"]', { timeout: WAIT_MS });
  await page.waitForSelector('[data-component="model-storage"]', { timeout: WAIT_MS });
  await main(page, sent, diskAnswers);
  check('no page errors', errors.length === 0, errors.join('; '));
  await context.close();
} catch (e) {
  failures.push(`unexpected error: ${e.stack ?? e}`);
} finally {
  await browser.close();
}
for (const f of failures) console.error(`FAIL: ${f}`);
console.log(`model-storage-bridge: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
