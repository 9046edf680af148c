#!/usr/bin/env node
// The first screen a new user sees, against a running back end on the
// simulation: the main window's page runs from the built interface in
// headless Chromium and walks the wizard's first run.
//   BRIMVALE_WIZARD_CASE=fresh (an empty data folder): the wizard in Russian,
//     "EN" switches it and writes the language, the system check of the
//     simulated machine, Base proposed (no model was picked, so the switch
//     to English chose again; no GPU), then Skip setup → "Exit without a
//     model" → the bar, with onboarding_completed written;
//   BRIMVALE_WIZARD_CASE=english (settings.json says "en"): Base proposed.
//   BRIMVALE_WIZARD_CASE=walk (the tiny model installed and chosen, a second
//     microphone "USB Microphone" plugged in): every step from Welcome to the
//     bar, with the microphone heard, the hotkey pressed and a first dictation
//     through the hotkey; nothing typed anywhere; "Guided tours" on Done gives
//     the bar and a settings window made with section=model&action=tour,
//     whose page shows the Recognition tour's first card.
//   BRIMVALE_WIZARD_CASE=download (no model installed, a loopback hub serves
//     the tiny one): "Tiny" chosen, downloaded while the later steps show its
//     progress, loaded once by Try it, then a first dictation.
//   BRIMVALE_WIZARD_CASE=capslock: on to the Hotkey step, where the CapsLock
//     preset is chosen and written to settings.json.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_DATA_DIR=<dir> \
//   [BRIMVALE_UI_OUT_DIR=<built interface>] BRIMVALE_FIXTURES=<dir> BRIMVALE_WIZARD_CASE=fresh|english|walk|download|capslock node e2e/wizard-first-run.e2e.mjs
//
// The last line is "wizard-first-run: N passed, N failed".

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';
import { serveBuiltInterface } from './built-interface.mjs';
import { createChecks } from './page-session.mjs';
import { windowPageUrl } from './window-pages.mjs';

const client = bridgeClient();
const { origin: bridge, token } = client;
const fixtures = process.env.BRIMVALE_FIXTURES ?? '';
const dataDir = process.env.BRIMVALE_DATA_DIR ?? '';
const wizardCase = process.env.BRIMVALE_WIZARD_CASE ?? 'fresh';
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

const checks = createChecks();
const { failures, check } = checks;
const consoleLines = [];

async function waitFor(what, predicate, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate().catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const settingsFile = () => JSON.parse(fs.readFileSync(path.join(dataDir, 'settings.json'), 'utf8'));


const textOf = (page, selector) => page.$eval(selector, (el) => el.innerText).catch(() => '');

async function freshStart(page) {
  await waitFor('the Russian welcome', async () => (await textOf(page, '[data-step=welcome] .onb-title')) === 'Добро пожаловать в Brimvale');
  // The stepper may render a frame after the title: its text is waited for.
  const stepper = 'Шаг 1 из 5 · Приветствие';
  const shownStepper = await waitFor('the Russian stepper', async () => ((await textOf(page, '[data-stepper]')) === stepper ? stepper : null), 5000)
    .catch(() => textOf(page, '[data-stepper]'));
  check('stepper in Russian', shownStepper === stepper, shownStepper);
  await page.click('[data-language=en]');
  await waitFor('the English welcome', async () => (await textOf(page, '[data-step=welcome] .onb-title')) === 'Welcome to Brimvale', 5000);
  check('EN switches the page', true);
  await waitFor('language "en" in settings.json', async () => settingsFile().language === 'en', 10_000).then(
    () => check('EN written to settings.json', true),
    () => check('EN written to settings.json', false, JSON.stringify(settingsFile().language)),
  );
  await waitFor('the system check', async () => (await page.$('[data-check=list]')) !== null, 30_000);
  const list = await textOf(page, '[data-check=list]');
  for (const wanted of ['No dedicated GPU — will run on the CPU', '16 GB RAM', '100 GB free', 'Microphone detected', 'Simulated Microphone', 'Simulated Linux 1.0']) {
    check(`the check shows "${wanted}"`, list.includes(wanted), list.replace(/\n/g, ' | '));
  }
  await page.click('[data-step=welcome] [data-nav=next]');
  await waitFor('the Model step', async () => (await page.$('[data-step=model] .recommended')) !== null, 10_000);
  const name = await textOf(page, '[data-step=model] .recommended .name');
  check('Base proposed after the switch to English', name === 'Base', name);

  await page.click('.onb-skip');
  await waitFor('the skip question', async () => (await page.$('[role=alertdialog]')) !== null, 5000);
  await page.click('[role=alertdialog] button:has-text("Exit without a model")');
  await waitFor('the bar', async () => (await page.$('[data-view=floating]')) !== null, 30_000);
  check('the bar after skipping', true);
  await waitFor('onboarding_completed in settings.json', async () => settingsFile().onboarding_completed === true, 10_000).then(
    () => check('onboarding_completed written', true),
    () => check('onboarding_completed written', false, JSON.stringify(settingsFile())),
  );
}

async function englishStart(page) {
  await waitFor('the English welcome', async () => (await textOf(page, '[data-step=welcome] .onb-title')) === 'Welcome to Brimvale');
  await waitFor('the system check', async () => (await page.$('[data-check=list], [data-check=summary]')) !== null, 30_000);
  await page.click('[data-step=welcome] [data-nav=next]');
  await waitFor('the Model step', async () => (await page.$('[data-step=model] .recommended')) !== null, 10_000);
  const name = await textOf(page, '[data-step=model] .recommended .name');
  check('Base proposed for an English start without a GPU', name === 'Base', name);
}

/** The program's events as they arrive on /events (the page's own stream is separate). */
function eventTap() {
  const seen = [];
  const controller = new AbortController();
  const ready = fetch(`${bridge}/events`, { headers: client.headers, signal: controller.signal }).then(async (res) => {
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    (async () => {
      for (;;) {
        const { value, done } = await reader.read().catch(() => ({ done: true }));
        if (done) return;
        buffer += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffer.indexOf('\n')) >= 0) {
          const line = buffer.slice(0, end).trim();
          buffer = buffer.slice(end + 1);
          if (line.startsWith('data: ')) seen.push(JSON.parse(line.slice(6)));
        }
      }
    })();
  });
  return {
    ready,
    names: () => seen.map((e) => e.event),
    named: (name) => seen.filter((e) => e.event === name).map((e) => e.payload),
    close: () => controller.abort(),
  };
}

/** The engine commands the page sent, in order, as {command, params}. */
function commandLog(page) {
  const sent = [];
  page.on('request', (req) => {
    if (!req.url().includes('/invoke') || req.method() !== 'POST') return;
    try {
      const body = JSON.parse(req.postData() ?? '{}');
      if (body.cmd === 'engine_command') sent.push({ command: body.args?.command, params: body.args?.params ?? {} });
      else sent.push({ command: body.cmd, params: body.args ?? {} });
    } catch {
      /* not JSON: not a command */
    }
  });
  return sent;
}

const stepOf = (page) => page.$eval('[data-step]', (el) => el.getAttribute('data-step')).catch(() => null);

async function clickNext(page, from) {
  await page.click(`[data-step=${from}] [data-nav=next]`);
  await waitFor(`leaving the ${from} step`, async () => (await stepOf(page)) !== from, 15_000);
}

/** Holds `keys` down through the simulated keyboard (or lets them go). */
async function keys(names, down) {
  for (const key of down ? names : [...names].reverse()) {
    const answer = await client.sim('key', { key, down });
    if (answer.error) throw new Error(`/sim/key ${key}: ${answer.error}`);
  }
}

/** The settings window the "Guided tours" card made, as its page: the Recognition tour's first card. */
async function guidedTour(context) {
  const settings = await waitFor(
    'the settings window',
    async () => (await client.simState()).shell_windows?.find((w) => w.label === 'settings' && String(w.url).includes('action=tour')),
    30_000,
  ).catch(() => null);
  check('"Guided tours" creates the settings window with section=model&action=tour', String(settings?.url ?? '').includes('section=model&action=tour'), JSON.stringify(settings?.url));
  if (!settings) return;
  // The program's bridge serves the built interface only with the token.
  const tourContext = await context.browser().newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
  const tourPage = await tourContext.newPage();
  tourPage.on('pageerror', (e) => failures.push(`settings page error: ${e.message}`));
  await tourPage.goto(windowPageUrl(bridge, settings.url, token, 'settings'), { waitUntil: 'domcontentloaded' });
  const card = await waitFor(
    'the tour card',
    async () => {
      const text = await tourPage.evaluate(() => {
        const el = document.querySelector('.tour-card');
        return el ? `${el.querySelector('[data-tour-count]')?.textContent.trim()} ${el.querySelector('[data-tour-title]')?.textContent.trim()}` : null;
      });
      return text;
    },
    30_000,
  ).catch(() => null);
  check('the settings page shows the card "1 / 3" "Current model"', card === '1 / 3 Current model', JSON.stringify(card));
  await tourContext.close();
}

async function walk(page, sent, events) {
  const speech = path.join(fixtures, 'speech-en.wav');
  await waitFor('the English welcome', async () => (await textOf(page, '[data-step=welcome] .onb-title')) === 'Welcome to Brimvale', 180_000);
  check('stepper: six steps', (await textOf(page, '[data-stepper]')) === 'Step 1 of 6 · Welcome', await textOf(page, '[data-stepper]'));
  await waitFor('the system check', async () => (await page.$('[data-check=list], [data-check=summary]')) !== null, 30_000);
  await clickNext(page, 'welcome');

  // Model: the installed tiny model is the one chosen.
  await waitFor('the Model step', async () => (await page.$('[data-step=model] .recommended')) !== null, 10_000);
  const model = await textOf(page, '[data-step=model] .recommended');
  check('Model: Tiny, installed', model.includes('Tiny') && model.includes('Installed'), model.replace(/\n/g, ' | '));
  await clickNext(page, 'model');

  // Microphone: both devices, the choice written and heard.
  check('the Microphone step', (await stepOf(page)) === 'microphone', await stepOf(page));
  await waitFor('the microphone list', async () => (await page.$('[data-step=microphone] .bv-dropdown-trigger')) !== null, 20_000);
  await page.click('[data-step=microphone] .bv-dropdown-trigger');
  await waitFor('the options', async () => (await page.$$('[role=option]')).length > 0, 5000);
  const labels = await page.$$eval('[role=option]', (els) => els.map((o) => o.innerText.trim()));
  check('both microphones listed', labels.some((l) => l.startsWith('Simulated Microphone')) && labels.some((l) => l.startsWith('USB Microphone')) && labels.length === 2, labels.join(' | '));
  await page.evaluate(() => [...document.querySelectorAll('[role=option]')].find((o) => o.innerText.trim().startsWith('USB Microphone'))?.click());
  await waitFor('input_device in settings.json', async () => settingsFile().input_device === 'USB Microphone', 10_000).then(
    () => check('the chosen microphone written to settings.json', true),
    () => check('the chosen microphone written to settings.json', false, JSON.stringify(settingsFile().input_device)),
  );
  await waitFor('the preview on the USB microphone', async () => sent.some((c) => c.command === 'test_microphone_streaming' && c.params.device_name === 'USB Microphone'), 10_000);
  // The preview's start answers at once; give the stream its first blocks.
  await new Promise((r) => setTimeout(r, 300));
  const played = await client.sim('mic', { wav: speech, device: 'USB Microphone' });
  check('/sim/mic into the USB microphone', !played.error, JSON.stringify(played));
  await waitFor('"Microphone is working"', async () => (await textOf(page, '[data-mic-status]')) === 'Microphone is working', 15_000).then(
    () => check('the played speech shows the microphone working', true),
    async () => check('the played speech shows the microphone working', false, await textOf(page, '[data-step=microphone]')),
  );
  await client.sim('mic_silence', { device: 'USB Microphone' });
  await clickNext(page, 'microphone');

  // Hotkey: Ctrl + Alt selected; holding it is noticed and records nothing.
  check('the Hotkey step', (await stepOf(page)) === 'hotkey', await stepOf(page));
  await waitFor('Ctrl + Alt selected', async () => (await page.$eval('[data-preset=ctrl_alt]', (el) => el.getAttribute('aria-pressed')).catch(() => null)) === 'true', 10_000);
  await waitFor('Ctrl+Alt registered', async () => sent.some((c) => c.command === 'update_recording_hotkey' && c.params.hotkey === 'Ctrl+Alt'), 10_000);
  await keys(['ctrl', 'alt'], true);
  await waitFor('"Keypress detected"', async () => (await textOf(page, '[data-hotkey=message]')) === '✓ Keypress detected — your hotkey works', 10_000).then(
    () => check('holding Ctrl+Alt shows the keypress', true),
    async () => check('holding Ctrl+Alt shows the keypress', false, await textOf(page, '[data-step=hotkey]')),
  );
  await keys(['ctrl', 'alt'], false);
  await new Promise((r) => setTimeout(r, 500));
  check('the held hotkey started no recording', !events.names().includes('bv:recording_started'), events.names().join(','));
  await clickNext(page, 'hotkey');

  // Try it: the model is made ready, then one dictation through the hotkey.
  check('the Try it step', (await stepOf(page)) === 'tryit', await stepOf(page));
  const tryState = () => page.$eval('[data-tryit-state]', (el) => el.getAttribute('data-tryit-state')).catch(() => null);
  await waitFor('Try it idle', async () => (await tryState()) === 'idle', 120_000);
  check('the hint names the hotkey', (await textOf(page, '[data-tryit=hint]')) === 'Hold Ctrl+Alt and say something', await textOf(page, '[data-tryit=hint]'));
  const result = await dictate(page, events, 'USB Microphone');
  check('the dictation gives "Hello world."', result === 'Hello world.', `${result} / ${await textOf(page, '[data-step=tryit]')}`);
  check('"It works!"', (await textOf(page, '[data-tryit=success]')) === 'It works! Your voice has been transcribed.', await textOf(page, '[data-tryit=success]'));
  const start = sent.find((c) => c.command === 'start_recording');
  check('start_recording without a target window', start !== undefined && start.params.target_hwnd === null, JSON.stringify(start));
  const state = await client.simState();
  const typed = state.windows.map((w) => w.typed).join('');
  check('nothing typed into the editor and no keys injected', typed === '' && state.injected.length === 0, JSON.stringify({ typed, injected: state.injected }));
  await clickNext(page, 'tryit');

  // Done, then the bar.
  await waitFor('Done', async () => (await textOf(page, '[data-step=done] .onb-title')) === 'All set!', 10_000);
  check('Done: "All set!"', true);
  check('the finish button', (await textOf(page, '[data-step=done] [data-nav=next]')) === 'Start using it', await textOf(page, '[data-step=done] [data-nav=next]'));
  // "Guided tours" finishes the wizard too, then opens the Recognition page's tour.
  await page.click('[data-step=done] [data-card=tours]');
  await waitFor('the bar', async () => (await page.$('[data-view=floating]')) !== null, 30_000);
  check('the bar after Done', true);
  await guidedTour(page.context());
  await waitFor('onboarding_completed in settings.json', async () => settingsFile().onboarding_completed === true, 10_000).catch(() => undefined);
  const settings = settingsFile();
  const wanted = { onboarding_completed: true, model_size: 'tiny', hotkey_combination: ['ctrl', 'alt'], hotkeys_enabled: true, input_device: 'USB Microphone' };
  for (const [key, value] of Object.entries(wanted)) {
    check(`settings.json ${key}`, JSON.stringify(settings[key]) === JSON.stringify(value), JSON.stringify(settings[key]));
  }
  // The previews: one start per device shown, and their stops end them quietly.
  const previews = sent.filter((c) => c.command === 'test_microphone_streaming').map((c) => c.params.device_name);
  console.log(`previews: ${JSON.stringify(previews)}`);
  check('no completion or error from a stopped preview', events.named('bv:mic_test_complete').length === 0 && events.named('bv:mic_test_error').length === 0, events.names().filter((n) => n.startsWith('bv:mic_test_c') || n.startsWith('bv:mic_test_e')).join(','));
}

const TOO_LONG = 'Processing took too long. Try again or skip.';

/**
 * Holds Ctrl+Alt while the simulated microphone plays the speech fixture;
 * answers the step's text box. On a loaded machine the recogniser can take
 * longer than the step's 30 s limit: then, once that late transcription has
 * ended, the step takes the hotkey again (up to three times).
 */
async function dictate(page, events, device) {
  const tryState = () => page.$eval('[data-tryit-state]', (el) => el.getAttribute('data-tryit-state')).catch(() => null);
  const ended = () => events.named('bv:transcription_completed').length + events.named('bv:transcription_error').length;
  for (let attempt = 1; ; attempt++) {
    const before = ended();
    const text = await dictateOnce(page, events, device, tryState);
    const error = await textOf(page, '[data-tryit=error]');
    if (text !== null || error.trim() !== TOO_LONG || attempt === 3) return text;
    console.log(`attempt ${attempt}: ${error.trim()}`);
    await waitFor('the late transcription', async () => ended() > before, 180_000);
  }
}

async function dictateOnce(page, events, device, tryState) {
  const started = events.named('bv:recording_started').length;
  await keys(['ctrl', 'alt'], true);
  await waitFor('recording', async () => (await tryState()) === 'recording', 10_000);
  await waitFor('bv:recording_started', async () => events.named('bv:recording_started').length > started, 10_000);
  await client.sim('mic', device ? { wav: path.join(fixtures, 'speech-en.wav'), device } : { wav: path.join(fixtures, 'speech-en.wav') });
  await new Promise((r) => setTimeout(r, 3500));
  await keys(['ctrl', 'alt'], false);
  await waitFor('the result', async () => ['success', 'error'].includes(await tryState()), 120_000);
  return page.$eval('[data-tryit=text]', (el) => el.value).catch(() => null);
}

async function download(page, sent, events) {
  await waitFor('the English welcome', async () => (await textOf(page, '[data-step=welcome] .onb-title')) === 'Welcome to Brimvale', 180_000);
  await waitFor('the system check', async () => (await page.$('[data-check=list], [data-check=summary]')) !== null, 30_000);
  await clickNext(page, 'welcome');
  await waitFor('the Model step', async () => (await page.$('[data-step=model] .recommended')) !== null, 10_000);
  await page.click('[data-step=model] [data-action=change-model]');
  await waitFor('the model list', async () => (await page.$('[data-step=model] [data-model-id=tiny]')) !== null, 5000);
  await page.click('[data-step=model] [data-model-id=tiny]');
  await waitFor('Tiny chosen', async () => (await page.$eval('[data-step=model] .recommended', (el) => el.getAttribute('data-model')).catch(() => null)) === 'tiny', 5000);
  await clickNext(page, 'model');
  const scan = sent.findIndex((c) => c.command === 'scan_external_models' && c.params.model_id === 'tiny');
  await waitFor('download_model', async () => sent.some((c) => c.command === 'download_model'), 10_000).catch(() => undefined);
  const fetch = sent.findIndex((c) => c.command === 'download_model');
  check('Next scans for Tiny, then downloads it', scan >= 0 && fetch > scan && JSON.stringify(sent[fetch].params) === '{"model_id":"tiny","service":"whisper-cpp"}', JSON.stringify(sent.filter((c) => ['scan_external_models', 'download_model'].includes(c.command))));

  for (let i = 0; i < 3 && (await stepOf(page)) !== 'hotkey'; i++) await clickNext(page, await stepOf(page));
  check('the Hotkey step', (await stepOf(page)) === 'hotkey', await stepOf(page));
  await waitFor('the download banner', async () => /^Model downloading: \d+%$/.test((await textOf(page, '[data-banner=progress]')).trim()), 20_000).then(
    () => check('the Hotkey step shows the download', true),
    async () => check('the Hotkey step shows the download', false, await textOf(page, '[data-banner]')),
  );
  await clickNext(page, 'hotkey');

  const tryState = () => page.$eval('[data-tryit-state]', (el) => el.getAttribute('data-tryit-state')).catch(() => null);
  check('Try it prepares the model', (await tryState()) === 'loading_model' && (await textOf(page, '[data-step=tryit]')).includes('Preparing Model'), `${await tryState()}`);
  await waitFor('Try it idle', async () => (await tryState()) === 'idle', 240_000).catch(async () => check('Try it gets ready', false, await textOf(page, '[data-step=tryit]')));
  const loads = sent.filter((c) => c.command === 'load_model').map((c) => JSON.stringify(c.params));
  check('one load_model for Tiny, from the wizard', loads.length === 1 && loads[0] === '{"model_id":"tiny"}', loads.join(' ; '));
  const result = await dictate(page, events, null);
  check('the downloaded model dictates "Hello world."', result === 'Hello world.', `${result} / ${await textOf(page, '[data-step=tryit]')}`);
}

async function capsLock(page, sent) {
  await waitFor('the English welcome', async () => (await textOf(page, '[data-step=welcome] .onb-title')) === 'Welcome to Brimvale', 180_000);
  await waitFor('the system check', async () => (await page.$('[data-check=list], [data-check=summary]')) !== null, 30_000);
  for (let i = 0; i < 4 && (await stepOf(page)) !== 'hotkey'; i++) await clickNext(page, await stepOf(page));
  check('the Hotkey step', (await stepOf(page)) === 'hotkey', await stepOf(page));
  await waitFor('Ctrl+Alt registered first', async () => sent.some((c) => c.command === 'update_recording_hotkey'), 10_000);
  await page.click('[data-preset=caps_lock]');
  await waitFor('CapsLock in settings.json', async () => JSON.stringify(settingsFile().hotkey_combination) === '["capslock"]', 10_000).then(
    () => check('CapsLock stored as "capslock"', true),
    () => check('CapsLock stored as "capslock"', false, JSON.stringify(settingsFile().hotkey_combination)),
  );
  const registered = sent.filter((c) => c.command === 'update_recording_hotkey').map((c) => c.params.hotkey);
  check('CapsLock registered', registered.at(-1) === 'CapsLock', registered.join(','));
  await waitFor('"Hotkey saved"', async () => (await textOf(page, '[data-hotkey=message]')) === 'Hotkey saved', 10_000).then(
    () => check('"Hotkey saved" shown', true),
    async () => check('"Hotkey saved" shown', false, await textOf(page, '[data-step=hotkey]')),
  );
}

async function main() {
  const { server, origin } = await serveBuiltInterface(bridge);
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  try {
    const context = await browser.newContext({ viewport: { width: 600, height: 720 } });
    const page = await context.newPage();
    page.on('pageerror', (e) => failures.push(`page error: ${e.message}`));
    page.on('console', (m) => ['error', 'warning'].includes(m.type()) && consoleLines.push(`[${m.type()}] ${m.text()}`));
    const sent = commandLog(page);
    const events = eventTap();
    await events.ready;
    try {
      await page.goto(`${origin}/#token=${token}&label=main`, { waitUntil: 'domcontentloaded', timeout: 180_000 });
      if (wizardCase === 'english') await englishStart(page);
      else if (wizardCase === 'walk') await walk(page, sent, events);
      else if (wizardCase === 'capslock') await capsLock(page, sent);
      else if (wizardCase === 'download') await download(page, sent, events);
      else await freshStart(page);
    } finally {
      events.close();
    }
  } finally {
    await browser.close().catch(() => {});
    server.close();
  }
}

try {
  await main();
} catch (e) {
  failures.push(`unexpected error: ${e.stack ?? e}`);
}
for (const f of failures) console.error(`FAIL: ${f}`);
if (failures.length > 0) console.error(consoleLines.slice(-40).join('\n'));
console.log(`wizard-first-run: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
