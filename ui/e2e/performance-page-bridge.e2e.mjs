#!/usr/bin/env node
// The Performance page against the running program on the simulation, in
// headless Chromium at 900 x 700: settings.json made from the default
// settings (English) with the tiny Whisper fixture installed as "base". The
// warm-up and profiling switches as settings.json holds them, the
// recommendation of this machine without a GPU with apply and undo, the
// device benchmark on the CPU (Escape cancelling a second run), clearing a
// 1 MiB temporary file, deactivating and warming up the model, the
// diagnostics on the clipboard, and "Compare models" once a second Whisper
// model is installed. Every /invoke the page sends is recorded.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_DATA_DIR=<dir>
//   BRIMVALE_FIXTURES=<dir> node e2e/performance-page-bridge.e2e.mjs
//
// The last line is "performance-page-bridge: N passed, N failed".

import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';
import { createChecks, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const dataDir = process.env.BRIMVALE_DATA_DIR ?? '';
const fixtures = process.env.BRIMVALE_FIXTURES ?? '';
const { origin, token, invoke, eventTap } = bridgeClient();
// A loaded machine: every wait that ends a step may take this long.
const STEP_MS = 60_000;
const BENCH_MS = 420_000;

/** Waits for a model load the program began (at least `after` loads seen) to end, then for a quiet 3 s. */
async function modelSettled(tap, after) {
  await waitFor(async () => tap.named('bv:model_loaded').length + tap.named('bv:model_load_error').length > after, 60_000);
  let count = -1;
  let since = Date.now();
  await waitFor(async () => {
    const now = tap.events.filter((e) => e.event.startsWith('bv:model_load')).length;
    if (now !== count) {
      count = now;
      since = Date.now();
    }
    return Date.now() - since > 3000;
  }, BENCH_MS);
}

const checks = createChecks();
const { failures, check } = checks;

async function waitFor(predicate, timeoutMs = STEP_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate().catch(() => false);
    if (value) return value;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
}

const settingsJson = () => JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8'));
const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.innerText?.replace(/\s+/g, ' ').trim() ?? null, selector);
const exists = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector);
const click = (page, selector) => page.evaluate((s) => document.querySelector(s)?.click(), selector);
const checked = (page, id) => page.evaluate((i) => document.getElementById(i)?.checked ?? null, id);

/** Records every text `selector` shows from now on. */
const watch = (page, selector) =>
  page.evaluate((s) => {
    window.__seen = [];
    const record = () => {
      const text = document.querySelector(s)?.innerText?.replace(/\s+/g, ' ').trim();
      if (text && !window.__seen.includes(text)) window.__seen.push(text);
    };
    new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
    record();
  }, selector);
const seen = (page) => page.evaluate(() => window.__seen ?? []);

async function openPage(browser, sent) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('request', (r) => {
    if (r.url().endsWith('/invoke') && r.method() === 'POST') sent.push(JSON.parse(r.postData() ?? '{}'));
  });
  await page.goto(`${origin}/?mode=settings&section=performance#token=${token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="performance"]', { timeout: STEP_MS });
  return { context, page, errors };
}

async function main() {
  mkdirSync(shotsDir, { recursive: true });
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const sent = [];
  const tap = eventTap();
  const engineSent = (command) => sent.filter((b) => b?.cmd === 'engine_command' && b.args?.command === command).map((b) => b.args.params ?? {});
  try {
    let { context, page, errors } = await openPage(browser, sent);

    // Switches as settings.json holds them.
    check('"Warmup model on start" is on with the default settings', await waitFor(async () => (await checked(page, 'warmupOnStart')) === true), String(await checked(page, 'warmupOnStart')));
    await page.evaluate(() => document.getElementById('warmupOnStart')?.click());
    check('toggling it writes warmup_on_start false', await waitFor(async () => settingsJson().warmup_on_start === false), String(settingsJson().warmup_on_start));
    await page.evaluate(() => document.getElementById('profilingEnabled')?.click());
    check('"Enable profiling" writes profiling_enabled true and shows the three levels',
      await waitFor(async () => settingsJson().profiling_enabled === true && (await page.evaluate(() => document.querySelectorAll('[data-profiling-levels] [data-level]').length)) === 3),
      `${settingsJson().profiling_enabled} / ${await textOf(page, '[data-profiling-levels]')}`);
    await click(page, '[data-level="detailed"]');
    check('"Detailed" writes profiling_level "detailed"', await waitFor(async () => settingsJson().profiling_level === 'detailed'), settingsJson().profiling_level);

    // The recommendation of this machine: no GPU.
    check('"Recommended for your hardware"', await waitFor(async () => (await textOf(page, '[data-recommend-card]'))?.includes('Recommended for your hardware')), await textOf(page, '[data-recommend-card]'));
    const card = await textOf(page, '[data-recommend-card]');
    check('the no-GPU reason', (await textOf(page, '[data-recommend-reason]')) === 'No GPU detected — running Whisper on CPU with the smallest model so it stays responsive', await textOf(page, '[data-recommend-reason]'));
    const facts = await Promise.all(['[data-rec-service]', '[data-rec-accel]', '[data-rec-model]'].map((s) => textOf(page, s)));
    check('Engine Whisper.cpp, Accelerator CPU, Model Base', JSON.stringify(facts) === JSON.stringify(['Whisper.cpp', 'CPU', 'Base']), JSON.stringify(facts));
    const snapshot = (await textOf(page, '[data-snapshot]')) ?? '';
    check('snapshot: Language en, GPU Not detected, System RAM in GB, Installed models 1',
      /Language en/.test(snapshot) && /GPU Not detected/.test(snapshot) && /System RAM \d+ GB/.test(snapshot) && /Installed models 1/.test(snapshot), snapshot);
    await settledShot(page, { path: join(shotsDir, 'performance-bridge-recommendation.png') });

    const before = settingsJson();
    await click(page, '[data-apply-recommended]');
    check('"Apply recommended" sends the whole recommendation in one update', await waitFor(async () => engineSent('bulk_update_settings').length === 1) &&
      JSON.stringify(engineSent('bulk_update_settings')[0]) === JSON.stringify({ updates: { service: 'whisper-cpp', whisper_accelerator: 'cpu', ort_accelerator: 'cpu', gpu_device: 'auto', model_size: 'base', whisper_model: 'base' } }),
      JSON.stringify(engineSent('bulk_update_settings')));
    check('the undo bar shows', await waitFor(() => exists(page, '[data-undo-bar]')), 'no bar');
    check('settings.json holds the recommendation', await waitFor(async () => settingsJson().whisper_accelerator === 'cpu'), settingsJson().whisper_accelerator);
    const loadsAtUndo = tap.named('bv:model_loaded').length;
    await click(page, '[data-undo]');
    check('"Undo" sends the previous values in one update and hides the bar',
      await waitFor(async () => engineSent('bulk_update_settings').length === 2 && !(await exists(page, '[data-undo-bar]'))) &&
        JSON.stringify(engineSent('bulk_update_settings')[1]) === JSON.stringify({ updates: { service: before.service, whisper_accelerator: before.whisper_accelerator, ort_accelerator: before.ort_accelerator, gpu_device: before.gpu_device, model_size: 'base' } }),
      JSON.stringify(engineSent('bulk_update_settings')[1]));
    check('settings.json holds the previous accelerator again', await waitFor(async () => settingsJson().whisper_accelerator === before.whisper_accelerator), settingsJson().whisper_accelerator);

    // The device benchmark: the CPU only on the simulation.
    await page.evaluate(() => document.querySelector('[data-bench-run]')?.scrollIntoView({ block: 'center' }));
    check('with one Whisper model "Compare models" is absent', !(await exists(page, '[data-compare-toggle]')), 'shown');
    // The settings changes reload the model in the background; a run waits for that.
    await modelSettled(tap, loadsAtUndo);
    await watch(page, '[data-bench-progress]');
    await page.evaluate(() => {
      window.__pausedSeen = false;
      const look = () => {
        if (document.querySelector('[data-bench-paused]')) window.__pausedSeen = true;
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true });
    });
    const runsBefore = engineSent('run_perf_test').length;
    await waitFor(async () => !(await page.evaluate(() => document.querySelector('[data-bench-run]')?.disabled ?? true)));
    await click(page, '[data-bench-run]');
    check('"Run benchmark" sends run_perf_test {locale: "en", mode: "devices"}', await waitFor(async () => engineSent('run_perf_test').length === runsBefore + 1) &&
      JSON.stringify(engineSent('run_perf_test').at(-1)) === JSON.stringify({ locale: 'en', mode: 'devices' }), JSON.stringify(engineSent('run_perf_test')));
    if (await waitFor(() => exists(page, '[data-bench-error]'), 3000)) {
      console.log(`retry: the run was refused (${await textOf(page, '[data-bench-error]')}); running again once the model is settled`);
      await modelSettled(tap, 0);
      await click(page, '[data-bench-run]');
    }
    check('the paused warning showed while it ran', await waitFor(() => page.evaluate(() => window.__pausedSeen === true)), 'no warning');
    check('"Results (11.0s audio)"', await waitFor(async () => (await textOf(page, '[data-results-title]')) === 'Results (11.0s audio)', BENCH_MS),
      `${await textOf(page, '[data-results-title]')} / live: ${await textOf(page, '[data-bench-live]')} / error: ${await textOf(page, '[data-bench-error]')}`);
    check('"Testing CPU — Loading (0%)" with "1/1" showed meanwhile', (await seen(page)).some((t) => /^Testing CPU — Loading \(0%\)\s*1\/1$/.test(t)), JSON.stringify(await seen(page)));
    const rows = await page.evaluate(() => [...document.querySelectorAll('[data-bench-table="devices"] [data-row]')].map((r) => r.getAttribute('data-row')));
    check('one row, the CPU', JSON.stringify(rows) === '["auto"]', JSON.stringify(rows));
    const row = (await textOf(page, '[data-row="auto"]')) ?? '';
    check('the row: CPU, subtitle cpu, verdict ok, best, "Apply this device"',
      (await textOf(page, '[data-row="auto"] [data-row-name]')) === 'CPU' && (await textOf(page, '[data-row="auto"] [data-row-sub]')) === 'cpu' &&
        (await textOf(page, '[data-row="auto"] [data-verdict]')) === 'ok' && /best/.test(row) && /Apply this device/.test(row), row);
    await settledShot(page, { path: join(shotsDir, 'performance-bridge-devices.png') });
    await waitFor(async () => !(await exists(page, '[data-bench-restoring]')));
    const bulkBefore = engineSent('bulk_update_settings').length;
    const loadsAtApply = tap.named('bv:model_loaded').length;
    await click(page, '[data-apply-row="auto"]');
    check('"Apply this device" sends the CPU mapping', await waitFor(async () => engineSent('bulk_update_settings').length === bulkBefore + 1) &&
      JSON.stringify(engineSent('bulk_update_settings').at(-1)) === JSON.stringify({ updates: { whisper_accelerator: 'cpu', ort_accelerator: 'cpu', gpu_device: 'auto' } }),
      JSON.stringify(engineSent('bulk_update_settings').at(-1)));
    check('the row turns active with "Active"', await waitFor(async () => /active[\s\S]*Active/.test((await textOf(page, '[data-row="auto"]')) ?? '')), await textOf(page, '[data-row="auto"]'));

    // Escape during a second run cancels it.
    await waitFor(async () => (await exists(page, '[data-bench-run]')) && !(await page.evaluate(() => document.querySelector('[data-bench-run]')?.disabled ?? true)), BENCH_MS);
    // The applied device reloads the model in the background; the run waits for that.
    await modelSettled(tap, loadsAtApply);
    const runFree = () => waitFor(async () => (await exists(page, '[data-bench-run]')) && !(await page.evaluate(() => document.querySelector('[data-bench-run]')?.disabled ?? true)), BENCH_MS);
    const startsBefore = engineSent('run_perf_test').length;
    await runFree();
    await click(page, '[data-bench-run]');
    const running = () => waitFor(async () => engineSent('run_perf_test').length > startsBefore && ((await exists(page, '[data-bench-paused]')) || (await exists(page, '[data-bench-error]'))), 10_000);
    if (!(await running()) || (await exists(page, '[data-bench-error]'))) {
      console.log(`retry: the second run did not start (${await textOf(page, '[data-bench-error]')}); running again once the model is settled`);
      await modelSettled(tap, 0);
      await runFree();
      await click(page, '[data-bench-run]');
      await waitFor(() => exists(page, '[data-bench-paused]'));
    }
    await page.keyboard.press('Escape');
    check('Escape during a run sends cancel_perf_test', await waitFor(async () => engineSent('cancel_perf_test').length === 1), JSON.stringify(engineSent('cancel_perf_test')));
    await waitFor(async () => (await exists(page, '[data-bench-run]')) && !(await page.evaluate(() => document.querySelector('[data-bench-run]')?.disabled ?? true)), BENCH_MS);

    // Clearing the cache removes a 1 MiB temporary file.
    const temp = join(dataDir, 'temp');
    mkdirSync(temp, { recursive: true });
    writeFileSync(join(temp, 'x.bin'), Buffer.alloc(1_048_576));
    await watch(page, '[data-clear-cache]');
    await click(page, '[data-clear-cache]');
    check('"Cleared 1 MB (1 files)"', await waitFor(async () => (await textOf(page, '[data-cleared]')) === 'Cleared 1 MB (1 files)'), await textOf(page, '[data-cleared]'));
    check('"Clearing..." showed meanwhile', (await seen(page)).includes('Clearing...'), JSON.stringify(await seen(page)));
    check('the file is gone', !existsSync(join(temp, 'x.bin')), 'still there');

    // Deactivate, then warm up once the model is loaded again.
    check('the Model card reads "Active" with base loaded', await waitFor(async () => /^Active/.test((await textOf(page, '[data-usage-card="model"]')) ?? ''), BENCH_MS),
      await textOf(page, '[data-usage-card="model"]'));
    await waitFor(async () => (await page.evaluate(() => document.querySelector('[data-unload]')?.disabled === false)));
    await click(page, '[data-unload]');
    check('"Deactivate Models" sends unload_model', await waitFor(async () => engineSent('unload_model').length === 1), JSON.stringify(engineSent('unload_model')));
    check('then the Model card reads "Not active" and both buttons are disabled',
      await waitFor(async () => /Not active/.test((await textOf(page, '[data-usage-card="model"]')) ?? '') &&
        (await page.evaluate(() => document.querySelector('[data-unload]')?.disabled && document.querySelector('[data-warmup]')?.disabled))),
      await textOf(page, '[data-usage-card="model"]'));
    await invoke('engine_command', { command: 'load_model', params: { model_id: 'base' } }).catch(() => null);
    check('loaded again, "Warmup Model" is enabled', await waitFor(async () => (await page.evaluate(() => document.querySelector('[data-warmup]')?.disabled === false)), BENCH_MS), 'disabled');
    await click(page, '[data-warmup]');
    check('"Warmup Model" sends warmup_model', await waitFor(async () => engineSent('warmup_model').length === 1), JSON.stringify(engineSent('warmup_model')));

    // Diagnostics on the clipboard, exactly the bundle.
    const bundle = (await invoke('engine_command', { command: 'get_diagnostics_bundle', params: {} }, 'settings'))?.bundle;
    await click(page, '[data-copy-diagnostics]');
    check('"Copy diagnostics" puts the bundle on the clipboard', await waitFor(async () => {
      const clip = await page.evaluate(() => navigator.clipboard.readText().catch(() => ''));
      return typeof bundle === 'string' && bundle.length > 0 && clip === bundle;
    }), `bundle of ${bundle?.length} characters`);
    check('the toast "Copied"', await waitFor(async () => /Copied/.test((await textOf(page, 'body')) ?? '')), 'no toast');

    // Without Undo the bar goes by itself (the recommendation stays applied).
    await click(page, '[data-apply-recommended]');
    check('without Undo the bar shows, then goes about 10 s later', (await waitFor(() => exists(page, '[data-undo-bar]'))) &&
      (await waitFor(async () => !(await exists(page, '[data-undo-bar]')), 15_000)), 'bar stays');
    check('no page errors', errors.length === 0, errors.join('; '));
    await context.close();

    // Without the key the switch is off; a second Whisper model brings "Compare models".
    const stored = settingsJson();
    delete stored.warmup_on_start;
    writeFileSync(join(dataDir, 'settings.json'), JSON.stringify(stored, null, 2));
    await waitFor(async () => (await invoke('engine_command', { command: 'get_setting', params: { key: 'warmup_on_start' } }).catch(() => 'unknown')) !== false);
    copyFileSync(join(fixtures, 'tiny-whisper.bin'), join(dataDir, 'models', 'ggml', 'ggml-tiny.bin'));
    ({ context, page, errors } = await openPage(browser, sent));
    check('without warmup_on_start the switch is off', await waitFor(async () => (await exists(page, '[data-recommend-card]')) && (await checked(page, 'warmupOnStart')) === false) &&
      (await page.waitForTimeout(1000), (await checked(page, 'warmupOnStart')) === false), String(await checked(page, 'warmupOnStart')));
    check('with tiny installed too "Compare models" shows', await waitFor(() => exists(page, '[data-compare-toggle]')), 'absent');
    await waitFor(async () => !(await page.evaluate(() => document.querySelector('[data-compare-toggle]')?.disabled ?? true)));
    await click(page, '[data-compare-toggle]');
    await waitFor(() => exists(page, '[data-pick="tiny"]'));
    // Opening takes the default set when it has one; both models end up picked.
    await page.waitForTimeout(300);
    for (const id of ['tiny', 'base']) {
      await page.evaluate((i) => {
        const chip = document.querySelector(`[data-pick="${i}"]`);
        if (chip && !chip.classList.contains('picked')) chip.querySelector('input')?.click();
      }, id);
    }
    check('"Run comparison (2)"', await waitFor(async () => (await textOf(page, '[data-compare-run]')) === 'Run comparison (2)'), await textOf(page, '[data-compare-run]'));
    const runs = engineSent('run_perf_test').length;
    await click(page, '[data-compare-run]');
    check('the comparison runs the models axis', await waitFor(async () => engineSent('run_perf_test').length === runs + 1) && engineSent('run_perf_test').at(-1).mode === 'models' &&
      engineSent('run_perf_test').at(-1).model_ids.length === 2, JSON.stringify(engineSent('run_perf_test').at(-1)));
    check('"Model comparison (11.0s audio)"', await waitFor(async () => (await textOf(page, '[data-results-title]')) === 'Model comparison (11.0s audio)', BENCH_MS), await textOf(page, '[data-results-title]'));
    await settledShot(page, { path: join(shotsDir, 'performance-bridge-models.png') });
    check('no page errors (second visit)', errors.length === 0, errors.join('; '));
    await context.close();
  } finally {
    await tap.close();
    await browser.close();
  }
}

try {
  await main();
} catch (e) {
  failures.push(`unexpected error: ${e.stack ?? e}`);
}
for (const f of failures) console.error(`FAIL: ${f}`);
console.log(`performance-page-bridge: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
