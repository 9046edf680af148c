#!/usr/bin/env node
// The in-app local model block of the Text enhancement page ("AI model" tab,
// provider "local") in headless Chromium against the fake bridge: the hub
// search's answers and failure, a hub repository's files with a download,
// its progress, cancel and error events, a catalogue download whose file is
// already present, the installed list's use, loading and folder controls,
// and hub texts shown as text only. Writes the block and
// the catalogue dialog per theme to BRIMVALE_UI_SHOTS_DIR (default
// <repository>/build/ui-shots). Needs a built interface in
// BRIMVALE_UI_OUT_DIR or dist/. The last line is "local-llm: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { backEnd, countBridgeEvents, createChecks, deliver, runBrowserSuite, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const VIEWPORT = { width: 900, height: 700 };
const WAIT_MS = 30_000;
const THEMES = ['dark', 'light', 'cream'];
const BASE = { theme: 'dark', language: 'en', updater_auto_check_enabled: false, onboarding_completed: true, llm_provider: 'local' };

const checks = createChecks();
const { check } = checks;
const ok = (value) => ({ ok: true, value });
const fail = (error) => ({ ok: false, error });

const entry = (id, name, over = {}) => ({
  id,
  name,
  repo: `maker/${id}-GGUF`,
  file: `${id}-Q4_K_M.gguf`,
  license: 'Apache-2.0',
  recommended_lang: '',
  size_mb: 2500,
  thinking: false,
  downloaded: false,
  active: false,
  path: '',
  ...over,
});
const CATALOGUE = [
  entry('alpha-4b', 'Alpha 4B (Q4_K_M)', { recommended_lang: 'ru' }),
  entry('beta-4b', 'Beta 4B (Q4_K_M)', { recommended_lang: 'en' }),
  entry('gamma-1.7b', 'Gamma 1.7B (Q4_K_M)', { size_mb: 1100 }),
  entry('delta-1.5b', 'Delta 1.5B (Q4_K_M)', { size_mb: 1100 }),
  entry('epsilon-4b', 'Epsilon 4B (Thinking, Q4_K_M)', { thinking: true }),
];
const HUB_REPO = {
  model_id: 'owner/tiny-GGUF',
  name: 'tiny-GGUF',
  author: 'owner',
  description: '<b data-injected>bold</b> tiny model',
  format_type: 'GGUF',
  downloads: 1200,
  likes: 30,
  tags: ['gguf'],
};
const HUB_FILE = 'tiny-Q4_K_M.gguf';

async function waitFor(predicate, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate().catch(() => false)) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  return false;
}

/** The settings window on the llm page's "AI model" tab against a fresh fake back end. */
async function openBlock(browser, dist, { settings = {}, engine = {}, language = 'en' } = {}) {
  const answers = {
    list_local_llm_catalog: () => ok({ models: CATALOGUE, loaded: false }),
    list_hf_files: () => ok({ files: [{ file: HUB_FILE, quant: 'Q4_K_M', size_bytes: 700_000_000, size_str: '700.0 MB' }] }),
    ...engine,
  };
  const { calls, commands } = backEnd({ ...BASE, language, ...settings }, { 'plugin:app|version': () => ok('0.1.0') }, answers);
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const context = await browser.newContext({ viewport: VIEWPORT, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  await context.addInitScript((lang) => window.localStorage.setItem('bv_language', lang), language);
  await context.addInitScript(countBridgeEvents);
  const page = await context.newPage();
  const errors = [];
  const missing = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => /Missing translation|not a string/.test(m.text()) && missing.push(m.text()));
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings&section=llm#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="llm"]', { timeout: WAIT_MS });
  await page.click('[data-tab="connection"]');
  await page.waitForSelector('[data-llm-inapp-models]', { timeout: WAIT_MS });
  await waitFor(async () => calls.some((c) => c.cmd === 'engine_command' && c.args.command === 'list_local_llm_catalog'));
  const engineCalls = () => calls.filter((c) => c.cmd === 'engine_command').map((c) => c.args);
  return {
    page,
    bridge,
    errors,
    missing,
    sent: (command) => engineCalls().filter((c) => c.command === command).map((c) => c.params),
    writes: () => engineCalls().filter((c) => c.command === 'set_setting').map((c) => [c.params.key, c.params.value]),
    async openCatalog() {
      await page.click('[data-llm-open-catalog]');
      await page.waitForSelector('[data-component="model-catalog"]', { timeout: WAIT_MS });
    },
    async search(query) {
      await page.click('[data-list-tab="search"]');
      await page.fill('[data-catalog-search]', query);
    },
    toasts: () => page.evaluate(() => [...document.querySelectorAll('.toast .message')].map((t) => t.textContent)),
    /** Whether the toast saying `text` is what the pointer would hit at its middle (nothing paints over it). */
    toastOnTop: (text) =>
      page.evaluate((wanted) => {
        const toast = [...document.querySelectorAll('.toast')].find((t) => t.querySelector('.message')?.textContent === wanted);
        if (!toast) return false;
        const box = toast.getBoundingClientRect();
        return toast.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));
      }, text),
    async close() {
      await context.close();
      await bridge.close();
    },
  };
}

const shoot = (page, name) => settledShot(page, { path: join(shotsDir, name) });

const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.replace(/\s+/g, ' ').trim() ?? null, selector);
const shown = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector);

/** A hub repository: its card only selects, its files come unfiltered, a file downloads, shows progress, cancels and fails. */
async function hubRepository(browser, dist) {
  const s = await openBlock(browser, dist, { engine: { search_hf_gguf: () => ok({ models: [HUB_REPO] }), download_hf_gguf: () => ok({ status: 'downloading', model_id: HUB_FILE }) } });
  try {
    await s.openCatalog();
    await s.search('tiny');
    const card = `[data-model-card="${HUB_REPO.model_id}"]`;
    check('the search answer shows as a card', await waitFor(() => shown(s.page, card)), '');
    await s.page.click(`${card} [data-action="download-card"]`);
    check('its download control only selects it', (await s.page.getAttribute(card, 'data-selected')) === 'true' && s.sent('download_local_llm').length === 0 && s.sent('download_hf_gguf').length === 0, JSON.stringify(s.sent('download_hf_gguf')));
    const fileRow = `[data-quant="${HUB_FILE}"]`;
    check('its files are listed', await waitFor(() => shown(s.page, fileRow)), '');
    check('list_hf_files {repo} without an extension', JSON.stringify(s.sent('list_hf_files')) === JSON.stringify([{ repo: HUB_REPO.model_id }]), JSON.stringify(s.sent('list_hf_files')));
    check('hub texts are shown as text', !(await shown(s.page, '[data-injected]')) && ((await textOf(s.page, '[data-description]')) ?? '').includes('<b data-injected>'), await textOf(s.page, '[data-description]'));

    await s.page.click(`${fileRow} button`);
    check('"Download Model" sends download_hf_gguf {repo, file}', await waitFor(async () => JSON.stringify(s.sent('download_hf_gguf')) === JSON.stringify([{ repo: HUB_REPO.model_id, file: HUB_FILE }])), JSON.stringify(s.sent('download_hf_gguf')));
    s.bridge.emit('bv:llm_download_progress', { model_id: HUB_FILE, percent: 39.6 });
    check('progress shows "Downloading..." and 40%', await waitFor(async () => ((await textOf(s.page, fileRow)) ?? '').includes('Downloading... 40%')), await textOf(s.page, fileRow));
        await s.page.locator(`${fileRow} button`, { hasText: 'Cancel download' }).click();
    check('"Cancel download" sends cancel_download {task_id: file}', await waitFor(async () => JSON.stringify(s.sent('cancel_download')) === JSON.stringify([{ task_id: HUB_FILE }])), JSON.stringify(s.sent('cancel_download')));
    check('... and the progress goes', await waitFor(async () => !((await textOf(s.page, fileRow)) ?? '').includes('Downloading')), await textOf(s.page, fileRow));
    // The back end ends the cancelled transfer with its error event and a last progress report: neither is a failure or a download.
    await deliver(s.page, s.bridge, 'bv:llm_download_error', { model_id: HUB_FILE, error: 'Download cancelled', code: 'cancelled' });
    await deliver(s.page, s.bridge, 'bv:llm_download_progress', { model_id: HUB_FILE, percent: 41 });
    check('a cancel asked for toasts nothing', (await s.toasts()).length === 0, JSON.stringify(await s.toasts()));
    check('... and its late progress report brings no download back', !((await textOf(s.page, fileRow)) ?? '').includes('Downloading'), await textOf(s.page, fileRow));

    // The back end's code decides the toast, not the words.
    const errorCases = [
      ['Engine error: Download request failed: Operation timed out', 'network', 'Model download failed — check your connection and retry'],
      ['Engine error: Already downloading model: tiny', 'busy', 'Another download is running — try again when it has finished.'],
    ];
    for (const [error, code, toast] of errorCases) {
      await s.page.click(`${fileRow} button`);
      s.bridge.emit('bv:llm_download_progress', { model_id: HUB_FILE, percent: 5 });
      await waitFor(async () => ((await textOf(s.page, fileRow)) ?? '').includes('Downloading'));
      s.bridge.emit('bv:llm_download_error', { model_id: HUB_FILE, error, code });
      check(`an error "${error}" toasts "${toast}"`, await waitFor(async () => (await s.toasts()).includes(toast)), JSON.stringify(await s.toasts()));
      check(`... above the open catalogue dialog (${error})`, await s.toastOnTop(toast), '');
      check(`... and drops the progress (${error})`, await waitFor(async () => !((await textOf(s.page, fileRow)) ?? '').includes('Downloading')), await textOf(s.page, fileRow));
    }
    // The page has read the other download's error; a toast it wrongly raised would show within the pause.
    await deliver(s.page, s.bridge, 'bv:llm_download_error', { model_id: 'someone-else.bin', error: 'x', code: 'internal' });
    await s.page.waitForTimeout(200);
    check('an error of another download is not the block\'s', (await s.toasts()).length <= 2, JSON.stringify(await s.toasts()));
    check('no page errors (hub repository)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

/** A failing search words itself; a refused start words a running download apart from the connection. */
async function failures(browser, dist) {
  const s = await openBlock(browser, dist, {
    engine: {
      search_hf_gguf: () => fail('HTTP 503'),
      download_local_llm: () => ({ ok: false, error: 'Engine error: Already downloading model: small', code: 'busy' }),
    },
  });
  try {
    await s.openCatalog();
    await s.page.click('[data-model-card="gamma-1.7b"] [data-action="download-card"]');
    check('a refused start toasts the busy text', await waitFor(async () => (await s.toasts()).includes('Another download is running — try again when it has finished.')), JSON.stringify(await s.toasts()));
    check('... and shows no progress', !(await shown(s.page, '[data-model-card="gamma-1.7b"] [data-ring]')), '');
    await s.search('qwen');
    check('a failed search shows its text', await waitFor(async () => (await textOf(s.page, '[data-catalog-empty]')) === 'Search failed — check your connection and try again'), await textOf(s.page, '[data-catalog-list]'));
    check('no page errors (failures)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

/** A catalogue download whose file is present activates it at once, without progress. */
async function alreadyDownloaded(browser, dist) {
  const s = await openBlock(browser, dist, { engine: { download_local_llm: () => ok({ status: 'already_downloaded', model_id: 'gamma-1.7b', path: '/m/x.gguf' }) } });
  try {
    await s.openCatalog();
    await s.page.click('[data-model-card="gamma-1.7b"] [data-action="download-card"]');
    check('load_local_llm is sent', await waitFor(async () => s.sent('load_local_llm').length === 1), JSON.stringify(s.sent('load_local_llm')));
    const writes = s.writes().filter(([key]) => key.startsWith('llm_local_model'));
    check('llm_local_model, then llm_local_model_path "/m/x.gguf"', JSON.stringify(writes) === JSON.stringify([['llm_local_model', 'gamma-1.7b'], ['llm_local_model_path', '/m/x.gguf']]), JSON.stringify(writes));
    check('no progress ring', !(await shown(s.page, '[data-ring]')), '');
  } finally {
    await s.close();
  }
}

/**
 * The installed list's controls: "Use" activates the row with its own path
 * and shows the row as activating (without "Use") until the load answers;
 * the folder button opens the row's path; a row without a path has none.
 */
async function installedControls(browser, dist) {
  const models = CATALOGUE.map((e, i) => (i === 3 ? { ...e, downloaded: true, path: '/m/delta.gguf' } : i === 4 ? { ...e, downloaded: true } : e));
  let finishLoad = () => {};
  const held = new Promise((r) => {
    finishLoad = () => r(ok(null));
  });
  const s = await openBlock(browser, dist, { engine: { list_local_llm_catalog: () => ok({ models, loaded: false }), load_local_llm: () => held } });
  const row = (id) => `[data-llm-inapp-models] [data-installed-row="${id}"]`;
  try {
    check('both downloaded rows show', await waitFor(async () => (await shown(s.page, row('delta-1.5b'))) && (await shown(s.page, row('epsilon-4b')))), await textOf(s.page, '[data-llm-inapp-models]'));
    await s.page.click(`${row('delta-1.5b')} [data-action="open-model-folder"]`);
    check('the folder button opens the row\'s path', await waitFor(async () => JSON.stringify(s.sent('open_model_folder')) === JSON.stringify([{ path: '/m/delta.gguf' }])), JSON.stringify(s.sent('open_model_folder')));
    check('a row without a path has no folder button', !(await shown(s.page, `${row('epsilon-4b')} [data-action="open-model-folder"]`)), '');

    await s.page.click(`${row('delta-1.5b')} [data-action="activate-row"]`);
    check('"Use" sends load_local_llm', await waitFor(async () => s.sent('load_local_llm').length === 1), JSON.stringify(s.sent('load_local_llm')));
    const writes = s.writes().filter(([key]) => key.startsWith('llm_local_model'));
    check('... after writing the row\'s id and path', JSON.stringify(writes) === JSON.stringify([['llm_local_model', 'delta-1.5b'], ['llm_local_model_path', '/m/delta.gguf']]), JSON.stringify(writes));
    check(
      'the row shows "Activating" without "Use" while it loads',
      await waitFor(async () => (await shown(s.page, `${row('delta-1.5b')} [data-status="activating"]`)) && !(await shown(s.page, `${row('delta-1.5b')} [data-action="activate-row"]`))),
      await textOf(s.page, row('delta-1.5b')),
    );
    check('... and the other row keeps "Use"', (await textOf(s.page, `${row('epsilon-4b')} [data-action="activate-row"]`)) === 'Use', '');
    finishLoad();
    check('once loaded the row leaves the loading state', await waitFor(async () => !(await shown(s.page, `${row('delta-1.5b')} [data-status="activating"]`))), await textOf(s.page, row('delta-1.5b')));
    check('no page errors (installed controls)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    finishLoad();
    await s.close();
  }
}

/** The block and both dialogs in Russian: no text missing. */
async function russian(browser, dist) {
  const models = CATALOGUE.map((e, i) => (i === 4 ? { ...e, downloaded: true, path: '/m/e.gguf' } : e));
  const s = await openBlock(browser, dist, { language: 'ru', engine: { list_local_llm_catalog: () => ok({ models, loaded: false }), search_hf_gguf: () => fail('HTTP 503') } });
  try {
    await waitFor(() => shown(s.page, '[data-llm-inapp-models] [data-installed-row="epsilon-4b"]'));
    await s.page.click('[data-installed-row="epsilon-4b"] [data-action="delete-model"]');
    await s.page.waitForSelector('[data-component="confirm-dialog"]', { timeout: WAIT_MS });
    await s.page.click('[data-component="confirm-dialog"] [data-action="cancel"]');
    await s.openCatalog();
    await s.search('qwen');
    await waitFor(() => shown(s.page, '[data-catalog-empty]'));
    check('ru: no missing text in the block, the confirmation and the dialog', s.missing.length === 0 && s.errors.length === 0, [...s.missing, ...s.errors].join(' | '));
  } finally {
    await s.close();
  }
}

/** The block (installed list with the active model; empty) and the dialog in each theme. */
async function shots(browser, dist) {
  const installed = CATALOGUE.map((e, i) => (i === 3 ? { ...e, downloaded: true, active: true, path: '/home/user/.local/share/brimvale/models/ggml/llm/delta.gguf' } : i === 4 ? { ...e, downloaded: true, path: '/m/e.gguf' } : e));
  for (const theme of THEMES) {
    for (const [name, models, settings] of [
      ['installed', installed, { llm_local_model: 'delta-1.5b', llm_local_model_path: '/m/delta.gguf' }],
      ['empty', CATALOGUE, {}],
    ]) {
      const s = await openBlock(browser, dist, { settings: { theme, ...settings }, engine: { list_local_llm_catalog: () => ok({ models, loaded: true }), search_hf_gguf: () => ok({ models: [HUB_REPO] }) } });
      try {
        const ready = name === 'installed' ? '[data-llm-inapp-models] [data-installed-row="delta-1.5b"]' : '[data-llm-none-downloaded]';
        check(`${theme} ${name}: the block shows`, await waitFor(() => shown(s.page, ready)), '');
        if (name === 'installed') {
          const row = await textOf(s.page, '[data-llm-inapp-models] [data-installed-row="delta-1.5b"]');
          check(`${theme}: the active row reads "Active" without "Use"`, row.includes('Active') && !(await shown(s.page, '[data-installed-row="delta-1.5b"] [data-action="activate-row"]')) && (await shown(s.page, '[data-installed-row="epsilon-4b"] [data-action="activate-row"]')), row);
          check(`${theme}: the thinking row's subtitle`, (await textOf(s.page, '[data-llm-inapp-models] [data-installed-row="epsilon-4b"] [data-subtitle]')) === '2.4 GB · Apache-2.0 · Thinking', '');
        }
        await shoot(s.page, `local-llm-block-${name}-${theme}.png`);
        if (name === 'empty') {
          await s.openCatalog();
          check(`${theme}: the English recommendation is selected`, await waitFor(() => shown(s.page, '[data-model-card="beta-4b"][data-selected="true"]')), '');
          await shoot(s.page, `local-llm-dialog-${theme}.png`);
          await s.search('tiny');
          await waitFor(() => shown(s.page, `[data-model-card="${HUB_REPO.model_id}"]`));
          await s.page.click(`[data-model-card="${HUB_REPO.model_id}"]`);
          await waitFor(() => shown(s.page, `[data-quant="${HUB_FILE}"]`));
          await s.page.click(`[data-quant="${HUB_FILE}"] button`);
          s.bridge.emit('bv:llm_download_progress', { model_id: HUB_FILE, percent: 62 });
          await waitFor(async () => ((await textOf(s.page, `[data-quant="${HUB_FILE}"]`)) ?? '').includes('62%'));
          await shoot(s.page, `local-llm-dialog-hub-${theme}.png`);
        }
        check(`${theme} ${name}: no page errors`, s.errors.length === 0, s.errors.join('; '));
      } finally {
        await s.close();
      }
    }
  }
}

mkdirSync(shotsDir, { recursive: true });
await runBrowserSuite('local-llm', checks, async (browser, dist) => {
  for (const run of [hubRepository, failures, alreadyDownloaded, installedControls, russian, shots]) await run(browser, dist);
});
