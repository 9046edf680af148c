#!/usr/bin/env node
// The Text enhancement page against the running back end on the simulation,
// with a fake local LLM server (started by the bridge test, which points the
// back end's Ollama origin at it; LM Studio's origin is a closed port):
//   - Ollama with "qwen2.5" loaded and "qwen" configured: the status, the
//     banner, "Use the loaded one" and "Keep mine" as written settings; with
//     "llama3:8b" loaded and "llama3" configured no banner and a green badge;
//     one /api/ps at opening, one every 4 s and one per bv:llm_processing;
//   - "Test connection" through the fake chat completion;
//   - LM Studio down: "Cannot reach" with "Retry", "Load models" says the
//     server is not running;
//   - modes: choosing "formal" writes llm_mode and asks for its prompt parts.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_FAKE_LLM=<origin> BRIMVALE_DOWN_ORIGIN=<origin> node e2e/llm-page-bridge.e2e.mjs
//
// The last line is "llm-page-bridge: N passed, N failed".

import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';
import { createChecks } from './page-session.mjs';

const { origin, token, invoke, emit } = bridgeClient();
const fake = process.env.BRIMVALE_FAKE_LLM ?? '';
const down = process.env.BRIMVALE_DOWN_ORIGIN ?? '';
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

const checks = createChecks();
const { failures, check } = checks;

async function waitFor(predicate, timeoutMs = 10_000) {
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
const set = (key, value) => engine('set_setting', { key, value });
const stats = async () => (await fetch(`${fake}/__stats`)).json();
const setLoaded = (models) => fetch(`${fake}/__loaded`, { method: 'POST', body: JSON.stringify(models) });
const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.replace(/\s+/g, ' ').trim() ?? null, selector).catch(() => null);
const shown = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector).catch(() => false);

async function openPage(context) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const sent = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/invoke')) sent.push(request.postDataJSON());
  });
  // The watch's look-ups of the loaded models: how many the page has asked, and the
  // number of the latest whose answer it has received.
  const watched = { asked: 0, answered: 0 };
  const order = new WeakMap();
  const isWatch = (request) => request.url().endsWith('/invoke') && request.postDataJSON()?.args?.command === 'list_loaded_llm_models';
  page.on('request', (request) => isWatch(request) && order.set(request, ++watched.asked));
  page.on('requestfinished', (request) => {
    if (order.has(request)) watched.answered = Math.max(watched.answered, order.get(request));
  });
  await page.goto(`${origin}/?mode=settings&section=llm#token=${token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="llm"]', { timeout: 30_000 });
  await page.click('[data-tab="connection"]');
  return { page, errors, sent, watched, engineSent: (command) => sent.filter((b) => b?.cmd === 'engine_command' && b.args?.command === command).map((b) => b.args.params) };
}

async function ollama(context) {
  await setLoaded(['qwen2.5']);
  await set('llm_provider', 'ollama');
  await set('llm_model', 'qwen');
  await set('llm_model_strategy', 'configured');
  await set('llm_base_url', fake);
  const before = (await stats()).ps;
  const { page, errors, sent, watched, engineSent } = await openPage(context);
  // Until the page has had the answer to a look-up it asked after this moment and drawn what
  // follows from it: a banner that comes back with the watch would be on screen by then.
  const nextWatchDrawn = async () => {
    const asked = watched.asked;
    await waitFor(async () => watched.answered > asked, 10_000);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  };
  const opened = Date.now();
  try {
    check('"Connected to Ollama"', Boolean(await waitFor(async () => (await text(page, '[data-llm-reachable]')) === 'Connected to Ollama')), await text(page, '[data-llm-reachable]'));
    check('"Loaded in the service:" with a neutral qwen2.5', (await text(page, '[data-llm-loaded]')) === 'Loaded in the service: qwen2.5' && (await shown(page, '[data-llm-loaded] .badge-neutral')), await text(page, '[data-llm-loaded]'));
    const banner = await text(page, '[data-llm-mismatch] p');
    check('the banner names Ollama', banner === "Ollama has 'qwen2.5' loaded, but settings use 'qwen'. Which one to use?", banner);

    // The watch: once at opening, then every 4 s.
    const atOpen = (await stats()).ps - before;
    check('one /api/ps at opening', atOpen === 1, String(atOpen));
    await waitFor(async () => (await stats()).ps - before >= 3, 12_000);
    const times = (await stats()).ps_times.slice(before);
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    check('one more /api/ps every 4 s', gaps.length >= 2 && gaps.every((g) => g > 3.5 && g < 5.5) && Date.now() - opened > 7000, JSON.stringify(gaps));
    const beforeEvent = (await stats()).ps;
    await emit('bv:llm_processing', { active: true });
    check('one /api/ps after bv:llm_processing', Boolean(await waitFor(async () => (await stats()).ps === beforeEvent + 1, 2000)), String((await stats()).ps - beforeEvent));
    await emit('bv:llm_processing', { active: false });

    await page.click('[data-llm-use-loaded]');
    check('"Use the loaded one (qwen2.5)" writes loaded', Boolean(await waitFor(async () => (await setting('llm_model_strategy')) === 'loaded')), String(await setting('llm_model_strategy')));
    await nextWatchDrawn();
    check('the banner stays hidden while the strategy is loaded', !(await shown(page, '[data-llm-mismatch]')), '');
    await page.evaluate(() => {}); // keep the page alive between steps
    await set('llm_model_strategy', 'configured');
    check('the banner shows again with configured', Boolean(await waitFor(() => shown(page, '[data-llm-mismatch]'))), '');
    await page.click('[data-llm-keep-mine]');
    check('"Keep mine" hides the banner', Boolean(await waitFor(async () => !(await shown(page, '[data-llm-mismatch]')))), '');
    check('"Keep mine" writes configured', engineSent('set_setting').some((p) => p.key === 'llm_model_strategy' && p.value === 'configured'), JSON.stringify(engineSent('set_setting')));
    await nextWatchDrawn();
    check('... until the model changes', !(await shown(page, '[data-llm-mismatch]')), '');

    await setLoaded(['llama3:8b']);
    await page.fill('#llmModel', 'llama3');
    check('llama3 configured writes llm_model', Boolean(await waitFor(async () => (await setting('llm_model')) === 'llama3')), String(await setting('llm_model')));
    check('llama3:8b loaded: a green badge', Boolean(await waitFor(() => shown(page, '[data-llm-loaded] .badge-green'), 6000)), await text(page, '[data-llm-loaded]'));
    check('... and no banner', !(await shown(page, '[data-llm-mismatch]')), '');

    const chats = (await stats()).chat;
    await page.click('[data-llm-test]');
    check('"Testing…" while the test runs', Boolean(await waitFor(async () => (await text(page, '[data-llm-test]')) === 'Testing…', 3000)), await text(page, '[data-llm-test]'));
    check('"Connection OK (<s>s)"', Boolean(await waitFor(async () => /^Connection OK \(\d+\.\ds\)$/.test((await text(page, '[data-llm-test-ok]')) ?? ''), 30_000)), await text(page, '[data-llm-status]'));
    check('test_llm {} reached the fake chat completion', JSON.stringify(engineSent('test_llm')) === '[{}]' && (await stats()).chat > chats, JSON.stringify(engineSent('test_llm')));

    await page.click('[data-tab="modes"]');
    await page.click('#llmMode');
    // The option's text holds the white space around its label.
    await page.locator('.dropdown-layer .dropdown-option', { hasText: /^\s*Formal\s*$/ }).first().click();
    const chosen = await waitFor(async () => (await setting('llm_mode')) !== 'improve' && (await setting('llm_mode')));
    check('choosing a built-in mode writes llm_mode', chosen === 'formal', String(chosen));
    check('... and asks for its prompt parts in English', engineSent('get_llm_prompt').some((p) => p.mode === 'formal' && p.language === 'en'), JSON.stringify(engineSent('get_llm_prompt')));
    await page.click('[data-llm-toggle-guard]');
    check('"Show system part" shows the back end\'s guard', Boolean(await waitFor(async () => (await page.inputValue('#llmGuard')).length > 20)), await page.inputValue('#llmGuard').catch(() => ''));
    check('a built-in mode\'s delete is disabled', await page.isDisabled('[data-llm-delete-mode]'), '');
    // A click on the disabled button, sent at once instead of waiting for it to become enabled.
    await page.click('[data-llm-delete-mode]', { force: true });
    check('ollama: no page errors', errors.length === 0, errors.join('; '));
    void sent;
  } finally {
    await page.close();
  }
}

async function lmstudioDown(context) {
  await set('llm_provider', 'lmstudio');
  await set('llm_model', 'm');
  await set('llm_base_url', down);
  const { page, errors } = await openPage(context);
  try {
    const line = await waitFor(async () => {
      const value = await text(page, '[data-llm-unreachable]');
      return value?.startsWith('Cannot reach') ? value : null;
    });
    check('LM Studio down: "Cannot reach" with the address and "Retry"', line === `Cannot reach LM Studio (${down}) — is the server running? Retry`, String(line));
    await page.click('[data-llm-load-models]');
    check('"Load models" says the server is not running', Boolean(await waitFor(async () => (await text(page, '[data-llm-list-empty]')) === 'LM Studio server not running', 60_000)), await text(page, '[data-llm-list-empty]'));
    check('lmstudio: no page errors', errors.length === 0, errors.join('; '));
  } finally {
    await page.close();
  }
}

async function main() {
  await set('language', 'en');
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
  try {
    await ollama(context);
    await lmstudioDown(context);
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
console.log(`llm-page-bridge: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
