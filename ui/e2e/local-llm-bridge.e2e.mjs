#!/usr/bin/env node
// The in-app local model block of the Text enhancement page against the
// running back end on the simulation (provider "local", English), whose
// model hub is a fake HTTPS hub started by the bridge test:
//   - an empty model folder: the intro, "Model catalog" and the empty text;
//   - the tiny GGUF fixture as the catalogue's Qwen2.5 1.5B file and a
//     "mine.gguf" of the user's: their rows; "Use" writes both settings in
//     order, loads the model (bv:llm_loading true, then false), the row turns
//     "Active" and the strip "Model configured";
//   - an own file typed with spaces: written trimmed, no load;
//   - deleting another model keeps the settings, deleting the active one
//     empties them and removes the file;
//   - the catalogue dialog: five GGUF cards with their sizes, the English
//     recommendation selected, the thinking entry marked, Escape keeps the
//     settings window; the hub search's 2-character rule, its 400 ms wait
//     and its sort.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_LLM_DIR=<models/ggml/llm> BRIMVALE_TINY_LLM=<gguf> node e2e/local-llm-bridge.e2e.mjs
//
// The last line is "local-llm-bridge: N passed, N failed".

import { copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';
import { createChecks } from './page-session.mjs';

const { origin, token, headers, invoke } = bridgeClient();
const llmDir = process.env.BRIMVALE_LLM_DIR ?? '';
const tinyLlm = process.env.BRIMVALE_TINY_LLM ?? '';
// A GGUF model of the user's own, outside the program's folders.
const ownLlm = process.env.BRIMVALE_OWN_LLM ?? '';
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const QWEN = 'qwen2.5-1.5b-instruct';
const QWEN_FILE = 'Qwen2.5-1.5B-Instruct-Q4_K_M.gguf';
const QWEN_NAME = 'Qwen2.5 1.5B Instruct (Q4_K_M)';
const MINE = 'mine.gguf';
// The program answers slowly on a loaded machine: every wait is generous.
const WAIT_MS = 60_000;

const checks = createChecks();
const { failures, check } = checks;

async function waitFor(predicate, timeoutMs = WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate().catch(() => false);
    if (value) return value;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
}

const engine = (command, params = {}) => invoke('engine_command', { command, params }, 'settings');
const setting = (key) => engine('get_setting', { key });
const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.replace(/\s+/g, ' ').trim() ?? null, selector).catch(() => null);
const shown = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector).catch(() => false);

/** The program's events as they come, read from its event stream. */
function eventTap() {
  const seen = [];
  const controller = new AbortController();
  (async () => {
    const response = await fetch(`${origin}/events`, { headers, signal: controller.signal });
    const decoder = new TextDecoder();
    let buffer = '';
    for await (const chunk of response.body) {
      buffer += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        for (const line of block.split('\n')) if (line.startsWith('data: ')) seen.push(JSON.parse(line.slice(6)));
      }
    }
  })().catch(() => {});
  return { named: (name) => seen.filter((e) => e.event === name).map((e) => e.payload), close: () => controller.abort() };
}

async function openPage(context) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const sent = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/invoke')) sent.push({ at: Date.now(), body: request.postDataJSON() });
  });
  await page.goto(`${origin}/?mode=settings&section=llm#token=${token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="llm"]', { timeout: WAIT_MS });
  await page.click('[data-tab="connection"]');
  await page.waitForSelector('[data-llm-inapp-models]', { timeout: WAIT_MS });
  const engineSent = (command) => sent.filter((s) => s.body?.cmd === 'engine_command' && s.body.args?.command === command);
  return {
    page,
    errors,
    sent,
    engineSent: (command) => engineSent(command).map((s) => s.body.args.params),
    engineSentAt: (command) => engineSent(command).map((s) => s.at),
    localWrites: () =>
      engineSent('set_setting')
        .map((s) => s.body.args.params)
        .filter((p) => p.key === 'llm_local_model' || p.key === 'llm_local_model_path')
        .map((p) => [p.key, p.value]),
  };
}

async function confirmDelete(page, id, expectedMessage) {
  await page.click(`[data-installed-row="${id}"] [data-action="delete-model"]`);
  await page.waitForSelector('[data-component="confirm-dialog"]', { timeout: WAIT_MS });
  const title = await text(page, '[data-component="confirm-dialog"] h2');
  const message = await text(page, '[data-component="confirm-dialog"] .confirm-message');
  check(`the confirmation for ${id}`, message === expectedMessage && (title ?? '').includes('Delete Model'), `${title} / ${message}`);
  await page.click('[data-component="confirm-dialog"] [data-action="confirm"]');
}

async function block(browser) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
  const tap = eventTap();
  let s = await openPage(context);
  try {
    check('the intro', (await text(s.page, '[data-llm-inapp-models] .settings-description')) === 'Runs a model directly inside the app — no separate server. Pick a model and download it.', '');
    check('"Model catalog"', (await text(s.page, '[data-llm-open-catalog]')) === 'Model catalog', '');
    check(
      'the empty text without a GGUF file',
      Boolean(await waitFor(async () => (await text(s.page, '[data-llm-none-downloaded]')) === 'No downloaded models — open the catalog to download one.')),
      await text(s.page, '[data-llm-inapp-models]'),
    );

    mkdirSync(llmDir, { recursive: true });
    copyFileSync(tinyLlm, join(llmDir, QWEN_FILE));
    copyFileSync(tinyLlm, join(llmDir, MINE));
    await s.page.close();
    s = await openPage(context);
    const row = `[data-llm-inapp-models] [data-installed-row="${QWEN}"]`;
    check('the fixture as the catalogue row', Boolean(await waitFor(() => shown(s.page, row))), await text(s.page, '[data-llm-inapp-models]'));
    check('its name, "1.1 GB · Apache-2.0" and "Use"', ((await text(s.page, row)) ?? '').startsWith(QWEN_NAME) && (await text(s.page, `${row} [data-subtitle]`)) === '1.1 GB · Apache-2.0' && (await text(s.page, `[data-installed-row="${QWEN}"] [data-action="activate-row"]`)) === 'Use', await text(s.page, row));
    check('"mine.gguf" as a row "mine" of its own', (await text(s.page, `[data-llm-inapp-models] [data-installed-row="${MINE}"] .name`)) === 'mine', await text(s.page, '[data-llm-inapp-models] [data-component="installed-models"]'));

    await s.page.click(`[data-installed-row="${QWEN}"] [data-action="activate-row"]`);
    check('"Use" writes llm_local_model', Boolean(await waitFor(async () => (await setting('llm_local_model')) === QWEN)), String(await setting('llm_local_model')));
    const path = join(llmDir, QWEN_FILE);
    const inOrder = JSON.stringify([['llm_local_model', QWEN], ['llm_local_model_path', path]]);
    check('... then llm_local_model_path, in that order', Boolean(await waitFor(async () => JSON.stringify(s.localWrites()) === inOrder)), JSON.stringify(s.localWrites()));
    check('load_local_llm {} is sent', Boolean(await waitFor(async () => JSON.stringify(s.engineSent('load_local_llm')) === '[{}]')), JSON.stringify(s.engineSent('load_local_llm')));
    check(
      'bv:llm_loading true, then false',
      Boolean(await waitFor(async () => JSON.stringify(tap.named('bv:llm_loading').map((p) => p.active)) === '[true,false]')),
      JSON.stringify(tap.named('bv:llm_loading')),
    );
    check('the row shows "Active" without "Use"', Boolean(await waitFor(async () => ((await text(s.page, row)) ?? '').includes('Active') && !(await shown(s.page, `[data-installed-row="${QWEN}"] [data-action="activate-row"]`)))), await text(s.page, row));
    check('the strip reads "Model configured"', (await text(s.page, '[data-llm-configured="true"]')) === 'Model configured', await text(s.page, '[data-llm-configured]'));

    await s.page.click('[data-llm-own-file] summary');
    await s.page.fill('#llmLocalModelPath', `  ${ownLlm} `);
    await s.page.locator('#llmLocalModelPath').blur();
    check('the own file is written trimmed', Boolean(await waitFor(async () => (await setting('llm_local_model_path')) === ownLlm)), String(await setting('llm_local_model_path')));
    // The block writes the path first and the model id after it: wait for the second write too.
    check('... with llm_local_model ""', Boolean(await waitFor(async () => (await setting('llm_local_model')) === '')), String(await setting('llm_local_model')));
    await s.page.waitForTimeout(500);
    check('... and no load_local_llm', s.engineSent('load_local_llm').length === 1, JSON.stringify(s.engineSent('load_local_llm')));

    await s.page.click(`[data-installed-row="${QWEN}"] [data-action="activate-row"]`);
    await waitFor(async () => (await setting('llm_local_model')) === QWEN && (await setting('llm_local_model_path')) === path);
    await waitFor(async () => (await text(s.page, row))?.includes('Active'));

    // A path that is no GGUF file is refused: the reason shows at the field and both settings stay.
    await s.page.fill('#llmLocalModelPath', '/no/such.gguf');
    await s.page.locator('#llmLocalModelPath').blur();
    const refusal = await waitFor(async () => text(s.page, '[data-llm-own-path-error]'));
    check('a refused own file shows its reason at the field', Boolean(refusal && refusal.includes('/no/such.gguf')), String(refusal));
    check('... and keeps both settings', (await setting('llm_local_model')) === QWEN && (await setting('llm_local_model_path')) === path, `${await setting('llm_local_model')} ${await setting('llm_local_model_path')}`);

    await confirmDelete(s.page, MINE, 'Are you sure you want to delete the model mine?');
    check('deleting another model sends its id', Boolean(await waitFor(async () => JSON.stringify(s.engineSent('delete_local_llm')) === JSON.stringify([{ model_id: MINE }]))), JSON.stringify(s.engineSent('delete_local_llm')));
    check('... removes its file', Boolean(await waitFor(async () => !existsSync(join(llmDir, MINE)))), '');
    check('... and keeps both settings', (await setting('llm_local_model')) === QWEN && (await setting('llm_local_model_path')) === path, '');

    await confirmDelete(s.page, QWEN, `Are you sure you want to delete the model ${QWEN_NAME}?`);
    check('deleting the active model sends its id', Boolean(await waitFor(async () => JSON.stringify(s.engineSent('delete_local_llm').at(-1)) === JSON.stringify({ model_id: QWEN }))), JSON.stringify(s.engineSent('delete_local_llm')));
    check('... empties both settings', Boolean(await waitFor(async () => (await setting('llm_local_model')) === '' && (await setting('llm_local_model_path')) === '')), `${await setting('llm_local_model')} ${await setting('llm_local_model_path')}`);
    check('... and the file is gone', Boolean(await waitFor(async () => !existsSync(path))), '');
    check('the empty text again', Boolean(await waitFor(() => shown(s.page, '[data-llm-none-downloaded]'))), '');
    check('no page errors (block)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    tap.close();
    await context.close();
  }
}

async function dialog(browser) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
  const s = await openPage(context);
  try {
    await s.page.click('[data-llm-open-catalog]');
    await s.page.waitForSelector('[data-component="model-catalog"]', { timeout: WAIT_MS });
    check('the dialog\'s title', (await text(s.page, '#model-catalog-title')) === 'Model catalog', '');
    check('five cards', Boolean(await waitFor(async () => (await s.page.locator('[data-model-card]').count()) === 5)), String(await s.page.locator('[data-model-card]').count()));
    const cards = await s.page.evaluate(() =>
      [...document.querySelectorAll('[data-model-card]')].map((c) => ({ id: c.getAttribute('data-model-card'), text: c.textContent.replace(/\s+/g, ' '), selected: c.getAttribute('data-selected') === 'true' })),
    );
    check('each card "GGUF" with its size', cards.every((c) => c.text.includes('GGUF') && /\b(2\.4|1\.1) GB\b/.test(c.text)), JSON.stringify(cards));
    const sized = Object.fromEntries(cards.map((c) => [c.id, c.text.match(/\b(\d\.\d) GB\b/)?.[1]]));
    check('"2.4 GB" for 2500 MB and "1.1 GB" for 1100 MB', sized['qwen3-4b-instruct-2507'] === '2.4' && sized[QWEN] === '1.1', JSON.stringify(sized));
    const english = cards.find((c) => c.id === 'qwen3-4b-instruct-2507');
    check('the English recommendation carries "Recommended" and is selected', english?.text.includes('Recommended') && english.selected && cards.filter((c) => c.text.includes('Recommended')).length === 1, JSON.stringify(cards));
    const thinking = cards.find((c) => c.id === 'qwen3-4b-instruct');
    check('the thinking entry carries "Thinking"', Boolean(thinking?.text.includes('Thinking')), thinking?.text ?? '');
    await s.page.click('[data-model-card="qwen3-4b-instruct"]');
    check('... and the longer description', ((await text(s.page, '[data-description]')) ?? '').includes('Generates reasoning before the answer'), await text(s.page, '[data-description]'));

    // The hub search: one character sends nothing; two send one search 400 ms after the last key.
    await s.page.click('[data-list-tab="search"]');
    await s.page.locator('[data-catalog-search]').pressSequentially('q');
    await s.page.waitForTimeout(900);
    check('"q" sends nothing', s.engineSent('search_hf_gguf').length === 0, JSON.stringify(s.engineSent('search_hf_gguf')));
    // Taken before the key goes out: the press returns only after the page
    // has handled it, later still on a busy machine, and the debounce starts
    // when the page gets the key.
    const lastKey = Date.now();
    await s.page.locator('[data-catalog-search]').pressSequentially('w');
    await waitFor(async () => s.engineSent('search_hf_gguf').length > 0);
    await s.page.waitForTimeout(900);
    const at = s.engineSentAt('search_hf_gguf');
    check('"qw" sends exactly one search_hf_gguf {query: "qw", sort: "downloads"}', JSON.stringify(s.engineSent('search_hf_gguf')) === JSON.stringify([{ query: 'qw', sort: 'downloads' }]), JSON.stringify(s.engineSent('search_hf_gguf')));
    check('... 400 ms after the last key', at.length === 1 && at[0] - lastKey >= 380, String(at[0] - lastKey));
    await s.page.click('#catalog-sort');
    await s.page.locator('.dropdown-layer .dropdown-option', { hasText: 'By likes' }).click();
    check('"By likes" sends {query: "qw", sort: "likes"}', Boolean(await waitFor(async () => JSON.stringify(s.engineSent('search_hf_gguf').at(-1)) === JSON.stringify({ query: 'qw', sort: 'likes' }))), JSON.stringify(s.engineSent('search_hf_gguf')));

    // Escape from a control of the dialog (the sort list closed and took the focus with it).
    await s.page.focus('[data-catalog-search]');
    await s.page.keyboard.press('Escape');
    check('Escape closes the dialog', Boolean(await waitFor(async () => !(await shown(s.page, '[data-component="model-catalog"]')), 10_000)), '');
    await s.page.waitForTimeout(300);
    check('... and leaves the settings window open', !s.sent.some((r) => r.body?.cmd === 'plugin:window|hide' || r.body?.cmd === 'plugin:window|close'), JSON.stringify(s.sent.map((r) => r.body?.cmd).filter((c) => c?.startsWith('plugin:window'))));
    check('no page errors (dialog)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await context.close();
  }
}

try {
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  try {
    await block(browser);
    await dialog(browser);
  } finally {
    await browser.close();
  }
} catch (e) {
  failures.push(`unexpected error: ${e.stack ?? e}`);
}
for (const f of failures) console.error(`FAIL: ${f}`);
console.log(`local-llm-bridge: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
