#!/usr/bin/env node
// The Recognition page's "Compare models" panel in headless Chromium against
// the fake bridge: shown with two installed Whisper models only, the default
// picks, the run's parameters, progress, paused warning and live region, the
// results with the active and best rows and the transcripts, "Use this
// model", Escape cancelling once, the restore guard, the audio file dialog
// and the failures as plain text. Writes the panel per theme to
// BRIMVALE_UI_SHOTS_DIR (default <repository>/build/ui-shots).
// The last line is "compare-models: N passed, N failed".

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

async function openPage(browser, dist, { settings = {}, engine = {}, overrides = {} } = {}) {
  const { calls, commands } = backEnd({ ...BASE_SETTINGS, ...settings }, { 'plugin:app|version': ok('0.1.0'), ...overrides }, {
    recommend_now: ok(RECOMMENDATION),
    get_performance_stats: ok(STATS),
    find_largest_recording: ok({ path: null, duration_sec: 0 }),
    run_perf_test: ok({ generation: 1, status: 'started' }),
    get_models: ok(TWO_MODELS),
    ...engine,
  });
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const context = await browser.newContext({ viewport: VIEWPORT, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://127.0.0.1:${bridge.port}` });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings&section=model#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="model"]', { timeout: LOAD_MS });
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


const ROW = (id, text, extra = {}) => ({ axis: 'models', model_id: id, device_label: 'CPU', device_id: 'auto', accelerator: 'cpu', load_ms: 120, transcribe_ms: 700, rtf: 0.06, wer: 0.1, verdict: 'ok', text, ...extra });
const shown = (s) => s.page.evaluate(() => document.querySelector('[data-compare-panel]') !== null);

async function panel(browser, dist) {
  const s = await openPage(browser, dist, {
    engine: {
      find_largest_recording: ok({ path: '/data/recordings/long.wav', duration_sec: 7.6 }),
      bulk_update_settings: ok(null),
      cancel_perf_test: ok(null),
    },
    overrides: { 'plugin:dialog|open': () => ({ ok: true, value: '/home/u/audio/clip.wav' }) },
  });
  try {
    check('"Compare models" shows with two Whisper models', await s.until(() => shown(s)), 'absent');
    await s.until(() => s.engineCalls('recommend_now').length === 1);
    await s.click('[data-compare-toggle]');
    check('opening takes the default set', await s.untilText('[data-compare-run]', /Run comparison \(2\)/), await s.text('[data-compare-run]'));
    check('the recording option shows its rounded seconds', (await s.text('[data-source="my_recording"]')) === 'My latest recording (~8s, no WER)', await s.text('[data-source="my_recording"]'));
    await s.click('[data-bench-browse]');
    check('the chosen file shows by its name', await s.untilText('[data-custom-name]', /^clip\.wav$/), await s.text('[data-custom-name]'));
    const dialog = s.calls.find((c) => c.cmd === 'plugin:dialog|open');
    check('the dialog asks for one WAV file', JSON.stringify(dialog?.args) === JSON.stringify({ options: { multiple: false, title: 'Select audio for benchmark', filters: [{ name: 'WAV audio', extensions: ['wav'] }] } }), JSON.stringify(dialog?.args));
    for (const theme of THEMES) {
      s.bridge.emit('bv:settings_changed', { key: 'theme', value: theme });
      await s.page.waitForTimeout(150);
      await s.page.evaluate(() => document.querySelector('[data-compare-panel]')?.scrollIntoView());
      await settledShot(s.page, { path: join(shotsDir, `compare-models-picker-${theme}.png`) });
    }
    await s.click('[data-compare-run]');
    await s.until(() => s.engineCalls('run_perf_test').length === 1);
    check('the run carries the picks and the chosen file', JSON.stringify(s.engineCalls('run_perf_test')[0]) === JSON.stringify({ locale: 'en', mode: 'models', model_ids: ['tiny', 'base'], audio_path: '/home/u/audio/clip.wav' }), JSON.stringify(s.engineCalls('run_perf_test')));
    check('the live region holds the paused warning before progress', await s.untilText('[data-bench-live]', /Recording is paused/), await s.text('[data-bench-live]'));
    s.bridge.emit('bv:perf_test_progress', { device_label: 'tiny', stage: 'loading', percent: 0, device_index: 0, device_total: 2 });
    check('progress line with 1/2', await s.untilText('[data-compare-panel] [data-bench-progress]', /Testing tiny — Loading \(0%\)\s*1\/2/), await s.text('[data-bench-progress]'));
    check('the live region follows', await s.untilText('[data-bench-live]', /^Testing tiny — Loading \(0%\)$/), await s.text('[data-bench-live]'));
    check('the paused warning shows', (await s.text('[data-compare-panel] [data-bench-paused]')) !== null, 'absent');
    for (const theme of THEMES) {
      s.bridge.emit('bv:settings_changed', { key: 'theme', value: theme });
      await s.page.waitForTimeout(150);
      await s.page.evaluate(() => document.querySelector('[data-compare-panel]')?.scrollIntoView());
      await settledShot(s.page, { path: join(shotsDir, `compare-models-running-${theme}.png`) });
    }
    await s.page.keyboard.press('Escape');
    await s.page.keyboard.press('Escape');
    await s.until(() => s.engineCalls('cancel_perf_test').length >= 1);
    // A hide would follow the cancel: give it the time it had before.
    await s.page.waitForTimeout(300);
    check('Escape cancels the run and keeps the window', s.engineCalls('cancel_perf_test').length >= 1 && !s.calls.some((c) => c.cmd === 'plugin:window|hide'), `${s.engineCalls('cancel_perf_test').length}`);
    s.bridge.emit('bv:perf_test_cancelled', { partial_results: [] });
    check('restoring shows in the header', await s.untilText('[data-compare-panel] [data-bench-cancel]', /Restoring model…/), await s.text('[data-bench-cancel]'));
    s.bridge.emit('bv:perf_test_ready', {});
    check('the cancelled text in the live region', await s.untilText('[data-bench-live]', /^Bench cancelled before any device finished\. Run again to retry\.$/), await s.text('[data-bench-live]'));

    await s.click('[data-compare-toggle]');
    await s.until(async () => (await s.text('[data-compare-run]')) !== null);
    await s.page.evaluate(() => document.querySelector('[data-compare-picks] input') && document.querySelector('input[value="bundled"]')?.click());
    await s.click('[data-compare-run]');
    await s.until(() => s.engineCalls('run_perf_test').length === 2);
    s.bridge.emit('bv:perf_test_complete', { results: [ROW('tiny', 'the same words'), ROW('base', 'the same words', { transcribe_ms: 900, wer: 0.05 })], audio_duration_sec: 11, axis: 'models' });
    check('results title with the audio length', await s.untilText('[data-compare-panel] [data-results-title]', /^Model comparison \(11\.0s audio\)$/), await s.text('[data-results-title]'));
    const base = await s.text('[data-row="base"]');
    check('the active row is base', /active[\s\S]*on CPU[\s\S]*ok[\s\S]*Active/.test(base) && (await s.page.evaluate(() => document.querySelector('[data-row="base"] [aria-label="Currently active"]') !== null)), base);
    check('the other row offers "Use this model"', /Use this model/.test(await s.text('[data-row="tiny"]')), await s.text('[data-row="tiny"]'));
    const transcripts = await s.text('[data-bench-transcripts]');
    check('transcripts: baseline then identical', /What each model recognized[\s\S]*baseline[\s\S]*identical/.test(transcripts), transcripts);
    s.bridge.emit('bv:perf_test_ready', {});
    check('the live region counts the results', await s.untilText('[data-bench-live]', /^Model comparison — 2$/), await s.text('[data-bench-live]'));
    await s.click('[data-apply-row="tiny"]');
    await s.until(() => s.engineCalls('bulk_update_settings').length === 1);
    check('"Use this model" writes the model keys', JSON.stringify(s.engineCalls('bulk_update_settings')[0]) === JSON.stringify({ updates: { model_size: 'tiny', whisper_model: 'tiny' } }), JSON.stringify(s.engineCalls('bulk_update_settings')));
    s.bridge.emit('bv:perf_test_complete', { results: [ROW('A', 'one two three', { transcribe_ms: 800, wer: 0.1 }), ROW('B', 'one two <i>four</i> three', { transcribe_ms: 500, wer: 0.2 }), ROW('C', 'one three', { transcribe_ms: 900, wer: 0.05 })], audio_duration_sec: 11, axis: 'models' });
    check('C is best of the front', await s.untilText('[data-row="C"]', /best/), await s.text('[data-row="C"]'));
    check('markup in a transcript stays text', (await s.text('[data-transcript="B"]'))?.includes('<i>four</i>') && (await s.page.evaluate(() => document.querySelector('[data-transcript="B"] i') === null)), await s.text('[data-transcript="B"]'));
    for (const theme of THEMES) {
      s.bridge.emit('bv:settings_changed', { key: 'theme', value: theme });
      await s.page.waitForTimeout(150);
      await s.page.evaluate(() => document.querySelector('[data-bench-transcripts]')?.scrollIntoView());
      await settledShot(s.page, { path: join(shotsDir, `compare-models-results-${theme}.png`) });
    }
    s.bridge.emit('bv:perf_test_complete', { results: [ROW('A', 'x', { wer: null }), ROW('B', 'x', { wer: null })], axis: 'models' });
    // The new table has come once the earlier run's row C is gone.
    await s.until(async () => !(await s.page.$('[data-row="C"]')));
    check('no WER, no best', !/best/.test(await s.text('[data-compare-panel] [data-bench-table]')), await s.text('[data-bench-table]'));
    s.bridge.emit('bv:perf_test_ready', {});
    check('no page errors (panel)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function failures(browser, dist) {
  let failStart = false;
  const s = await openPage(browser, dist, {
    engine: { run_perf_test: () => (failStart ? { ok: false, error: 'Engine error: Cannot start bench while a recording or transcription is in progress', code: 'busy', reason: 'already_recording' } : { ok: true, value: { generation: 1, status: 'started' } }) },
  });
  try {
    await s.until(() => shown(s));
    await s.click('[data-compare-toggle]');
    await s.untilText('[data-compare-run]', /\(2\)/);
    await s.click('[data-compare-run]');
    await s.until(() => s.engineCalls('run_perf_test').length === 1);
    s.bridge.emit('bv:perf_test_error', { error: 'boom' });
    // The panel words the failure; an uncoded text reads as the unexpected error, never raw.
    check('an error shows "Benchmark failed" and its wording', await s.untilText('[data-compare-panel] [data-bench-error]', /Benchmark failed\s*Unexpected error/), await s.text('[data-bench-error]'));
    await s.click('[data-compare-toggle]');
    const disabled = () => s.page.evaluate(() => document.querySelector('[data-compare-run]')?.disabled ?? true);
    check('the run waits while restoring', (await s.text('[data-compare-toggle]')) === null || (await disabled()), 'run possible');
    s.bridge.emit('bv:perf_test_ready', {});
    check('the live region reads the failure', await s.untilText('[data-bench-live]', /^Benchmark failed: Unexpected error/), await s.text('[data-bench-live]'));
    if ((await s.text('[data-compare-run]')) === null) await s.click('[data-compare-toggle]');
    await s.untilText('[data-compare-run]', /\(2\)/);
    failStart = true;
    await s.click('[data-compare-run]');
    check('a refused start shows its own wording', await s.untilText('[data-compare-panel] [data-bench-error]', /Benchmark failed\s*A recording is already running/), await s.text('[data-bench-error]'));
    check('no page errors (failures)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
  const one = await openPage(browser, dist, { engine: { get_models: ok({ models: [{ id: 'base', name: 'base', service: 'whisper-cpp', is_installed: true }] }) } });
  try {
    await one.page.waitForTimeout(800);
    check('"Compare models" is absent with one model', !(await shown(one)), 'shown');
  } finally {
    await one.close();
  }
}

await runBrowserSuite('compare-models', checks, async (browser, dist) => {
  mkdirSync(shotsDir, { recursive: true });
  await panel(browser, dist);
  await failures(browser, dist);
});
