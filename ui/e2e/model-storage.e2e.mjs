#!/usr/bin/env node
// The models-on-disk blocks of the Recognition page in headless Chromium
// against the fake bridge: the free space text, the offers of older models
// folders (use one, dismiss all), a model found in a system cache linked in
// place (and a failing link), every delete control held while a model loads,
// the delete confirmation, and the download problems. Writes screenshots per
// theme of the storage section, the installed list with a candidate and the
// download problems to BRIMVALE_UI_SHOTS_DIR (default <repository>/build/ui-shots).
// Needs a built interface in BRIMVALE_UI_OUT_DIR or dist/.
// The last line is "model-storage: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { backEnd, createChecks, runBrowserSuite, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const VIEWPORT = { width: 900, height: 760 };
const WAIT_MS = 30_000;
const THEMES = ['dark', 'light', 'cream'];

const checks = createChecks();
const { check } = checks;

const BASE_SETTINGS = {
  theme: 'dark',
  language: 'en',
  updater_auto_check_enabled: false,
  onboarding_completed: true,
  service: 'whisper-cpp',
  engine: 'whisper-cpp',
  model_size: 'tiny',
};
const TINY = { id: 'tiny', name: 'Tiny', service: 'whisper-cpp', size: '74 MB', path: '/home/u/.local/share/brimvale/models/ggml/ggml-tiny.bin', source: 'local', is_installed: true, is_loaded: true };
const BASE = { id: 'base', name: 'Base', service: 'whisper-cpp', size: '141 MB', source: 'hf_cache', is_installed: true, is_loaded: false };
const GIGAAM = {
  engine: 'gigaam',
  model_id: 'gigaam-v3-int8',
  model_name: 'GigaAM v3',
  service: 'gigaam',
  total_size_bytes: 225002010,
  source_path: '/cache/x',
  target_subdir: 'gigaam-v3',
  files: [{ local_name: 'model.onnx', source_path: '/cache/x/model.onnx' }],
};
const ok = (value) => ({ ok: true, value });

async function openPage(browser, dist, { settings = {}, models = [TINY, BASE], engine = {} } = {}) {
  const live = { ...BASE_SETTINGS, ...settings };
  const defaults = {
    get_models: () => ok({ models }),
    get_available_models: () => ok({ models }),
    find_external_engine_models: () => ok({ models: [] }),
    find_legacy_models_roots: () => ok({ roots: [] }),
    get_models_disk_space: () => ok({ free_bytes: 852_072_448, path: '/home/u/models' }),
    list_gpus: () => ok({ gpus: [], configured_present: true }),
    get_performance_stats: () => ok({ vram_mb: 0 }),
    set_setting: ({ key, value }) => {
      live[key] = value;
      return ok({ success: true });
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
  await page.waitForSelector('[data-component="model-storage"]', { timeout: WAIT_MS });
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
const textsOf = (page, selector) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent.replace(/\s+/g, ' ').trim()), selector);
const count = (page, selector) => page.evaluate((s) => document.querySelectorAll(s).length, selector);
const click = (page, selector) => page.evaluate((s) => document.querySelector(s)?.click(), selector);
const engineCalls = (calls, command) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === command).map((c) => c.args.params ?? {});
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('[data-toast-id] .message')].map((e) => e.textContent.trim()));
const toastShown = (page, wanted) => waitFor(async () => (await toasts(page)).some((m) => m === wanted || (wanted instanceof RegExp && wanted.test(m))));

/** The theme classes the page's own theme switch sets. */
function setTheme(theme) {
  const root = document.documentElement;
  root.classList.toggle('light', theme !== 'dark');
  root.classList.toggle('dark', theme === 'dark');
  root.classList.toggle('cream', theme === 'cream');
  document.body.classList.toggle('light-theme', theme !== 'dark');
}

async function shots(page, name, selector) {
  await page.evaluate((sel) => document.querySelector(sel)?.scrollIntoView({ block: 'start' }), selector);
  for (const theme of THEMES) {
    await page.evaluate(setTheme, theme);
    await page.waitForTimeout(60);
    await settledShot(page, { path: join(shotsDir, `model-storage-${name}-${theme}.png`) });
  }
  await page.evaluate(setTheme, 'dark');
}

async function freeSpaceCases(browser, dist) {
  for (const [bytes, shown] of [
    [852_072_448, 'Free disk space: 813 MB'],
    [5_368_709_120, 'Free disk space: 5.0 GB'],
  ]) {
    const s = await openPage(browser, dist, { engine: { get_models_disk_space: () => ok({ free_bytes: bytes, path: '/m' }) } });
    try {
      check(`free space of ${bytes} bytes`, await waitFor(async () => (await textOf(s.page, '[data-free-space]')) === shown), await textOf(s.page, '[data-free-space]'));
      check('no page errors', s.errors.length === 0, s.errors.join('; '));
    } finally {
      await s.close();
    }
  }
  // A failed read shows no amount and no banner.
  const s = await openPage(browser, dist, { engine: { get_models_disk_space: () => ({ ok: false, error: 'statvfs failed' }) } });
  try {
    await waitFor(async () => engineCalls(s.calls, 'get_models_disk_space').length > 0);
    await s.page.waitForTimeout(200);
    check('a failed free-space read shows nothing', (await count(s.page, '[data-free-space]')) === 0);
  } finally {
    await s.close();
  }
}

async function legacyCases(browser, dist) {
  const s = await openPage(browser, dist, {
    settings: { local_models_enabled: true, local_models_path: '/home/u/models', shared_models_path: '/srv/shared-models' },
    engine: {
      find_legacy_models_roots: () => ok({ roots: [{ path: '/old/models', total: 3 }, { path: '/older/models', total: 1 }] }),
    },
  });
  try {
    const { page, calls, live } = s;
    check('two offers shown', await waitFor(async () => (await count(page, '[data-legacy-offer]')) === 2), String(await count(page, '[data-legacy-offer]')));
    const bodies = await textsOf(page, '[data-legacy-offer] .offer-text');
    check(
      'offer texts',
      bodies[0] === 'Models found in another folder Detected 3 model files in /old/models. Use this folder in place (no copying)?',
      JSON.stringify(bodies),
    );
    check('shared folder shown with its placeholder', (await page.getAttribute('#model-shared-path', 'placeholder')) === '/home/user/Brimvale/models');
    await shots(page, 'storage', '[data-component="model-storage"]');

    const rescansBefore = engineCalls(calls, 'get_models').length;
    await click(page, '[data-legacy-offer="/old/models"] [data-action="use-legacy"]');
    check('"Models folder linked"', await toastShown(page, 'Models folder linked'), JSON.stringify(await toasts(page)));
    const writes = engineCalls(calls, 'set_setting').map((p) => [p.key, p.value]);
    check(
      'use writes the folder and turns the local folder on',
      JSON.stringify(writes.slice(-2)) === JSON.stringify([['local_models_path', '/old/models'], ['local_models_enabled', true]]),
      JSON.stringify(writes),
    );
    check('the storage path shows the folder', (await page.inputValue('#model-storage-path')) === '/old/models');
    check('the used folder is dropped', (await count(page, '[data-legacy-offer]')) === 1 && (await count(page, '[data-legacy-offer="/older/models"]')) === 1);
    check('use rescans', engineCalls(calls, 'get_models').length > rescansBefore);
    check('settings hold the folder', live.local_models_path === '/old/models' && live.local_models_enabled === true);

    await click(page, '[data-legacy-offer="/older/models"] [data-action="dismiss-legacy"]');
    check('dismiss hides every offer', await waitFor(async () => (await count(page, '[data-legacy-offer]')) === 0));
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function candidateCases(browser, dist) {
  const s = await openPage(browser, dist, {
    engine: {
      find_external_engine_models: () => ok({ models: [GIGAAM] }),
      link_external_model: () => ok({ success: true }),
    },
  });
  try {
    const { page, calls, live } = s;
    const row = '[data-candidate="gigaam:gigaam-v3-int8"]';
    check('candidate shown', await waitFor(async () => (await count(page, row)) === 1));
    const text = await textOf(page, row);
    check('"In system cache" and "New"', text.includes('In system cache') && text.includes('New'), text);
    check('size and engine', (await textOf(page, `${row} [data-subtitle]`)) === '225 MB · GigaAM', await textOf(page, `${row} [data-subtitle]`));
    check('another engine offers the switch', (await textOf(page, `${row} [data-action="link-candidate"]`)) === 'Switch to GigaAM and use');
    check('source path as tooltip', (await page.getAttribute(row, 'title')) === '/cache/x');
    const tiny = await textOf(page, '[data-installed-row="tiny"]');
    check('installed row: name, source, subtitle, status', tiny.includes('Tiny') && tiny.includes('Local') && tiny.includes('74 MB · whisper-cpp') && tiny.includes('Active'), tiny);
    check('row tooltip is its path', (await page.getAttribute('[data-installed-row="tiny"]', 'title')) === TINY.path);
    check('a not-loaded row offers Activate', (await textOf(page, '[data-installed-row="base"] [data-action="activate-row"]')) === 'Activate');
    check('HuggingFace badge', (await textOf(page, '[data-installed-row="base"] [data-source-badge]')) === 'HuggingFace');
    await shots(page, 'installed', '[data-component="installed-models"]');

    await click(page, `${row} [data-action="link-candidate"]`);
    check('"Linked model GigaAM v3"', await toastShown(page, 'Linked model GigaAM v3'), JSON.stringify(await toasts(page)));
    const link = engineCalls(calls, 'link_external_model');
    check(
      'link_external_model params',
      link.length === 1 && JSON.stringify(link[0]) === JSON.stringify({ engine: 'gigaam', model_id: 'gigaam-v3-int8', dir_name: 'gigaam-v3', files: GIGAAM.files }),
      JSON.stringify(link),
    );
    check('link writes the model and switches the service', live.gigaam_model === 'gigaam-v3-int8' && live.model_size === 'gigaam-v3-int8' && live.service === 'gigaam', JSON.stringify(live));
    check('the linked candidate leaves the list', await waitFor(async () => (await count(page, row)) === 0));
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }

  const failing = await openPage(browser, dist, {
    engine: {
      find_external_engine_models: () => ok({ models: [{ ...GIGAAM, service: 'whisper-cpp', engine: 'whisper', model_id: 'small', model_name: 'Small' }] }),
      link_external_model: () => ({ ok: false, error: 'Engine error: Download request failed: connection refused by the hub', code: 'network' }),
    },
  });
  try {
    const { page } = failing;
    const row = '[data-candidate="whisper:small"]';
    check('same-engine candidate offers "Use"', await waitFor(async () => (await textOf(page, `${row} [data-action="link-candidate"]`)) === 'Use'));
    await click(page, `${row} [data-action="link-candidate"]`);
    check(
      'a failing link shows its friendly wording',
      await toastShown(page, 'Failed to link: Network problem — check your connection and retry'),
      JSON.stringify(await toasts(page)),
    );
    check('a failed candidate stays', (await count(page, row)) === 1);
  } finally {
    await failing.close();
  }
}

async function deleteAndProblemCases(browser, dist) {
  const s = await openPage(browser, dist, { engine: { delete_model: () => ok({ status: 'busy' }) } });
  try {
    const { page, calls, bridge } = s;
    await page.waitForSelector('[data-installed-row="tiny"]', { timeout: WAIT_MS });
    const deleteStates = () => page.evaluate(() => [...document.querySelectorAll('[data-action="delete-model"]')].map((b) => [b.disabled, b.title]));
    check('deletes enabled at rest', (await deleteStates()).every(([disabled]) => !disabled));
    bridge.emit('bv:model_loading', { model: 'tiny', percent: 10 });
    const loading = 'A model is loading — you can delete once it finishes.';
    check(
      'every delete held while a model loads',
      await waitFor(async () => {
        const states = await deleteStates();
        return states.length === 2 && states.every(([disabled, title]) => disabled && title === loading);
      }),
      JSON.stringify(await deleteStates()),
    );
    bridge.emit('bv:model_loaded', { model: 'tiny' });
    check('deletes enabled after the load', await waitFor(async () => (await deleteStates()).every(([disabled]) => !disabled)), JSON.stringify(await deleteStates()));

    await click(page, '[data-installed-row="base"] [data-action="delete-model"]');
    check('confirmation asks about the id', await waitFor(async () => ((await textOf(page, '[role="alertdialog"]')) ?? '').includes('Are you sure you want to delete the model base?')), await textOf(page, '[role="alertdialog"]'));
    check('confirmation title', ((await textOf(page, '[role="alertdialog"]')) ?? '').includes('Delete Model'));
    const confirm = await page.evaluate(() => {
      const buttons = [...document.querySelectorAll('[role="alertdialog"] button')];
      const last = buttons.at(-1);
      last?.click();
      return last?.textContent?.trim() ?? null;
    });
    check('busy answer says a model is loading', await toastShown(page, loading), `${confirm} ${JSON.stringify(await toasts(page))}`);
    check('delete_model sent with the id', JSON.stringify(engineCalls(calls, 'delete_model')) === JSON.stringify([{ model_id: 'base' }]));
    check('the confirmation closes', await waitFor(async () => (await count(page, '[role="alertdialog"]')) === 0));

    bridge.emit('bv:download_error', { model_id: 'small', error: 'Download request failed: network unreachable', code: 'network' });
    check('problem shown', await waitFor(async () => (await count(page, '[data-problem="small"]')) === 1));
    check('problem line', (await textOf(page, '[data-problem="small"] [data-problem-line]')) === 'Network error — check your internet connection · Just now', await textOf(page, '[data-problem="small"] [data-problem-line]'));
    check('one problem has no "Clear all"', (await count(page, '[data-action="clear-problems"]')) === 0);
    bridge.emit('bv:download_error', { model_id: 'base', error: 'Download failed with HTTP status: 503', code: 'service' });
    check('"Clear all" with two', await waitFor(async () => (await count(page, '[data-action="clear-problems"]')) === 1));
    check('newest first', JSON.stringify(await page.evaluate(() => [...document.querySelectorAll('[data-problem]')].map((e) => e.getAttribute('data-problem')))) === '["base","small"]');
    await shots(page, 'problems', '[data-component="download-problems"]');
    await click(page, '[data-action="clear-problems"]');
    check('"Clear all" empties the section', await waitFor(async () => (await count(page, '[data-component="download-problems"]')) === 0));
    bridge.emit('bv:download_error', { model_id: 'small', error: 'Download request failed: network unreachable', code: 'network' });
    await page.waitForSelector('[data-problem="small"] [data-action="retry-download"]', { timeout: WAIT_MS });
    await click(page, '[data-problem="small"] [data-action="retry-download"]');
    check(
      'retry downloads the model with its service',
      await waitFor(async () => engineCalls(calls, 'download_model').some((p) => p.model_id === 'small' && p.service === 'whisper-cpp')),
      JSON.stringify(engineCalls(calls, 'download_model')),
    );
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

await runBrowserSuite('model-storage', checks, async (browser, dist) => {
  mkdirSync(shotsDir, { recursive: true });
  await freeSpaceCases(browser, dist);
  await legacyCases(browser, dist);
  await candidateCases(browser, dist);
  await deleteAndProblemCases(browser, dist);
});
