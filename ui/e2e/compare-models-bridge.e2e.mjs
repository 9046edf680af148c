#!/usr/bin/env node
// The Recognition page's "Compare models" panel against the running program
// on the simulation, in headless Chromium at 900 x 700: the tiny Whisper
// fixture installed as "tiny" and as "base", `model_size` "base". The
// default picks, a comparison run with its progress, results, transcripts
// and live region, "Use this model", a run on a WAV file chosen through the
// simulated open dialog cancelled by Escape, and the panel gone once only one
// Whisper model is left. Every /invoke the page sends is recorded.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_DATA_DIR=<dir>
//   BRIMVALE_FIXTURES=<dir> node e2e/compare-models-bridge.e2e.mjs
//
// The last line is "compare-models-bridge: N passed, N failed".

import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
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
const { origin, token, sim, simState, eventTap } = bridgeClient();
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

const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.replace(/\s+/g, ' ').trim() ?? null, selector);
const exists = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector);
const click = (page, selector) => page.evaluate((s) => document.querySelector(s)?.click(), selector);
const enabled = (page, selector) => page.evaluate((s) => document.querySelector(s)?.disabled === false, selector);

/** Records every text the progress line, the cancel button and the live region show from now on. */
const watch = (page) =>
  page.evaluate(() => {
    window.__seen = { progress: [], cancel: [], live: [] };
    const record = () => {
      for (const [key, s] of [['progress', '[data-bench-progress]'], ['cancel', '[data-bench-cancel]'], ['live', '[data-bench-live]']]) {
        const text = document.querySelector(s)?.textContent?.replace(/\s+/g, ' ').trim();
        if (text && !window.__seen[key].includes(text)) window.__seen[key].push(text);
      }
    };
    new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
    record();
  });
const seen = (page) => page.evaluate(() => window.__seen);

async function openPage(browser, sent) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('request', (r) => {
    if (r.url().endsWith('/invoke') && r.method() === 'POST') sent.push(JSON.parse(r.postData() ?? '{}'));
  });
  await page.goto(`${origin}/?mode=settings&section=model#token=${token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="model"][data-initialising="false"]', { timeout: STEP_MS });
  return { context, page, errors };
}

/** Opens the picker and makes sure exactly `ids` are picked, in that order. */
async function pick(page, ids) {
  if (!(await exists(page, '[data-compare-picks]'))) await click(page, '[data-compare-toggle]');
  await waitFor(() => exists(page, '[data-pick]'));
  await page.evaluate(() => document.querySelectorAll('[data-pick] input:checked').forEach((i) => i.click()));
  for (const id of ids) await page.evaluate((i) => document.querySelector(`[data-pick="${i}"] input`)?.click(), id);
}

async function main() {
  mkdirSync(shotsDir, { recursive: true });
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const sent = [];
  const tap = eventTap();
  const engineSent = (command) => sent.filter((b) => b?.cmd === 'engine_command' && b.args?.command === command).map((b) => b.args.params ?? {});
  try {
    let { context, page, errors } = await openPage(browser, sent);
    check('"Compare models" shows with tiny and base', await waitFor(() => exists(page, '[data-compare-toggle]')), 'absent');
    // The store's default set comes with the recommendation asked for at start.
    await waitFor(async () => engineSent('recommend_now').length > 0);
    await page.evaluate(() => document.querySelector('[data-compare-panel]')?.scrollIntoView({ block: 'start' }));
    await click(page, '[data-compare-toggle]');
    check('the picker shows a chip per Whisper model', await waitFor(async () => JSON.stringify(await page.evaluate(() => [...document.querySelectorAll('[data-pick]')].map((c) => c.getAttribute('data-pick')).sort())) === '["base","tiny"]'),
      JSON.stringify(await page.evaluate(() => [...document.querySelectorAll('[data-pick]')].map((c) => c.getAttribute('data-pick')))));
    const picked = await page.evaluate(() => [...document.querySelectorAll('[data-pick] input:checked')].map((i) => i.closest('[data-pick]').getAttribute('data-pick')));
    check('opening picks the default bench set (both installed models)', picked.length === 2, JSON.stringify(picked));
    check('"Run comparison (2)"', (await textOf(page, '[data-compare-run]')) === 'Run comparison (2)', await textOf(page, '[data-compare-run]'));
    check('the kept recording is offered with its rounded length: "My latest recording (~3s, no WER)"',
      await waitFor(async () => (await textOf(page, '[data-source="my_recording"]')) === 'My latest recording (~3s, no WER)'), await textOf(page, '[data-source="my_recording"]'));
    await settledShot(page, { path: join(shotsDir, 'compare-bridge-picker.png') });

    await pick(page, ['tiny', 'base']);
    await watch(page);
    await waitFor(() => enabled(page, '[data-compare-run]'), BENCH_MS);
    await click(page, '[data-compare-run]');
    check('the run sends run_perf_test {locale: "en", mode: "models", model_ids: ["tiny", "base"]}', await waitFor(async () => engineSent('run_perf_test').length === 1) &&
      JSON.stringify(engineSent('run_perf_test')[0]) === JSON.stringify({ locale: 'en', mode: 'models', model_ids: ['tiny', 'base'] }), JSON.stringify(engineSent('run_perf_test')));
    check('the paused warning shows while it runs', await waitFor(() => exists(page, '[data-bench-paused]')), 'no warning');
    check('"Model comparison (11.0s audio)"', await waitFor(async () => (await textOf(page, '[data-results-title]')) === 'Model comparison (11.0s audio)', BENCH_MS),
      `${await textOf(page, '[data-results-title]')} / live: ${await textOf(page, '[data-bench-live]')} / error: ${await textOf(page, '[data-bench-error]')}`);
    const watched = await seen(page);
    // Progress events that reach the page together render once, as the last of
    // them, so a loading stage of a few milliseconds may never be painted on a
    // busy machine: the back end's announcement is checked on the event, the
    // line on what it showed (the mocked suite checks the loading caption).
    const tinyLoading = tap.named('bv:perf_test_progress').find((p) => p.device_label === 'tiny' && p.stage === 'loading');
    check('the back end announces "tiny" loading at 0 % as 1/2', tinyLoading?.percent === 0 && tinyLoading?.device_index === 0 && tinyLoading?.device_total === 2,
      JSON.stringify(tap.named('bv:perf_test_progress').slice(0, 3)));
    check('the line shows "Testing tiny — … 1/2", later "2/2"', watched.progress.some((t) => /^Testing tiny — .* 1\/2$/.test(t)) && watched.progress.some((t) => / 2\/2$/.test(t)),
      JSON.stringify(watched.progress));
    check('the live region followed the run', watched.live.some((t) => t.startsWith('Recording is paused') || t.startsWith('Testing ')), JSON.stringify(watched.live));
    check('the WER note', /WER \(Word Error Rate\)/.test((await textOf(page, '[data-compare-panel]')) ?? ''), await textOf(page, '[data-compare-panel]'));
    const rows = await page.evaluate(() => [...document.querySelectorAll('[data-bench-table="models"] [data-row]')].map((r) => r.getAttribute('data-row')));
    check('two rows, tiny then base', JSON.stringify(rows) === '["tiny","base"]', JSON.stringify(rows));
    const completed = tap.named('bv:perf_test_complete').at(-1)?.results ?? [];
    for (const id of ['tiny', 'base']) {
      const label = completed.find((r) => r.model_id === id)?.device_label;
      check(`${id}: "on " and the row's device, verdict ok`, typeof label === 'string' && (await textOf(page, `[data-row="${id}"] [data-row-sub]`)) === `on ${label}` &&
        (await textOf(page, `[data-row="${id}"] [data-verdict]`)) === 'ok', `${label} / ${await textOf(page, `[data-row="${id}"]`)}`);
    }
    const base = (await textOf(page, '[data-row="base"]')) ?? '';
    check('base: "Currently active", "active" and "Active"', (await page.evaluate(() => document.querySelector('[data-row="base"] [title="Currently active"], [data-row="base"] [aria-label="Currently active"]') !== null)) &&
      /active/.test(base) && /Active/.test(base), base);
    check('tiny: "Use this model"', /Use this model/.test((await textOf(page, '[data-row="tiny"]')) ?? ''), await textOf(page, '[data-row="tiny"]'));
    const transcripts = (await textOf(page, '[data-bench-transcripts]')) ?? '';
    check('"What each model recognized": baseline, then identical', /What each model recognized/.test(transcripts) &&
      /baseline/.test((await textOf(page, '[data-transcript="tiny"]')) ?? '') && /identical/.test((await textOf(page, '[data-transcript="base"]')) ?? ''), transcripts);
    check('the live region reads "Model comparison — 2"', await waitFor(async () => (await textOf(page, '[data-bench-live]')) === 'Model comparison — 2', BENCH_MS), await textOf(page, '[data-bench-live]'));
    await page.evaluate(() => document.querySelector('[data-results-title]')?.scrollIntoView({ block: 'start' }));
    await settledShot(page, { path: join(shotsDir, 'compare-bridge-results.png') });
    const loadsAtApply = tap.named('bv:model_loaded').length;
    await click(page, '[data-apply-row="tiny"]');
    check('"Use this model" on tiny sends {model_size: "tiny", whisper_model: "tiny"}', await waitFor(async () => engineSent('bulk_update_settings').length === 1) &&
      JSON.stringify(engineSent('bulk_update_settings')[0]) === JSON.stringify({ updates: { model_size: 'tiny', whisper_model: 'tiny' } }), JSON.stringify(engineSent('bulk_update_settings')));

    // A chosen WAV file; Escape cancels the run before any model finished.
    const clip = join(dataDir, 'clips', 'clip.wav');
    mkdirSync(join(dataDir, 'clips'), { recursive: true });
    copyFileSync(join(fixtures, 'speech-en.wav'), clip);
    await waitFor(async () => (await exists(page, '[data-compare-toggle]')) && (await enabled(page, '[data-compare-toggle]')), BENCH_MS);
    await pick(page, ['tiny', 'base']);
    await page.evaluate(() => document.querySelector('[data-source="custom"] input')?.click());
    const requestsBefore = (await simState()).dialogs?.requests?.length ?? 0;
    await sim('dialog', { choose: clip });
    await click(page, '[data-bench-browse]');
    const request = await waitFor(async () => (await simState()).dialogs?.requests?.[requestsBefore]);
    check('the dialog: "Select audio for benchmark" with the one filter WAV audio ["wav"]', request?.title === 'Select audio for benchmark' && request?.kind === 'open' && request?.multiple === false &&
      request?.filters?.length === 1 && request.filters[0].name === 'WAV audio' && JSON.stringify(request.filters[0].extensions) === '["wav"]', JSON.stringify(request));
    check('the source reads "clip.wav"', await waitFor(async () => (await textOf(page, '[data-custom-name]')) === 'clip.wav'), await textOf(page, '[data-custom-name]'));
    // The switch to tiny reloads the model in the background; a run waits for that.
    await modelSettled(tap, loadsAtApply);
    await watch(page);
    await waitFor(() => enabled(page, '[data-compare-run]'), BENCH_MS);
    await click(page, '[data-compare-run]');
    // Escape must land while the run goes on: a short clip on a small model
    // can finish within seconds, so the wait ends at the first sign of the
    // run (or of a refusal), not after a fixed time.
    const running = () => exists(page, '[data-bench-paused]');
    await waitFor(async () => (await exists(page, '[data-bench-error]')) || (await running()), BENCH_MS);
    if (await exists(page, '[data-bench-error]')) {
      console.log(`retry: the run was refused (${await textOf(page, '[data-bench-error]')}); running again once the model is settled`);
      await modelSettled(tap, 0);
      await click(page, '[data-compare-run]');
      await waitFor(running, BENCH_MS);
    }
    await page.keyboard.press('Escape');
    check('the run carries the chosen file', await waitFor(async () => engineSent('run_perf_test').length >= 2) && engineSent('run_perf_test').at(-1).audio_path === clip,
      JSON.stringify(engineSent('run_perf_test').at(-1)));
    check('Escape sends cancel_perf_test once', await waitFor(async () => engineSent('cancel_perf_test').length === 1) && (await page.waitForTimeout(500), engineSent('cancel_perf_test').length === 1),
      JSON.stringify(engineSent('cancel_perf_test')));
    check('the cancelled text in the live region', await waitFor(async () => (await textOf(page, '[data-bench-live]')) === 'Bench cancelled before any device finished. Run again to retry.', BENCH_MS),
      JSON.stringify((await seen(page)).live));
    const cancel = (await seen(page)).cancel;
    // A cancel during the first load ends the run at once: the restore that follows may be over before a frame shows it.
    check('the header showed "Cancelling…" (and any "Restoring model…" after it)', cancel.indexOf('Cancelling…') >= 0 &&
      (cancel.indexOf('Restoring model…') === -1 || cancel.indexOf('Restoring model…') > cancel.indexOf('Cancelling…')), JSON.stringify(cancel));
    check('the panel is free again after bv:perf_test_ready', await waitFor(async () => tap.named('bv:perf_test_ready').length >= 2 && (await exists(page, '[data-compare-toggle]'))),
      `${tap.named('bv:perf_test_ready').length} ready events`);
    check('no page errors', errors.length === 0, errors.join('; '));
    await context.close();

    // One Whisper model left: no panel.
    await waitFor(async () => (await simState()).perf_test?.running !== true, 5000);
    rmSync(join(dataDir, 'models', 'ggml', 'ggml-tiny.bin'));
    ({ context, page, errors } = await openPage(browser, sent));
    await page.waitForTimeout(1500);
    check('with one Whisper model "Compare models" is absent', !(await exists(page, '[data-compare-toggle]')), 'shown');
    check('no page errors (one model)', errors.length === 0, errors.join('; '));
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
console.log(`compare-models-bridge: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
