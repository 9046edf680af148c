#!/usr/bin/env node
// The Recognition page ("model") of the settings window in headless Chromium
// against the fake bridge: GPU options and their notes, the CPU-fallback
// note, service switches (activation of the last installed model, the
// catalogue when none is installed, the roll-back of a failed write), the
// repair of an unknown stored service, choosing the loaded model, a selected
// model that is not installed, the empty state, a download in the card, the
// catalogue requests and a loaded model whose file is gone. Writes the page's
// screenshots per theme to BRIMVALE_UI_SHOTS_DIR (default
// <repository>/build/ui-shots). Needs a built interface in
// BRIMVALE_UI_OUT_DIR or dist/. The last line is "model-page: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { applyTheme, backEnd, countBridgeEvents, createChecks, deliver, runBrowserSuite, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const VIEWPORT = { width: 900, height: 700 };
const WAIT_MS = 30_000;
const THEMES = ['dark', 'light', 'cream'];

const checks = createChecks();
const { check } = checks;

const BASE_SETTINGS = { theme: 'dark', language: 'en', updater_auto_check_enabled: false, onboarding_completed: true, service: 'whisper-cpp', engine: 'whisper-cpp', model_size: 'tiny' };
const whisper = (id, name, extra = {}) => ({ id, name, service: 'whisper-cpp', is_installed: false, is_loaded: false, ...extra });
const TINY_LOADED = whisper('tiny', 'Tiny', { is_installed: true, is_loaded: true, size_bytes: 77_000_000 });
const MODELS = [TINY_LOADED, whisper('base', 'Base', { is_installed: true }), whisper('large-v3', 'Large V3')];
const GPUS = [
  { id: '10de:2204', name: 'Big GPU', isDiscrete: true, vramDedicatedMb: 8192, vramSharedMb: 0 },
  { id: '8086:46a6', name: 'Small GPU', isDiscrete: false, vramDedicatedMb: 512, vramSharedMb: 2048 },
];

const ok = (value) => ({ ok: true, value });

/**
 * Opens the settings window on the model page with a fake back end. The
 * settings object is live: set_setting and bulk_update_settings write into it.
 * `engine` answers engine commands by name over the defaults below.
 */
async function openModelPage(browser, dist, { settings = {}, models = MODELS, gpus = { gpus: [], configured_present: true }, engine = {} } = {}) {
  const live = { ...BASE_SETTINGS, ...settings };
  let list = models;
  const defaults = {
    get_models: () => ok({ models: list }),
    get_available_models: () => ok({ models: list }),
    find_external_engine_models: () => ok({ models: [] }),
    list_gpus: () => ok(gpus),
    get_performance_stats: () => ok({ vram_mb: 0, vram_total_mb: 0 }),
    set_setting: ({ key, value }) => {
      live[key] = value;
      return ok({ success: true });
    },
    bulk_update_settings: ({ updates }) => {
      Object.assign(live, updates);
      return ok({ success: true });
    },
    load_model: ({ model_id }) => {
      list = list.map((m) => ({ ...m, is_loaded: m.id === model_id }));
      return ok({ status: 'loaded', model_id });
    },
    unload_model: () => {
      list = list.map((m) => ({ ...m, is_loaded: false }));
      return ok({ status: 'unloaded' });
    },
  };
  const answers = { ...defaults, ...engine };
  const { calls, commands } = backEnd(live, { 'plugin:app|version': () => ok('0.1.0') }, answers);
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const context = await browser.newContext({ viewport: VIEWPORT, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  await context.addInitScript(countBridgeEvents);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings&section=model#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="model"][data-initialising="false"]', { timeout: WAIT_MS });
  // Events reach the page once it subscribed, which the window announces.
  await waitFor(() => calls.some((c) => c.cmd === 'plugin:event|emit' && c.args.event === 'bv:settings_window_ready'));
  await page.waitForTimeout(200);
  return {
    calls,
    bridge,
    page,
    errors,
    live,
    setModels: (m) => (list = m),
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
const emitted = (calls, event) => calls.filter((c) => c.cmd === 'plugin:event|emit' && c.args.event === event).map((c) => c.args.payload);
const selectLabel = (page, id) => textOf(page, `#${id} .label`);

/** The labels of a dropdown's options (opens and closes it). */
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

async function shots(page, name, scrollTo = null) {
  if (scrollTo) await page.evaluate((sel) => document.querySelector(sel)?.scrollIntoView({ block: 'center' }), scrollTo);
  for (const theme of THEMES) {
    await applyTheme(page, theme);
    await page.waitForTimeout(60);
    await settledShot(page, { path: join(shotsDir, `recognition-${name}-${theme}.png`) });
  }
  await applyTheme(page, 'dark');
}

async function gpuCases(browser, dist) {
  const s = await openModelPage(browser, dist, {
    settings: { gpu_device: '10de:dead' },
    gpus: { gpus: GPUS, configured_present: false, gpu_restart_pending: false },
  });
  const { page, bridge, calls } = s;
  try {
    const labels = await optionsOf(page, 'model-gpu');
    check('GPU options', JSON.stringify(labels) === JSON.stringify([
      'Auto (discrete → integrated)',
      'Big GPU — 8.0 GB, discrete',
      'Small GPU — 512 MB + 2.0 GB shared, integrated',
      '10de:dead (not found)',
    ]), JSON.stringify(labels));
    check('a missing configured GPU shows the missing-GPU text', (await textOf(page, '[data-note="gpu-missing"]'))?.startsWith('The selected GPU is not present in this system.'),
      await textOf(page, '[data-note="gpu-missing"]'));
    await shots(page, 'gpu-banners', '#model-gpu');

    // Each of the four events ends the reload note after choosing a GPU (a model is loaded).
    const reloading = () => exists(page, '[data-note="gpu-reloading"]');
    const cases = [
      ['bv:model_loaded', { model: 'tiny' }, null],
      ['bv:gpu_reload_skipped', null, null],
      ['bv:gpu_restart_required', null, 'gpu-restart'],
      ['bv:model_load_error', { model: 'tiny', error: '' }, 'banner'],
    ];
    let pick = 0;
    for (const [event, payload, after] of cases) {
      const gpu = pick++ % 2 === 0 ? 'Big GPU — 8.0 GB, discrete' : 'Small GPU — 512 MB + 2.0 GB shared, integrated';
      await choose(page, 'model-gpu', gpu);
      check(`${event}: choosing a GPU shows the reload note`, await waitFor(reloading), 'no note');
      const wanted = gpu.startsWith('Big') ? '10de:2204' : '8086:46a6';
      const lastGpu = () => engineCalls(calls, 'set_setting').filter((p) => p.key === 'gpu_device').pop();
      check(`${event}: the GPU is written`, await waitFor(() => lastGpu()?.value === wanted), JSON.stringify(lastGpu()));
      bridge.emit(event, payload);
      check(`${event} ends the reload note`, await waitFor(async () => !(await reloading())), 'note stays');
      if (after === 'gpu-restart') {
        check('after gpu_restart_required the restart text shows', (await textOf(page, '[data-note="gpu-restart"]'))?.includes('takes effect after an app restart'),
          await textOf(page, '[data-note="gpu-restart"]'));
      }
      if (after === 'banner') {
        check('a load error with an empty text shows "Failed to activate model"', (await textOf(page, '[data-banner="error"]')) === 'Failed to activate model',
          await textOf(page, '[data-banner]'));
      }
    }

    bridge.emit('bv:gpu_fallback', { model: 'tiny', reason: 'vk init failed' });
    check('gpu_fallback shows the CPU-fallback text with its reason', await waitFor(async () => (await textOf(page, '[data-note="cpu-fallback"]'))?.endsWith('vk init failed')),
      await textOf(page, '[data-note="cpu-fallback"]'));
    check('GPU cases: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function localActive(browser, dist) {
  const s = await openModelPage(browser, dist);
  const { page, calls } = s;
  try {
    check('card: Model is active', await waitFor(async () => (await textOf(page, '[data-status]')) === 'Model is active'), await textOf(page, '[data-status]'));
    check('card facts', JSON.stringify(await Promise.all(['engine', 'model', 'service'].map((f) => textOf(page, `[data-fact="${f}"]`)))) ===
      JSON.stringify(['Whisper', 'tiny', 'Whisper.cpp (Local)']), 'facts differ');
    check('model select shows "Tiny (Active)"', (await selectLabel(page, 'model-select')) === 'Tiny (Active)', await selectLabel(page, 'model-select'));
    check('no ONNX select on Linux', (await exists(page, '#model-onnx-accel')) === false, 'ONNX select shown');
    check('tour markers', (await page.evaluate(() => ['model-active', 'model-service', 'model-lang'].every((m) => document.querySelector(`[data-tour="${m}"]`)))), 'a marker is missing');
    await shots(page, 'local-active');

    // Choosing the model that is already loaded and active changes nothing else.
    await choose(page, 'model-select', 'Tiny (Active)');
    // The choice is written first; a busy or a load it wrongly started would go out within the pause.
    await waitFor(() => engineCalls(calls, 'set_setting').some((p) => p.key === 'model_size' && p.value === 'tiny'));
    await page.waitForTimeout(300);
    check('choosing the loaded model sends no busy and no load', emitted(calls, 'bv:model_busy').length === 0 && engineCalls(calls, 'load_model').length === 0,
      JSON.stringify(emitted(calls, 'bv:model_busy')));
    check('choosing the loaded model selects it', engineCalls(calls, 'set_setting').some((p) => p.key === 'model_size' && p.value === 'tiny'), 'no model_size write');

    // The accelerator with no load running: a change with a loaded model shows the note until a load.
    await choose(page, 'model-whisper-accel', 'CPU');
    check('accelerator change with a loaded model shows the reload note', await waitFor(() => exists(page, '[data-note="whisper-reloading"]')), 'no note');
    check('the accelerator is written', await waitFor(() => engineCalls(calls, 'set_setting').some((p) => p.key === 'whisper_accelerator' && p.value === 'cpu')), 'not written');

    // Catalogue requests: the dialog event and the frame's request each open it once.
    s.bridge.emit('bv:show_download_dialog', null);
    check('show_download_dialog opens the catalogue once', await waitFor(async () => (await page.getAttribute('[data-page="model"]', 'data-catalog-opens')) === '1'),
      await page.getAttribute('[data-page="model"]', 'data-catalog-opens'));
    s.bridge.emit('bv:download_progress', { model_id: 'base', percent: 40, speed_mbps: 2.5, eta_seconds: 30 });
    check('a download shows in the status line', await waitFor(async () => (await textOf(page, '[data-status]')) === 'Downloading model... 40%'), await textOf(page, '[data-status]'));
    check('the catalogue button says Downloading...', (await textOf(page, '[data-action="open-model-catalog"]')) === 'Downloading...', await textOf(page, '[data-action="open-model-catalog"]'));
    check('the progress box', (await textOf(page, '[data-download-id]')) === 'base' && (await textOf(page, '[data-download-speed]')) === 'Speed: 2.5 MB/s' &&
      (await textOf(page, '[data-download-eta]')) === 'ETA: 30s', JSON.stringify(await textOf(page, '[data-progress="download"]')));
    check('the bar is amber', (await page.evaluate(() => getComputedStyle(document.querySelector('[data-progress="download"] .bv-progress')).getPropertyValue('--bar').trim())) === '#f59e0b', 'not amber');
    await shots(page, 'download');
    check('local: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function frameRequest(browser, dist) {
  // The frame's request from another page: the page opens on the catalogue once.
  const s = await openModelPage(browser, dist);
  try {
    await s.page.click('[data-section="general"]');
    s.bridge.emit('bv:open_model_catalog', null);
    check('the frame request opens the catalogue once', await waitFor(async () => (await s.page.getAttribute('[data-page="model"]', 'data-catalog-opens').catch(() => null)) === '1'),
      await s.page.getAttribute('[data-page="model"]', 'data-catalog-opens').catch(() => 'no page'));
    await s.page.waitForTimeout(300);
    check('and only once', (await s.page.getAttribute('[data-page="model"]', 'data-catalog-opens')) === '1', 'opened again');
    check('the request is cleared', (await s.page.getAttribute('[data-settings-page]', 'data-auto-open-catalog')) === 'false', 'still set');
  } finally {
    await s.close();
  }
}

async function serviceSwitches(browser, dist) {
  const gig = (id, extra = {}) => ({ id, name: id, service: 'gigaam', is_installed: true, is_loaded: false, ...extra });
  {
    const s = await openModelPage(browser, dist, { models: [...MODELS, gig('gigaam-v3-int8'), gig('gigaam-v3-ctc', { is_installed: false }), gig('gigaam-v3-e2e-ctc')] });
    try {
      await choose(s.page, 'model-service', 'GigaAM (Russian)');
      check('gigaam: the last installed GigaAM model loads', await waitFor(() => engineCalls(s.calls, 'load_model').some((p) => p.model_id === 'gigaam-v3-e2e-ctc')),
        JSON.stringify(engineCalls(s.calls, 'load_model')));
      const bulk = engineCalls(s.calls, 'bulk_update_settings')[0];
      check('gigaam: service and engine in one write', JSON.stringify(bulk?.updates) === JSON.stringify({ service: 'gigaam', engine: 'gigaam' }), JSON.stringify(bulk));
      check('gigaam: busy true then false', await waitFor(() => JSON.stringify(emitted(s.calls, 'bv:model_busy')) === JSON.stringify([{ active: true }, { active: false }])),
        JSON.stringify(emitted(s.calls, 'bv:model_busy')));
      check('gigaam: the ONNX note replaces the ONNX select', (await textOf(s.page, '[data-note="onnx-cpu"]')) === 'Parakeet and GigaAM run on the CPU in this build.', 'no note');
    } finally {
      await s.close();
    }
  }
  {
    const s = await openModelPage(browser, dist);
    try {
      await choose(s.page, 'model-service', 'GigaAM (Russian)');
      check('gigaam with none installed: the info banner', await waitFor(async () => (await textOf(s.page, '[data-banner="info"]')) === 'Model is not installed. Download it from the model catalog.'),
        await textOf(s.page, '[data-banner]'));
      check('gigaam with none installed: the catalogue opens', (await s.page.getAttribute('[data-page="model"]', 'data-catalog-opens')) === '1', 'not opened');
    } finally {
      await s.close();
    }
  }
  {
    let bulkCalls = 0;
    const s = await openModelPage(browser, dist, {
      engine: {
        bulk_update_settings: () => (++bulkCalls === 1 ? { ok: false, error: 'write refused' } : ok({ success: true })),
      },
    });
    try {
      await choose(s.page, 'model-service', 'GigaAM (Russian)');
      check('a failed switch shows the roll-back banner', await waitFor(async () => (await textOf(s.page, '[data-banner="error"]')) === 'Service switch failed. Previous settings restored.'),
        await textOf(s.page, '[data-banner]'));
      const bulk = engineCalls(s.calls, 'bulk_update_settings').map((p) => p.updates);
      check('the roll-back writes the old service and engine', JSON.stringify(bulk) === JSON.stringify([{ service: 'gigaam', engine: 'gigaam' }, { service: 'whisper-cpp', engine: 'whisper-cpp' }]),
        JSON.stringify(bulk));
      check('busy ends after a failure', JSON.stringify(emitted(s.calls, 'bv:model_busy').pop()) === JSON.stringify({ active: false }), JSON.stringify(emitted(s.calls, 'bv:model_busy')));
      check('the service select shows the old service', (await selectLabel(s.page, 'model-service')) === 'Whisper.cpp (Local)', await selectLabel(s.page, 'model-service'));
    } finally {
      await s.close();
    }
  }
  {
    const s = await openModelPage(browser, dist);
    try {
      await choose(s.page, 'model-service', 'OpenAI Whisper API');
      check('cloud: API service ready', await waitFor(async () => (await textOf(s.page, '[data-status]')) === 'API service ready'), await textOf(s.page, '[data-status]'));
      check('cloud: no model select and no catalogue button', !(await exists(s.page, '#model-select')) && !(await exists(s.page, '[data-action="open-model-catalog"]')), 'shown');
      await s.page.waitForTimeout(200);
      await shots(s.page, 'cloud');
    } finally {
      await s.close();
    }
  }
  {
    const s = await openModelPage(browser, dist, { settings: { service: 'faster-whisper' } });
    try {
      check('a stored unknown service is repaired', engineCalls(s.calls, 'set_setting').some((p) => p.key === 'service' && p.value === 'whisper-cpp'),
        JSON.stringify(engineCalls(s.calls, 'set_setting')));
    } finally {
      await s.close();
    }
  }
}

async function notInstalled(browser, dist) {
  {
    const s = await openModelPage(browser, dist, { settings: { model_size: 'large-v3' }, models: [whisper('large-v3', 'Large V3'), whisper('tiny', 'Tiny')] });
    try {
      check('the one option is "Large V3 (Not installed)"', JSON.stringify(await optionsOf(s.page, 'model-select')) === JSON.stringify(['Large V3 (Not installed)']),
        JSON.stringify(await optionsOf(s.page, 'model-select')));
      const button = await s.page.evaluate(() => {
        const b = document.querySelector('[data-action="activate-model"]');
        return b ? { disabled: b.disabled, title: b.title } : null;
      });
      check('Activate is disabled with the hint', button?.disabled === true && button.title === 'Model is not installed — download it first', JSON.stringify(button));
      // Downloaded, but the list still says "not installed": Activate stays off until the list refreshes.
      await deliver(s.page, s.bridge, 'bv:download_completed', { model_id: 'large-v3' });
      await s.page.waitForTimeout(300);
      check('a finished download that the list does not show yet keeps Activate off',
        await s.page.evaluate(() => document.querySelector('[data-action="activate-model"]')?.disabled === true), 'enabled');
      s.setModels([whisper('large-v3', 'Large V3', { is_installed: true })]);
      s.bridge.emit('bv:download_completed', { model_id: 'other' });
      s.bridge.emit('bv:model_unloaded', {});
      check('once the list says installed, Activate is on', await waitFor(() => s.page.evaluate(() => document.querySelector('[data-action="activate-model"]')?.disabled === false)), 'still off');
    } finally {
      await s.close();
    }
  }
  {
    const s = await openModelPage(browser, dist, { models: [whisper('tiny', 'Tiny', { is_installed: false, is_loaded: true })] });
    try {
      check('a loaded model whose file is gone shows the warning', await waitFor(async () => (await s.page.getAttribute('[data-status]', 'data-status')) === 'file_missing'),
        await textOf(s.page, '[data-status]'));
      await s.page.click('[data-action="redownload-model"]');
      check('the re-download button opens the catalogue', (await s.page.getAttribute('[data-page="model"]', 'data-catalog-opens')) === '1', 'not opened');
    } finally {
      await s.close();
    }
  }
  {
    const s = await openModelPage(browser, dist, { models: [whisper('large-v3', 'Large V3')], settings: { model_size: 'large-v3' } });
    try {
      check('empty state: picture, text and button', await waitFor(() => exists(s.page, '[data-component="models-empty"] img[draggable="false"]')), 'no picture');
      check('empty state text', (await textOf(s.page, '[data-component="models-empty"] p')) ===
        'No speech recognition models installed. Open Settings → Recognition → Model catalog to download one.', await textOf(s.page, '[data-component="models-empty"] p'));
      check('the picture is 140 px wide', (await s.page.evaluate(() => document.querySelector('[data-component="models-empty"] img').getBoundingClientRect().width)) === 140, 'width differs');
      await shots(s.page, 'empty', '[data-component="models-empty"]');
      await s.page.click('[data-action="launch-model-setup"]');
      check('"Set up a model" sends bv:launch_model_setup', await waitFor(() => emitted(s.calls, 'bv:launch_model_setup').length === 1), 'not sent');
      check('empty: no page errors', s.errors.length === 0, s.errors.join('; '));
    } finally {
      await s.close();
    }
  }
}

mkdirSync(shotsDir, { recursive: true });
await runBrowserSuite('model-page', checks, async (browser, dist) => {
  await localActive(browser, dist);
  await gpuCases(browser, dist);
  await frameRequest(browser, dist);
  await serviceSwitches(browser, dist);
  await notInstalled(browser, dist);
});
