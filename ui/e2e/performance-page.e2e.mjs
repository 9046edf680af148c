#!/usr/bin/env node
// The settings window's Performance page in headless Chromium against the
// fake bridge: the recommendation card (labels, apply, undo, failure), the
// device benchmark (progress, paused warning, Escape, results, apply), the
// model comparison (default picks, best row, transcripts, failures), the
// usage figures and session statistics, memory management, profiling and
// diagnostics. Writes screenshots per theme to BRIMVALE_UI_SHOTS_DIR
// (default <repository>/build/ui-shots). Needs a built interface.
// The last line is "performance-page: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { backEnd, createChecks, runBrowserSuite, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const VIEWPORT = { width: 900, height: 700 };
const WAIT_MS = 30_000;
// A loaded machine may take a while to lay out the first page.
const LOAD_MS = 30_000;
const THEMES = ['dark', 'light', 'cream'];

const checks = createChecks();
const { check } = checks;

const BASE_SETTINGS = {
  theme: 'dark', language: 'en', updater_auto_check_enabled: false, onboarding_completed: true,
  service: 'whisper-cpp', whisper_accelerator: 'auto', ort_accelerator: 'auto', gpu_device: 'auto', model_size: 'base', warmup_on_start: true,
};
const RECOMMENDATION = {
  recommendation: {
    config: { service: 'whisper-cpp', whisper_accelerator: 'cpu', ort_accelerator: 'cpu', gpu_device: 'auto', model_id: 'base' },
    reason_i18n_key: 'perf_test.reason.no_gpu',
  },
  snapshot: { locale: 'en', ram_mb: 16384, installed_model_count: 1 },
  default_bench_set: ['tiny', 'base'],
};
const STATS = { ram_mb: 1600, ram_percent: 72, cpu_percent: 12.345, cpu_count: 8, vram_mb: 900, vram_percent: 90, model_status: 'loaded', current_model: 'base', last_transcription_ms: 1500 };
const ok = (value) => () => ({ ok: true, value });
const TWO_MODELS = { models: [{ id: 'tiny', name: 'tiny', service: 'whisper-cpp', is_installed: true }, { id: 'base', name: 'base', service: 'whisper-cpp', is_installed: true, is_loaded: true }] };

async function openPage(browser, dist, { settings = {}, engine = {} } = {}) {
  const { calls, commands } = backEnd({ ...BASE_SETTINGS, ...settings }, { 'plugin:app|version': ok('0.1.0') }, {
    recommend_now: ok(RECOMMENDATION),
    get_performance_stats: ok(STATS),
    find_largest_recording: ok({ path: null, duration_sec: 0 }),
    run_perf_test: ok({ generation: 1, status: 'started' }),
    get_models: ok({ models: [{ id: 'base', name: 'base', service: 'whisper-cpp', is_installed: true, is_loaded: true }] }),
    ...engine,
  });
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const context = await browser.newContext({ viewport: VIEWPORT, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://127.0.0.1:${bridge.port}` });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings&section=performance#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="performance"]', { timeout: LOAD_MS });
  await waitFor(() => calls.some((c) => c.cmd === 'plugin:event|emit' && c.args.event === 'bv:settings_window_ready'), LOAD_MS);
  await page.waitForTimeout(200);
  const engineCalls = (name) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === name).map((c) => c.args.params);
  return {
    calls, bridge, page, errors, engineCalls,
    text: (selector) => page.evaluate((s) => document.querySelector(s)?.innerText ?? null, selector),
    click: (selector) => page.evaluate((s) => document.querySelector(s)?.click(), selector),
    until: (fn, ms) => waitFor(fn, ms),
    untilText: (selector, pattern, ms) => waitFor(async () => pattern.test((await page.evaluate((s) => document.querySelector(s)?.innerText ?? '', selector)) ?? ''), ms),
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

async function recommendation(browser, dist) {
  const s = await openPage(browser, dist);
  try {
    await s.untilText('[data-recommend-card]', /Recommended for your hardware/);
    const card = await s.text('[data-recommend-card]');
    for (const wanted of ['No GPU detected — running Whisper on CPU with the smallest model so it stays responsive', 'Whisper.cpp', 'CPU', 'Base', 'Not detected', '16 GB']) {
      check(`recommendation shows ${wanted}`, card?.includes(wanted), card);
    }
    check('warm-up switch follows the settings', await s.page.evaluate(() => document.getElementById('warmupOnStart')?.checked), 'off');
    await s.click('[data-apply-recommended]');
    await s.until(() => s.engineCalls('bulk_update_settings').length === 1);
    check('apply recommended sends one batch', JSON.stringify(s.engineCalls('bulk_update_settings')[0]) ===
      JSON.stringify({ updates: { service: 'whisper-cpp', whisper_accelerator: 'cpu', ort_accelerator: 'cpu', gpu_device: 'auto', model_size: 'base', whisper_model: 'base' } }),
      JSON.stringify(s.engineCalls('bulk_update_settings')));
    check('the undo bar shows', await s.until(async () => (await s.text('[data-undo-bar]')) !== null), 'no bar');
    await s.click('[data-undo]');
    await s.until(() => s.engineCalls('bulk_update_settings').length === 2);
    check('undo sends the previous values', JSON.stringify(s.engineCalls('bulk_update_settings')[1]) ===
      JSON.stringify({ updates: { service: 'whisper-cpp', whisper_accelerator: 'auto', ort_accelerator: 'auto', gpu_device: 'auto', model_size: 'base' } }),
      JSON.stringify(s.engineCalls('bulk_update_settings')[1]));
    check('undo hides the bar', await s.until(async () => (await s.text('[data-undo-bar]')) === null), 'bar stays');
    // Usage figures and their colours.
    const tone = (card, part) => s.page.evaluate(([c, p]) => document.querySelector(`[data-usage-card="${c}"] [data-${p}]`)?.className ?? '', [card, part]);
    check('RAM 1600 MB is red', (await s.text('[data-usage-card="ram"]'))?.includes('1600 MB') && /tone-bad/.test(await tone('ram', 'figure')), await s.text('[data-usage-card="ram"]'));
    check('system 72% is amber', (await s.text('[data-usage-card="ram"]'))?.includes('system: 72%') && /tone-warn/.test(await tone('ram', 'sub')), await tone('ram', 'sub'));
    check('CPU 12.3% green of 8 cores', /12\.3%[\s\S]*of 8 cores/.test(await s.text('[data-usage-card="cpu"]')) && /tone-good/.test(await tone('cpu', 'figure')), await s.text('[data-usage-card="cpu"]'));
    check('VRAM 900 MB and 90% GPU red', /900 MB[\s\S]*90% GPU/.test(await s.text('[data-usage-card="vram"]')) && /tone-bad/.test(await tone('vram', 'sub')), await s.text('[data-usage-card="vram"]'));
    check('model Active and base', /Active[\s\S]*base/.test(await s.text('[data-usage-card="model"]')), await s.text('[data-usage-card="model"]'));
    check('last transcription 1.5s', (await s.text('[data-last-transcription]')) === 'Last transcription: 1.5s', await s.text('[data-last-transcription]'));
    check('session statistics show the sample', /RAM Usage\s+72\.0%\s+72\.0%\s+72\.0%\s+72\.0%/.test((await s.text('[data-session-stats]')) ?? ''), await s.text('[data-session-stats]'));
    // Profiling.
    await s.page.evaluate(() => document.getElementById('profilingEnabled')?.click());
    check('profiling writes its key and shows the levels', await s.until(async () => s.engineCalls('set_setting').some((p) => p.key === 'profiling_enabled' && p.value === true) && (await s.text('[data-profiling-levels]')) !== null), JSON.stringify(s.engineCalls('set_setting')));
    await s.click('[data-level="detailed"]');
    check('"Detailed" writes the level', await s.until(() => s.engineCalls('set_setting').some((p) => p.key === 'profiling_level' && p.value === 'detailed')), JSON.stringify(s.engineCalls('set_setting')));
    // Diagnostics to the clipboard.
    check('no page errors (recommendation)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function failures(browser, dist) {
  const s = await openPage(browser, dist, {
    settings: { warmup_on_start: false },
    engine: {
      recommend_now: () => ({ ok: false, error: 'No models installed' }),
      set_setting: () => ({ ok: false, error: 'disk full' }),
      clear_cache: ok({ success: true, cleared_bytes: 1048576, cleared_files: 1, cleared_mb: 1, errors: ['x: busy'] }),
      get_diagnostics_bundle: ok({ bundle: 'diag-bundle-text' }),
      get_performance_stats: ok({ ...STATS, model_status: 'loading', last_transcription_ms: null }),
    },
  });
  try {
    await s.untilText('[data-recommend-card]', /Could not generate recommendation/);
    check('a failing recommendation shows the error card with Retry', /Could not generate recommendation[\s\S]*Retry/.test(await s.text('[data-recommend-card]')), await s.text('[data-recommend-card]'));
    check('model loading reads Activating... and disables Run benchmark', (await s.text('[data-usage-card="model"]'))?.includes('Activating...') &&
      (await s.page.evaluate(() => document.querySelector('[data-bench-run]')?.disabled)), await s.text('[data-usage-card="model"]'));
    await s.page.evaluate(() => document.getElementById('warmupOnStart')?.click());
    await s.until(() => s.engineCalls('set_setting').length === 1);
    check('a failing write puts the switch back', await s.until(async () => (await s.page.evaluate(() => document.getElementById('warmupOnStart')?.checked)) === false), 'still on');
    check('no toast for a failing write', (await s.page.evaluate(() => document.querySelectorAll('.bv-toast, [data-toast]').length)) === 0, 'toast shown');
    await s.click('[data-clear-cache]');
    check('clear cache shows the result with errors', await s.untilText('[data-cleared]', /Cleared 1 MB \(1 files\)[\s\S]*Cleared \(with errors\)/, 4000), await s.text('[data-cleared]'));
    await s.click('[data-copy-diagnostics]');
    check('copy diagnostics fills the clipboard', await s.until(async () => (await s.page.evaluate(() => navigator.clipboard.readText().catch(() => ''))) === 'diag-bundle-text'), 'clipboard empty');
    check('copy diagnostics toast', await s.untilText('body', /Copied/), 'no toast');
    await settledShot(s.page, { path: join(shotsDir, 'performance-error-card.png') });
    check('no page errors (failures)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

const DEVICE_ROWS = [
  { axis: 'devices', device_label: 'Big GPU', device_id: '10de:2204', accelerator: 'gpu', is_discrete: true, load_ms: 1200, transcribe_ms: 300, rtf: 0.03, verdict: 'ok' },
  { axis: 'devices', device_label: 'CPU', device_id: 'auto', accelerator: 'cpu', load_ms: 200, transcribe_ms: 900, rtf: 0.08, verdict: 'ok' },
];

async function deviceBench(browser, dist) {
  const s = await openPage(browser, dist, { engine: { bulk_update_settings: () => new Promise((r) => setTimeout(() => r({ ok: true, value: null }), 300)) } });
  try {
    await s.untilText('[data-recommend-card]', /Recommended/);
    await s.click('[data-bench-run]');
    await s.until(() => s.engineCalls('run_perf_test').length === 1);
    check('run benchmark sends devices in English', JSON.stringify(s.engineCalls('run_perf_test')[0]) === JSON.stringify({ locale: 'en', mode: 'devices' }), JSON.stringify(s.engineCalls('run_perf_test')));
    check('the paused warning shows and is the live text', await s.untilText('[data-bench-live]', /Recording is paused/), await s.text('[data-bench-live]'));
    s.bridge.emit('bv:perf_test_progress', { device_label: 'CPU', stage: 'loading', percent: 0, device_index: 0, device_total: 1 });
    check('progress line and counter', await s.untilText('[data-bench-progress]', /Testing CPU — Loading \(0%\)\s*1\/1/), await s.text('[data-bench-progress]'));
    await settledShot(s.page, { path: join(shotsDir, 'performance-bench-running.png') });
    await s.page.keyboard.press('Escape');
    check('Escape cancels the run once', await s.until(() => s.engineCalls('cancel_perf_test').length === 1), 'no cancel');
    check('Escape does not close the window', !s.calls.some((c) => c.cmd === 'plugin:window|hide'), 'window hidden');
    s.bridge.emit('bv:perf_test_complete', { results: DEVICE_ROWS, audio_duration_sec: 11, axis: 'devices' });
    await s.untilText('[data-results-title]', /Results/);
    check('results title with the audio length', (await s.text('[data-results-title]')) === 'Results (11.0s audio)', await s.text('[data-results-title]'));
    const sub = (id) => s.text(`[data-row="${id}"] [data-row-sub]`);
    check('subtitles gpu · dGPU and cpu', (await sub('10de:2204')) === 'gpu · dGPU' && (await sub('auto')) === 'cpu', `${await sub('10de:2204')} / ${await sub('auto')}`);
    check('the GPU row is best', /best/.test(await s.text('[data-row="10de:2204"]')), await s.text('[data-row="10de:2204"]'));
    check('restoring blocks a new run', await s.until(async () => (await s.text('[data-bench-restoring]')) !== null), 'no restoring button');
    check('live text while restoring', (await s.text('[data-bench-live]')) === 'Restoring model…', await s.text('[data-bench-live]'));
    s.bridge.emit('bv:perf_test_ready', {});
    check('live text after completion', await s.untilText('[data-bench-live]', /^Results — 2$/), await s.text('[data-bench-live]'));
    await s.click('[data-apply-row="10de:2204"]');
    await s.click('[data-apply-row="auto"]');
    await s.until(() => s.engineCalls('bulk_update_settings').length >= 1);
    await s.page.waitForTimeout(500);
    check('apply a device sends its mapping; a second apply meanwhile is ignored', s.engineCalls('bulk_update_settings').length === 1 &&
      JSON.stringify(s.engineCalls('bulk_update_settings')[0]) === JSON.stringify({ updates: { whisper_accelerator: 'gpu', ort_accelerator: 'auto', gpu_device: '10de:2204' } }),
      JSON.stringify(s.engineCalls('bulk_update_settings')));
    check('the applied row becomes active', await s.untilText('[data-row="10de:2204"]', /active[\s\S]*Active/), await s.text('[data-row="10de:2204"]'));
    check('the undo bar shows after applying a row', (await s.text('[data-undo-bar]')) !== null, 'no bar');
    for (const theme of THEMES) {
      s.bridge.emit('bv:settings_changed', { key: 'theme', value: theme });
      await s.page.waitForTimeout(150);
      await settledShot(s.page, { path: join(shotsDir, `performance-devices-${theme}.png`), fullPage: true });
    }
    check('the undo bar disappears about 10 s after the apply', await s.until(async () => (await s.text('[data-undo-bar]')) === null, 12_000), 'bar stays');
    check('no page errors (devices)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

const MODEL_ROWS = [
  { axis: 'models', model_id: 'A', device_label: 'CPU', device_id: 'auto', accelerator: 'cpu', load_ms: 100, transcribe_ms: 800, rtf: 0.07, wer: 0.1, verdict: 'ok', text: 'the quick fox' },
  { axis: 'models', model_id: 'B', device_label: 'CPU', device_id: 'auto', accelerator: 'cpu', load_ms: 100, transcribe_ms: 500, rtf: 0.05, wer: 0.2, verdict: 'ok', text: 'the quick brown fox' },
  { axis: 'models', model_id: 'C', device_label: 'CPU', device_id: 'auto', accelerator: 'cpu', load_ms: 100, transcribe_ms: 900, rtf: 0.08, wer: 0.05, verdict: 'ok', text: '<b>the</b> quick fox' },
];

async function modelBench(browser, dist) {
  let failStart = false;
  const s = await openPage(browser, dist, {
    engine: {
      get_models: ok(TWO_MODELS),
      run_perf_test: () => (failStart ? { ok: false, error: 'Engine error: Cannot start bench while a recording or transcription is in progress', code: 'busy', reason: 'already_recording' } : { ok: true, value: { generation: 2, status: 'started' } }),
    },
  });
  try {
    check('"Compare models" shows with two Whisper models', await s.until(async () => (await s.text('[data-compare-toggle]')) !== null), 'absent');
    await s.click('[data-compare-toggle]');
    check('opening picks the default set', await s.untilText('[data-compare-run]', /Run comparison \(2\)/), await s.text('[data-compare-run]'));
    check('the toggle reports expanded', (await s.page.evaluate(() => document.querySelector('[data-compare-toggle]')?.getAttribute('aria-expanded'))) === 'true', 'not expanded');
    for (const theme of THEMES) {
      s.bridge.emit('bv:settings_changed', { key: 'theme', value: theme });
      await s.page.waitForTimeout(150);
      await s.page.evaluate(() => document.querySelector('[data-compare-picks]')?.scrollIntoView());
      await settledShot(s.page, { path: join(shotsDir, `performance-compare-picker-${theme}.png`) });
    }
    await s.click('[data-compare-run]');
    await s.until(() => s.engineCalls('run_perf_test').length === 1);
    check('run comparison sends the picks', JSON.stringify(s.engineCalls('run_perf_test')[0]) === JSON.stringify({ locale: 'en', mode: 'models', model_ids: ['tiny', 'base'] }), JSON.stringify(s.engineCalls('run_perf_test')));
    s.bridge.emit('bv:perf_test_complete', { results: MODEL_ROWS, audio_duration_sec: 11, axis: 'models' });
    await s.untilText('[data-results-title]', /Model comparison/);
    check('C is best of the A/B/C front', /best/.test(await s.text('[data-row="C"]')) && !/best/.test(await s.text('[data-row="B"]')), await s.text('[data-row="C"]'));
    check('the WER note shows', /WER \(Word Error Rate\)/.test(await s.text('[data-page="performance"]')), 'no note');
    const transcripts = await s.text('[data-bench-transcripts]');
    check('transcripts: baseline, +1, and a text kept as text', /baseline/.test(transcripts) && /\+1/.test(transcripts) && transcripts.includes('<b>the</b>'), transcripts);
    check('the added word is highlighted', (await s.page.evaluate(() => document.querySelector('[data-transcript="B"] mark')?.textContent?.trim())) === 'brown', 'no mark');
    check('the picker closed at completion', (await s.text('[data-compare-picks]')) === null, 'still open');
    for (const theme of THEMES) {
      s.bridge.emit('bv:settings_changed', { key: 'theme', value: theme });
      await s.page.waitForTimeout(150);
      await s.page.evaluate(() => document.querySelector('[data-bench-transcripts]')?.scrollIntoView());
      await settledShot(s.page, { path: join(shotsDir, `performance-models-${theme}.png`) });
    }
    s.bridge.emit('bv:perf_test_ready', {});
    await s.until(async () => (await s.text('[data-bench-run]')) !== null);
    await s.click('[data-bench-run]');
    await s.until(() => s.engineCalls('run_perf_test').length === 2);
    s.bridge.emit('bv:perf_test_error', { error: 'boom' });
    // The page words failures through the friendly wording: an unknown text reads as the unexpected error.
    check('an error event shows Benchmark failed and the friendly text', await s.untilText('[data-bench-error]', /Benchmark failed\s*Unexpected error/), await s.text('[data-bench-error]'));
    check('restoring after the error', (await s.text('[data-bench-restoring]')) !== null, 'no restoring');
    s.bridge.emit('bv:perf_test_ready', {});
    check('the live text names the failure', await s.untilText('[data-bench-live]', /^Benchmark failed: Unexpected error/), await s.text('[data-bench-live]'));
    failStart = true;
    await s.click('[data-bench-run]');
    await s.until(() => s.engineCalls('run_perf_test').length === 3);
    check('a failing start ends in the failure with the start free again', await s.until(async () => (await s.text('[data-bench-error]')) !== null && (await s.text('[data-bench-run]')) !== null), await s.text('[data-bench-error]'));
    check('no page errors (models)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

await runBrowserSuite('performance-page', checks, async (browser, dist) => {
  mkdirSync(shotsDir, { recursive: true });
  await recommendation(browser, dist);
  await failures(browser, dist);
  await deviceBench(browser, dist);
  await modelBench(browser, dist);
});
