#!/usr/bin/env node
// The Appearance page and the Audio page's microphone section against the
// running program on the simulated shell: the main window's page and the
// settings window's page the shell creates, each in Chromium
// (window-pages.mjs).
//
// BRIMVALE_CASE=pages (settings.json from the default settings, the tiny
// Whisper model on the CPU):
//   - defaults: "Dark" pressed, "80%", "Above the bar", "Always on top" on;
//   - "Light" turns this page and the main page light and stores "light";
//     "Green" is announced and the main page's accent reads #10b981; "Auto"
//     stores "auto" and the theme's accent returns; "Always on top" off
//     reaches the simulated main window; the two "Mini" sizes; the live
//     preview's status and hiding; a stored "system" theme;
//   - the microphone: listed and chosen, the test streams it and the meter
//     follows the simulated microphone, "Stop" ends it, an error event shows
//     its text; the diagnostics on the simulation.
//   - the recording options: the default values, the rows by mode and
//     sounds, one debounced threshold write, the volume at release, the
//     output device, a sound file chosen in the simulated shell's dialog,
//     played and reset, numbers written as numbers.
// BRIMVALE_CASE=line: on the Audio page, BRIMVALE_SELECTOR's text reads
// BRIMVALE_EXPECT (the calibration line, a slider's value).
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_DATA_DIR=<dir> BRIMVALE_SPEECH_WAV=<wav> node e2e/appearance-audio-bridge.e2e.mjs
//
// The last line is "appearance-audio-bridge: N passed, N failed".

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';
import { createChecks } from './page-session.mjs';
import { followShellWindows } from './window-pages.mjs';

const { origin, token, invoke, emit, sim, simState, shellWindow } = bridgeClient();
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const speech = process.env.BRIMVALE_SPEECH_WAV ?? '';
const dataDir = process.env.BRIMVALE_DATA_DIR ?? '';
const which = process.env.BRIMVALE_CASE ?? 'pages';
const STREAM_CLOSED = 'Audio stream closed unexpectedly — check microphone connection';
const MIC_UNAVAILABLE = 'Microphone unavailable — check the connection and the selected device';
const NOT_READY = 'Inactive now: needs a local engine with its model on the GPU (see the Recognition page)';

const checks = createChecks();
const { failures, check } = checks;

async function waitFor(predicate, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate().catch(() => false);
    if (value) return value;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
}

const engine = (command, params = {}) => invoke('engine_command', { command, params });
const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.replace(/\s+/g, ' ').trim() ?? null, selector).catch(() => null);
const exists = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector);
const click = (page, selector) => page.evaluate((s) => document.querySelector(s)?.click(), selector);
const pressedTheme = (page) => page.evaluate(() => document.querySelector('[data-theme-option][aria-pressed="true"]')?.getAttribute('data-theme-option') ?? null);
const rootTheme = (page) => page.evaluate(() => ['cream', 'light', 'dark'].find((c) => document.documentElement.classList.contains(c)) ?? null);
const accentOf = (page) => page.evaluate(() => document.documentElement.style.getPropertyValue('--bv-accent'));
const storedSettings = () => JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8'));

async function chooseOption(page, id, label) {
  await click(page, `#${id}`);
  await waitFor(() => exists(page, '[role="listbox"] [role="option"]'), 3000);
  return page.evaluate((wanted) => {
    const option = [...document.querySelectorAll('[role="listbox"] [role="option"]')].find((o) => o.textContent.trim() === wanted);
    option?.click();
    return option !== undefined;
  }, label);
}

/** The settings window's page on `section`, with the page's invokes recorded in `sent`. */
async function openSettings(context) {
  const windows = await followShellWindows(context, { origin, token, log: (m) => process.env.E2E_VERBOSE && console.error(m) });
  if (!windows) throw new Error('the back end has no simulated shell');
  const main = await context.newPage();
  windows.adopt('main', main);
  await main.goto(`${origin}/#token=${token}&label=main`);
  windows.start();
  if (!(await waitFor(() => main.evaluate(() => document.querySelector('[data-view]')?.getAttribute('data-view') === 'floating'), 60_000))) {
    throw new Error('the main page shows no bar');
  }
  // The tray's "Settings" opens the settings window, as a user would.
  await sim('tray', { item: 'settings' });
  if (!(await windows.waitFor('settings', true, 30_000))) throw new Error('no page for the settings window');
  const settings = windows.pages.get('settings');
  const sent = [];
  settings.on('request', (request) => {
    if (request.url().endsWith('/invoke')) sent.push(request.postDataJSON());
  });
  await waitFor(() => exists(settings, '[data-section="appearance"]'), 30_000);
  return { windows, main, settings, sent };
}

const sentEngine = (sent, command) => sent.filter((b) => b?.cmd === 'engine_command' && b.args?.command === command).map((b) => b.args.params);
const sentEmits = (sent, event) => sent.filter((b) => b?.cmd === 'plugin:event|emit' && b.args?.event === event).map((b) => b.args.payload);

async function appearance({ main, settings, sent }) {
  await click(settings, '[data-section="appearance"]');
  await waitFor(() => exists(settings, '[data-theme-option]'));
  check('defaults: Dark pressed', (await waitFor(async () => (await pressedTheme(settings)) === 'dark')) !== false, await pressedTheme(settings));
  check('defaults: 80%', (await text(settings, '[data-setting-label="Window Opacity"] .value')) === '80%', await text(settings, '[data-setting-label="Window Opacity"]'));
  check('defaults: timer above the bar', (await text(settings, '#recordingTimerPosition')) === 'Above the bar', await text(settings, '#recordingTimerPosition'));
  check('defaults: always on top on', await settings.evaluate(() => document.querySelector('#alwaysOnTop')?.checked === true), '');

  await click(settings, '[data-theme-option="light"]');
  check('Light turns this page light at once', (await rootTheme(settings)) === 'light', await rootTheme(settings));
  check('Light is stored', Boolean(await waitFor(async () => storedSettings().theme === 'light')), storedSettings().theme);
  check('the main page follows to light', Boolean(await waitFor(async () => (await rootTheme(main)) === 'light')), await rootTheme(main));

  await click(settings, '[data-accent-option="#10b981"]');
  check('Green is announced', Boolean(await waitFor(async () => JSON.stringify(sentEmits(sent, 'settings:accent-changed')) === '[{"color":"#10b981"}]')), JSON.stringify(sentEmits(sent, 'settings:accent-changed')));
  check('the main page takes the green accent', Boolean(await waitFor(async () => (await accentOf(main)) === '#10b981')), await accentOf(main));
  await click(settings, '[data-accent-option="auto"]');
  check('Auto is stored', Boolean(await waitFor(async () => storedSettings().accent_color === 'auto')), storedSettings().accent_color);
  check('the theme\'s own accent returns on the main page', Boolean(await waitFor(async () => (await accentOf(main)) === '')), await accentOf(main));

  check('the main window starts on top', (await shellWindow('main'))?.always_on_top === true, JSON.stringify(await shellWindow('main')));
  await click(settings, '#alwaysOnTop');
  check('always on top off is announced', Boolean(await waitFor(async () => JSON.stringify(sentEmits(sent, 'settings:always-on-top-changed')) === '[{"enabled":false}]')), JSON.stringify(sentEmits(sent, 'settings:always-on-top-changed')));
  check('the main window is no longer on top', Boolean(await waitFor(async () => (await shellWindow('main'))?.always_on_top === false)), JSON.stringify(await shellWindow('main')));

  check('the status line says why the preview is off', Boolean(await waitFor(async () => (await text(settings, '[data-preview-status]')) === NOT_READY)), await text(settings, '[data-preview-status]'));
  await chooseOption(settings, 'livePreviewSize', 'Mini');
  await chooseOption(settings, 'floatingBarSize', 'Mini');
  check('the two Minis store small and mini', Boolean(await waitFor(async () => storedSettings().live_preview_size === 'small' && storedSettings().floating_bar_size === 'mini')), JSON.stringify([storedSettings().live_preview_size, storedSettings().floating_bar_size]));
  await click(settings, '#livePreviewEnabled');
  check('the preview off hides its status and size', Boolean(await waitFor(async () => !(await exists(settings, '[data-preview-status]')) && !(await exists(settings, '#livePreviewSize')))), '');
  check('the preview off is stored', Boolean(await waitFor(async () => storedSettings().live_preview_enabled === false)), '');

  // A stored "system" theme: pressed, and the system's scheme applied.
  await engine('set_setting', { key: 'theme', value: 'system' });
  await settings.emulateMedia({ colorScheme: 'dark' });
  await click(settings, '[data-section="general"]');
  await click(settings, '[data-section="appearance"]');
  check('a stored system theme presses System', Boolean(await waitFor(async () => (await pressedTheme(settings)) === 'system')), await pressedTheme(settings));
  check('system applies the system\'s dark scheme', Boolean(await waitFor(async () => (await rootTheme(settings)) === 'dark')), await rootTheme(settings));
}

async function microphone({ settings, sent }) {
  await click(settings, '[data-section="audio"]');
  check('the simulated microphone is listed and chosen', Boolean(await waitFor(async () => (await text(settings, '#inputDevice')) === 'Simulated Microphone (Default)')), await text(settings, '#inputDevice'));
  await click(settings, '[data-action="test-microphone"]');
  check('the test streams the simulated microphone', Boolean(await waitFor(async () => JSON.stringify(sentEngine(sent, 'test_microphone_streaming')) === JSON.stringify([{ device_name: 'Simulated Microphone', duration_ms: 30000 }]))), JSON.stringify(sentEngine(sent, 'test_microphone_streaming')));
  await sim('mic', { wav: speech });
  const moved = await waitFor(async () => Number(await settings.evaluate(() => document.querySelector('[data-mic-level]')?.getAttribute('data-mic-level'))) > 0, 10_000);
  check('the simulated speech moves the meter', Boolean(moved), '');
  await click(settings, '[data-action="stop-preview"]');
  check('Stop sends stop_mic_test_streaming', Boolean(await waitFor(async () => sentEngine(sent, 'stop_mic_test_streaming').length === 1)), '');
  await emit('bv:mic_test_level', { level: 0.9 });
  await settings.waitForTimeout(300);
  check('a level after Stop changes nothing', (await settings.evaluate(() => document.querySelector('[data-mic-level]')?.getAttribute('data-mic-level'))) === '0' && (await exists(settings, '[data-action="test-microphone"]')), '');

  await click(settings, '[data-action="test-microphone"]');
  await waitFor(() => exists(settings, '[data-action="stop-preview"]'));
  await emit('bv:mic_test_error', { error: STREAM_CLOSED, code: 'not_found', reason: 'mic_unavailable' });
  check('an error event ends the test in red', Boolean(await waitFor(async () => (await text(settings, '[data-test-error]')) === MIC_UNAVAILABLE)), await text(settings, '[data-test-error]'));
  check('the error ends the test', await exists(settings, '[data-action="test-microphone"]'), '');

  await click(settings, '[data-action="mic-diagnostics"]');
  check('diagnostics on the simulation: all fine', Boolean(await waitFor(async () => (await text(settings, '[data-diag-verdict] .verdict-text')) === 'The microphone works — everything is fine.', 20_000)), await text(settings, '[data-mic-diagnostics]'));
  check('the simulated microphone with a check and no switch', (await text(settings, '[data-diag-device="Simulated Microphone"] .name')) === 'Simulated Microphone · default' && (await exists(settings, '[data-diag-device="Simulated Microphone"][data-status="ok"]')) && !(await exists(settings, '[data-diag-device="Simulated Microphone"] [data-action="use-device"]')), await text(settings, '[data-diag-device="Simulated Microphone"]'));
  await click(settings, '[data-mic-diagnostics] [data-action="close"]');
}

async function line({ settings }) {
  await click(settings, '[data-section="audio"]');
  const selector = process.env.BRIMVALE_SELECTOR ?? '[data-calibration]';
  const expected = process.env.BRIMVALE_EXPECT ?? '';
  check(`${selector} reads "${expected}"`, Boolean(await waitFor(async () => (await text(settings, selector)) === expected)), await text(settings, selector));
}

const sliderTo = (page, id, value, event = 'input') =>
  page.evaluate(
    ([sel, v, e]) => {
      const slider = document.querySelector(sel);
      slider.value = v;
      slider.dispatchEvent(new Event(e, { bubbles: true }));
    },
    [`#${id}`, String(value), event],
  );
const valueOf = (page, label) => text(page, `[data-setting-label="${label}"] .value`);
const writesOf = (sent, key) => sentEngine(sent, 'set_setting').filter((p) => p.key === key).map((p) => p.value);

async function recording({ settings, sent }) {
  await click(settings, '[data-section="general"]');
  await click(settings, '[data-section="audio"]');
  await waitFor(() => exists(settings, '#vadThreshold'));
  check('defaults: extra buffer 200 ms', Boolean(await waitFor(async () => (await valueOf(settings, 'Extra recording buffer')) === '200 ms')), await valueOf(settings, 'Extra recording buffer'));
  check('defaults: threshold 0.24', (await valueOf(settings, 'Detection Threshold')) === '0.24', await valueOf(settings, 'Detection Threshold'));
  check('defaults: retention 1 day', (await text(settings, '#retentionDays')) === '1 day', await text(settings, '#retentionDays'));
  check('defaults: trim mode, no silence duration', !(await exists(settings, '#vadPadding')), '');
  check('defaults: all sounds off, no sound options', !(await exists(settings, '[data-sound-options]')), '');
  await chooseOption(settings, 'vadMode', 'Pad (keep context)');
  check('pad mode shows the silence duration', Boolean(await waitFor(() => exists(settings, '#vadPadding'))), '');

  await sliderTo(settings, 'vadThreshold', 0.45);
  await sliderTo(settings, 'vadThreshold', 0.5);
  check('two quick threshold moves write once', Boolean(await waitFor(async () => JSON.stringify(writesOf(sent, 'vad_threshold')) === '[0.5]')), JSON.stringify(writesOf(sent, 'vad_threshold')));
  await settings.waitForTimeout(400);
  check('and only once', JSON.stringify(writesOf(sent, 'vad_threshold')) === '[0.5]' && storedSettings().vad_threshold === 0.5, JSON.stringify(writesOf(sent, 'vad_threshold')));

  await click(settings, '#audioFeedbackStart');
  await waitFor(() => exists(settings, '#feedbackVolume'));
  await sliderTo(settings, 'feedbackVolume', 60);
  await sliderTo(settings, 'feedbackVolume', 40);
  await sliderTo(settings, 'feedbackVolume', 40, 'change');
  check('releasing the volume at 40 writes 40 once', Boolean(await waitFor(async () => storedSettings().audio_feedback_volume === 40)) && JSON.stringify(writesOf(sent, 'audio_feedback_volume')) === '[40]', JSON.stringify(writesOf(sent, 'audio_feedback_volume')));

  check('"Simulated Speakers (system)" is listed', await chooseOption(settings, 'outputDevice', 'Simulated Speakers (system)'), '');
  check('the output device is stored by name', Boolean(await waitFor(async () => storedSettings().audio_feedback_output_device === 'Simulated Speakers')), storedSettings().audio_feedback_output_device);

  const requestsBefore = (await simState()).dialogs.requests.length;
  await click(settings, '[data-sound-file="start"] [data-action="browse-sound"]');
  const request = await waitFor(async () => (await simState()).dialogs.requests[requestsBefore]);
  check('Browse opens a WAV dialog', request?.kind === 'open' && request.title === 'Select WAV sound' && request.filters.length === 1 && request.filters[0].name === 'WAV Audio' && JSON.stringify(request.filters[0].extensions) === '["wav"]', JSON.stringify(request));
  await sim('dialog', { choose: speech });
  check('the chosen WAV is stored', Boolean(await waitFor(async () => storedSettings().audio_feedback_start_sound === speech)), storedSettings().audio_feedback_start_sound);
  await click(settings, '[data-sound-file="start"] [data-action="play-sound"]');
  check('▶ plays the start sound at 40', Boolean(await waitFor(async () => JSON.stringify(sentEngine(sent, 'preview_sound')) === JSON.stringify([{ sound_type: 'start', volume: 40 }]))), JSON.stringify(sentEngine(sent, 'preview_sound')));
  await waitFor(() => exists(settings, '[data-sound-file="start"] [data-action="reset-sound"]'));
  await click(settings, '[data-sound-file="start"] [data-action="reset-sound"]');
  check('Reset stores ""', Boolean(await waitFor(async () => storedSettings().audio_feedback_start_sound === '')), storedSettings().audio_feedback_start_sound);

  await chooseOption(settings, 'sampleRate', '44100 Hz (High quality)');
  await chooseOption(settings, 'retentionDays', 'Keep forever');
  check('sample rate and retention are stored as numbers', Boolean(await waitFor(async () => storedSettings().sample_rate === 44100 && storedSettings().recording_retention_days === 9999)), JSON.stringify([storedSettings().sample_rate, storedSettings().recording_retention_days]));
}

async function main() {
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
  await context.addInitScript(() => {
    if (!location.search.includes('mode=')) sessionStorage.setItem('bv_splash_completed', 'true');
  });
  let session = null;
  try {
    session = await openSettings(context);
    if (which === 'line') {
      await line(session);
    } else {
      await appearance(session);
      await microphone(session);
      await recording(session);
    }
  } finally {
    await session?.windows.stop();
    await browser.close();
  }
}

try {
  await main();
} catch (e) {
  failures.push(`unexpected error: ${e.stack ?? e}`);
}
for (const f of failures) console.error(`FAIL: ${f}`);
console.log(`appearance-audio-bridge: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
