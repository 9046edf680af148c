#!/usr/bin/env node
// The model catalogue dialog of the Recognition page in headless Chromium
// against the fake bridge: opening and preselection by GPU memory, the
// Parakeet status checks, the hub search and its delay, favourites, the
// detail panel (memory estimate, tags, hub files and the recommended one),
// downloads with progress, cancel and error wording, "Activate and close",
// hub texts shown as text, and the hub page address. Writes the dialog's
// screenshots per theme to BRIMVALE_UI_SHOTS_DIR (default
// <repository>/build/ui-shots). Needs a built interface in
// BRIMVALE_UI_OUT_DIR or dist/. The last line is "model-catalog: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { advance, applyTheme, backEnd, createChecks, pauseClock, runBrowserSuite, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const VIEWPORT = { width: 900, height: 700 };
const WAIT_MS = 30_000;
const THEMES = ['dark', 'light', 'cream'];

const checks = createChecks();
const { check } = checks;
const ok = (value) => ({ ok: true, value });

const BASE_SETTINGS = { theme: 'dark', language: 'en', updater_auto_check_enabled: false, onboarding_completed: true, service: 'whisper-cpp', engine: 'whisper-cpp', model_size: 'tiny' };
const row = (id, name, extra = {}) => ({ id, name, service: 'whisper-cpp', is_installed: false, is_loaded: false, ...extra });
const MODELS = [row('tiny', 'Tiny', { is_installed: true }), row('base', 'Base'), row('small', 'Small'), row('large-v3', 'Large V3')];
const TWELVE_TAGS = Array.from({ length: 12 }, (_, i) => `tag${i + 1}`);
const HOSTILE = '<img src=x onerror=window.__hit=1>';
const hubRow = (model_id, extra = {}) => ({
  model_id,
  name: model_id.split('/')[1],
  author: HOSTILE,
  downloads: 1234,
  likes: 5,
  tags: TWELVE_TAGS,
  size_str: 'Unknown',
  size_bytes: 0,
  language: 'Multi',
  format_type: 'GGML',
  description: `line one\n${HOSTILE}`,
  license_name: 'Unknown',
  last_modified: '2025-01-02',
  ...extra,
});
const FILES = [
  { file: 'ggml-model-q8_0.bin', quant: 'Q8_0', size_bytes: 2_000_000_000, size_str: '2.0 GB' },
  { file: 'ggml-model-q4_k_m.bin', quant: 'Q4_K_M', size_bytes: 1_000_000_000, size_str: '1.0 GB' },
  { file: 'ggml-model-f16.bin', quant: 'F16', size_bytes: 3_200_000_000, size_str: '3.2 GB' },
  { file: 'ggml-model-zero.bin', quant: 'Q2_K', size_bytes: 0, size_str: '0 B' },
];

async function openCatalog(browser, dist, { settings = {}, models = MODELS, vram = 0, engine = {}, open = true } = {}) {
  const live = { ...BASE_SETTINGS, ...settings };
  let list = models;
  const defaults = {
    get_models: () => ok({ models: list }),
    get_available_models: () => ok({ models: list }),
    find_external_engine_models: () => ok({ models: [] }),
    list_gpus: () => ok({ gpus: [], configured_present: true }),
    get_performance_stats: () => ok({ vram_mb: 0, vram_total_mb: vram }),
    check_model_status: () => ok({ installed: false, downloading: false }),
    search_models: () => ok({ models: [] }),
    set_setting: ({ key, value }) => {
      live[key] = value;
      return ok({ success: true });
    },
    load_model: ({ model_id }) => {
      list = list.map((m) => ({ ...m, is_loaded: m.id === model_id }));
      return ok({ status: 'loaded', model_id });
    },
  };
  const { calls, commands } = backEnd(live, { 'plugin:app|version': () => ok('0.1.0') }, { ...defaults, ...engine });
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const context = await browser.newContext({ viewport: VIEWPORT, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings&section=model#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="model"][data-initialising="false"]', { timeout: WAIT_MS });
  await page.waitForTimeout(150);
  if (open) {
    await page.click('[data-action="open-model-catalog"]');
    await page.waitForSelector('[data-component="model-catalog"]', { timeout: WAIT_MS });
    await page.waitForTimeout(200);
  }
  return {
    calls,
    bridge,
    page,
    errors,
    live,
    async close() {
      await context.close();
      await bridge.close();
    },
  };
}

async function waitFor(predicate, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  return false;
}

const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.replace(/\s+/g, ' ').trim() ?? null, selector);
const exists = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector);
const engineCalls = (calls, command) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === command).map((c) => c.args.params ?? {});
const cards = (page) => page.evaluate(() => [...document.querySelectorAll('[data-model-card]')].map((c) => c.getAttribute('data-model-card')));
const selectedCard = (page) => page.evaluate(() => document.querySelector('[data-model-card][data-selected="true"]')?.getAttribute('data-model-card') ?? null);

async function choose(page, id, label) {
  await page.click(`#${id}`);
  const found = await page.evaluate((wanted) => {
    const option = [...document.querySelectorAll('[role="option"]')].find((o) => o.querySelector('.option-label')?.textContent === wanted);
    option?.click();
    return option !== undefined;
  }, label);
  if (!found) throw new Error(`no option "${label}" in #${id}`);
}

async function shots(page, name) {
  for (const theme of THEMES) {
    await applyTheme(page, theme);
    await page.waitForTimeout(60);
    await settledShot(page, { path: join(shotsDir, `model-catalog-${name}-${theme}.png`) });
  }
  await applyTheme(page, 'dark');
}

async function opening(browser, dist) {
  const s = await openCatalog(browser, dist);
  const { page } = s;
  try {
    check('the dialog is titled "Models"', (await textOf(page, '#model-catalog-title')) === 'Models', await textOf(page, '#model-catalog-title'));
    check('the Whisper.cpp tab is active', (await page.getAttribute('[data-engine-tab="whisper-cpp"]', 'aria-selected')) === 'true', 'not active');
    check('six cards', (await cards(page)).length === 6, JSON.stringify(await cards(page)));
    check('"tiny" selected with the green check (no GPU)', (await selectedCard(page)) === 'tiny' && (await exists(page, '[data-model-card="tiny"] [data-installed]')), await selectedCard(page));
    check('the panel offers "Model installed" / "Activate and close"', (await textOf(page, '[data-action="activate-and-close"] span')) === 'Model installed' &&
      (await textOf(page, '[data-action="activate-and-close"] strong')) === 'Activate and close', await textOf(page, '[data-detail-action]'));
    check('the window frame knows a model dialog is open (no close button)', !(await exists(page, '[data-settings-close]')), 'close button shown');
    await shots(page, 'whisper');

    // Details of built-in rows: without a GPU no video-memory need is shown.
    await page.click('[data-model-card="large-v3"]');
    check('Large V3 names no video memory without a GPU', (await textOf(page, '[data-vram-estimate]')) === null, await textOf(page, '[data-vram-estimate]'));

    // Favourites: the star on Base, then every sort order keeps it first.
    await page.click('[data-model-card="base"] [data-action="favorite"]');
    check('the star writes favorite_model_ids ["base"]', await waitFor(() => JSON.stringify(s.live.favorite_model_ids) === '["base"]'), JSON.stringify(s.live.favorite_model_ids));
    for (const sort of ['Sort: popularity', 'Size ↑', 'Size ↓', 'Date updated']) {
      await choose(page, 'catalog-sort', sort);
      check(`"Base" first with ${sort}`, await waitFor(async () => (await cards(page))[0] === 'base'), JSON.stringify(await cards(page)));
    }

    // Parakeet tab: preselection and the status checks.
    await page.click('[data-engine-tab="parakeet"]');
    check('Parakeet preselects parakeet-large-int8 (no GPU)', (await selectedCard(page)) === 'parakeet-large-int8', await selectedCard(page));
    const statuses = engineCalls(s.calls, 'check_model_status');
    check('the Parakeet tab checks its four rows', await waitFor(() => engineCalls(s.calls, 'check_model_status').length === 4) &&
      engineCalls(s.calls, 'check_model_status').every((p) => p.service === 'parakeet'), JSON.stringify(statuses));
    await page.click('[data-engine-tab="gigaam"]');
    check('GigaAM preselects gigaam-v3-int8 (no GPU)', (await selectedCard(page)) === 'gigaam-v3-int8', await selectedCard(page));

    await page.click('[data-action="close-catalog"]');
    check('closing the dialog reloads settings and models', await waitFor(async () => (await page.getAttribute('[data-page="model"]', 'data-catalog-open')) === 'false'), 'still open');
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function bigGpu(browser, dist) {
  let release;
  const held = new Promise((r) => (release = r));
  const s = await openCatalog(browser, dist, { vram: 4096, engine: { check_model_status: () => held.then(() => ok({ installed: false })) } });
  try {
    check('Whisper preselects large-v3 at 4096 MB', (await selectedCard(s.page)) === 'large-v3', await selectedCard(s.page));
    await s.page.click('[data-model-card="large-v3"]');
    check('Large V3 needs ~4 GB', (await textOf(s.page, '[data-vram-estimate]')) === 'Needs ~4 GB VRAM', await textOf(s.page, '[data-vram-estimate]'));
    await s.page.click('[data-model-card="small"]');
    check('Small needs ~0.5 GB', (await textOf(s.page, '[data-vram-estimate]')) === 'Needs ~0.5 GB VRAM', await textOf(s.page, '[data-vram-estimate]'));
    await s.page.click('[data-engine-tab="parakeet"]');
    check('Parakeet preselects parakeet-large at 4096 MB', (await selectedCard(s.page)) === 'parakeet-large', await selectedCard(s.page));
    check('"Checking installed models..." while the checks run', await waitFor(async () => (await textOf(s.page, '[data-catalog-list]'))?.includes('Checking installed models...')),
      await textOf(s.page, '[data-catalog-list]'));
    await shots(s.page, 'parakeet-checking');
    release();
    check('the checking text goes once answered', await waitFor(async () => !(await textOf(s.page, '[data-catalog-list]'))?.includes('Checking installed models...')), 'stays');
  } finally {
    await s.close();
  }
}

async function search(browser, dist) {
  let answers = [];
  const filesAnswered = [];
  const s = await openCatalog(browser, dist, {
    vram: 4096,
    engine: {
      search_models: ({ query }) => new Promise((resolve) => answers.push({ query, resolve, at: Date.now() })),
      list_hf_files: ({ repo }) => new Promise((resolve) => setTimeout(() => {
        filesAnswered.push(repo);
        resolve(ok({ files: repo === 'owner/name' ? FILES : [FILES[0]] }));
      }, repo === 'owner/name' ? 50 : 400)),
    },
  });
  const { page, calls } = s;
  try {
    await page.fill('[data-catalog-search]', 'w');
    await page.waitForTimeout(800);
    check('"w" asks the user for more and sends nothing', (await textOf(page, '[data-catalog-empty]')) === 'Enter a query to search for models' && engineCalls(calls, 'search_models').length === 0,
      `${await textOf(page, '[data-catalog-empty]')} ${JSON.stringify(engineCalls(calls, 'search_models'))}`);
    const typedAt = Date.now();
    await page.fill('[data-catalog-search]', 'wh');
    check('"wh" sends one search', await waitFor(() => engineCalls(calls, 'search_models').length === 1) &&
      JSON.stringify(engineCalls(calls, 'search_models')[0]) === JSON.stringify({ query: 'wh', filter: 'ggml', limit: 30 }), JSON.stringify(engineCalls(calls, 'search_models')));
    check('no earlier than 500 ms after the key', answers[0].at - typedAt >= 500, `${answers[0].at - typedAt} ms`);
    await page.waitForTimeout(600);
    check('and only one', engineCalls(calls, 'search_models').length === 1, JSON.stringify(engineCalls(calls, 'search_models')));
    // A newer search starts before the first answers: the first answer is dropped.
    await page.fill('[data-catalog-search]', 'owner');
    await waitFor(() => answers.length === 2);
    answers[1].resolve(ok({ models: [hubRow('owner/name'), hubRow('other/repo')] }));
    await waitFor(async () => (await cards(page)).includes('owner/name'));
    // Once the page has the stale answer's whole body, it gets the time it would take to show it.
    const staleArrived = page.waitForEvent('requestfinished', { predicate: (r) => (r.postData() ?? '').includes('"query":"wh"'), timeout: WAIT_MS }).then(() => true, () => false);
    answers[0].resolve(ok({ models: [hubRow('stale/answer')] }));
    const arrived = await staleArrived;
    await page.waitForTimeout(200);
    check('a stale answer is ignored', arrived && JSON.stringify(await cards(page)) === JSON.stringify(['owner/name', 'other/repo']), JSON.stringify({ arrived, cards: await cards(page) }));

    // A hub repository: its card only selects; the panel lists its files.
    await page.click('[data-model-card="owner/name"] [data-action="download-card"]');
    check('a hub card\'s download button only selects it', (await selectedCard(page)) === 'owner/name' && engineCalls(calls, 'download_model').length === 0, await selectedCard(page));
    check('list_hf_files {repo, ext: ".bin"}', await waitFor(() => engineCalls(calls, 'list_hf_files').some((p) => p.repo === 'owner/name' && p.ext === '.bin')),
      JSON.stringify(engineCalls(calls, 'list_hf_files')));
    check('Q4_K_M is recommended at 4096 MB', await waitFor(async () => (await textOf(page, '[data-quant="ggml-model-q4_k_m.bin"]'))?.includes('Recommended')),
      await textOf(page, '[data-quant="ggml-model-q4_k_m.bin"]'));
    check('only one file is recommended', (await page.evaluate(() => [...document.querySelectorAll('[data-quant]')].filter((q) => q.textContent.includes('Recommended')).length)) === 1, 'more');
    check('ten tags and "+2"', (await page.evaluate(() => document.querySelectorAll('[data-tags] .badge').length)) === 10 && (await textOf(page, '[data-tags-more]')) === '+2',
      await textOf(page, '[data-tags]'));
    const hostile = await page.evaluate(() => ({
      imgs: document.querySelectorAll('[data-component="model-catalog"] img').length,
      hit: window.__hit,
      author: document.querySelector('[data-fact="author"]')?.textContent,
      description: document.querySelector('[data-description]')?.textContent,
    }));
    check('hub texts are text', hostile.imgs === 0 && hostile.hit === undefined && hostile.author === HOSTILE && hostile.description === `line one\n${HOSTILE}`, JSON.stringify(hostile));
    await shots(page, 'hub-files');

    await page.click('[data-action="open-hub"]');
    check('"Open on HuggingFace" opens the repository page', await waitFor(() => engineCalls(calls, 'open_url').some((p) => p.url === 'https://huggingface.co/owner/name')),
      JSON.stringify(engineCalls(calls, 'open_url')));

    // Quick switch: other/repo answers late, owner/name at once; only the last selected shows.
    const answeredBefore = filesAnswered.filter((r) => r === 'other/repo').length;
    await page.click('[data-model-card="other/repo"]');
    await page.click('[data-model-card="owner/name"]');
    // The late answer has been given and the page has had time to take it.
    await waitFor(() => filesAnswered.filter((r) => r === 'other/repo').length > answeredBefore);
    await waitFor(async () => (await page.evaluate(() => document.querySelectorAll('[data-quant]').length)) === 4);
    await page.waitForTimeout(300);
    check('a quick switch shows only the last repository\'s files', (await page.evaluate(() => document.querySelectorAll('[data-quant]').length)) === 4, String(await page.evaluate(() => document.querySelectorAll('[data-quant]').length)));
    check('search: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function badHubId(browser, dist) {
  const s = await openCatalog(browser, dist, { engine: { search_models: () => ok({ models: [hubRow('owner/na me')] }) } });
  try {
    await s.page.fill('[data-catalog-search]', 'owner');
    await waitFor(async () => (await cards(s.page)).includes('owner/na me'));
    await s.page.click('[data-model-card="owner/na me"]');
    await s.page.click('[data-action="open-hub"]');
    // The refusal is logged as the page decides; an open it wrongly asked for would go out beside it.
    const refusalLogged = () => s.calls.some((c) => c.cmd === 'plugin:log|log' && String(c.args.message ?? '').includes('Refused to open a hub page'));
    await waitFor(refusalLogged);
    await s.page.waitForTimeout(100);
    check('an id that is not owner/name opens nothing', engineCalls(s.calls, 'open_url').length === 0, JSON.stringify(engineCalls(s.calls, 'open_url')));
    check('and the refusal is logged', s.calls.some((c) => c.cmd === 'plugin:log|log' && String(c.args.message ?? '').includes('Refused to open a hub page')), 'not logged');
  } finally {
    await s.close();
  }
}

async function downloads(browser, dist) {
  let failWith = null;
  const s = await openCatalog(browser, dist, { engine: { download_model: () => (failWith ? { ok: false, ...failWith } : new Promise(() => {})) } });
  const { page, calls, bridge } = s;
  try {
    // A fake clock from the first download on (still following real time), so
    // that every message timer it clears later is one of its own.
    await page.clock.install();
    await page.click('[data-model-card="small"]');
    await page.click('[data-action="download-model"]');
    check('"Download Model" sends download_model {small, whisper-cpp}', await waitFor(() => engineCalls(calls, 'download_model').some((p) => p.model_id === 'small' && p.service === 'whisper-cpp')),
      JSON.stringify(engineCalls(calls, 'download_model')));
    check('"Starting download..."', await waitFor(async () => (await textOf(page, '[data-detail-message]')) === 'Starting download...'), await textOf(page, '[data-detail-action]'));
    bridge.emit('bv:download_progress', { model_id: 'small', percent: 40, speed_mbps: 2.5, eta_seconds: 30 });
    check('the ring at 40%', await waitFor(async () => (await page.getAttribute('[data-model-card="small"] [data-ring]', 'data-dash-offset').catch(() => null)) === '52.8') &&
      (await textOf(page, '[data-model-card="small"] [data-ring]')) === '40%', await textOf(page, '[data-model-card="small"]'));
    check('speed and time left', (await textOf(page, '[data-detail-speed]')) === '2.5 MB/s' && (await textOf(page, '[data-detail-eta]')) === '30s', await textOf(page, '[data-detail-progress]'));
    await shots(page, 'download');
    await page.click('[data-action="cancel-download"]');
    check('"Cancel download" sends cancel_download {task_id: "small"}', await waitFor(() => engineCalls(calls, 'cancel_download').some((p) => p.task_id === 'small')),
      JSON.stringify(engineCalls(calls, 'cancel_download')));
    check('"Download cancelled"', await waitFor(async () => (await textOf(page, '[data-detail-message]')) === 'Download cancelled'), await textOf(page, '[data-detail-action]'));

    // The error's 5 s are counted on a held page clock, not on a loaded machine's real seconds.
    await pauseClock(page);
    // The back end's code words the failure, whatever its text says.
    for (const [error, code, wording] of [
      ['Insufficient disk space: 1 MB free; network unreachable', 'storage', 'Not enough disk space for this model'],
      ['Download failed with HTTP status: 404 Not Found', 'service', 'The server returned an error — try again later'],
    ]) {
      failWith = { error, code };
      await page.click('[data-model-card="base"]');
      await page.click('[data-action="download-model"]');
      check(`"${error}" reads "${wording}"`, await waitFor(async () => (await textOf(page, '[data-detail-message]')) === wording), await textOf(page, '[data-detail-action]'));
    }
    await advance(page, 4000, 100);
    check('an error stays 5 s', (await textOf(page, '[data-detail-message]')) === 'The server returned an error — try again later', await textOf(page, '[data-detail-message]'));
    let gone = false;
    for (let spent = 0; spent < 2500 && !(gone = !(await exists(page, '[data-detail-message]'))); spent += 100) await advance(page, 100, 100);
    check('and then goes', gone, 'stays');
    await page.clock.resume();

    // The catalogue row of an installed model: nothing starts.
    const before = engineCalls(calls, 'download_model').length;
    await page.click('[data-model-card="tiny"]');
    await page.click('[data-model-card="tiny"]');
    check('downloads: no page errors', s.errors.length === 0, s.errors.join('; '));
    check('no download of an installed row', engineCalls(calls, 'download_model').length === before, 'sent');
  } finally {
    await s.close();
  }
}

async function activation(browser, dist) {
  const s = await openCatalog(browser, dist, { models: [row('tiny', 'Tiny', { is_installed: true })] });
  const { page, calls } = s;
  try {
    await page.click('[data-action="activate-and-close"]');
    check('"Activate and close" writes the model then loads it', await waitFor(() => engineCalls(calls, 'load_model').some((p) => p.model_id === 'tiny')), 'no load');
    const order = calls.filter((c) => c.cmd === 'engine_command' && ['set_setting', 'load_model'].includes(c.args.command)).map((c) => c.args.command === 'load_model' ? 'load' : c.args.params.key);
    check('model_size, whisper_model, then load', JSON.stringify(order.slice(0, 3)) === JSON.stringify(['model_size', 'whisper_model', 'load']), JSON.stringify(order));
    check('the dialog closes', await waitFor(async () => !(await exists(page, '[data-component="model-catalog"]'))), 'still open');
    // On the loaded model the button only closes.
    await page.click('[data-action="open-model-catalog"]');
    await page.waitForSelector('[data-component="model-catalog"]');
    const loads = engineCalls(calls, 'load_model').length;
    check('the loaded model shows "Model is active"', await waitFor(() => exists(page, '[data-detail-state="active"]')), await textOf(page, '[data-detail-action]'));
    await page.click('[data-action="back-to-settings"]');
    check('"Back to settings" closes without loading', await waitFor(async () => !(await exists(page, '[data-component="model-catalog"]'))) && engineCalls(calls, 'load_model').length === loads, 'loaded again');
  } finally {
    await s.close();
  }
}

mkdirSync(shotsDir, { recursive: true });
await runBrowserSuite('model-catalog', checks, async (browser, dist) => {
  await opening(browser, dist);
  await bigGpu(browser, dist);
  await search(browser, dist);
  await badHubId(browser, dist);
  await downloads(browser, dist);
  await activation(browser, dist);
});
