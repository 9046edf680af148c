#!/usr/bin/env node
// File transcription against a running back end on the simulated shell, with
// the tiny Whisper model installed: the main window's page (the bar) runs from
// the built interface in headless Chromium, every window the shell makes
// gets its own page, and the files are chosen in the simulated file dialog.
//   - one WAV chosen through the bar's menu (a right-click on the pill, then
//     "Transcribe from files" in the menu window's page): the dialog request,
//     the transcript file, the result window (size, text, counters, buttons),
//     Copy, Insert without and with a target;
//   - a batch of three whose second does not exist: "Processing 2 / 3" at
//     66.7 % and the bar's chip "2/3" while the second runs, the blocks, the
//     retry button and the end of the batch;
//   - a video with two audio tracks: the track question and its answer;
//   - a silent file: the bar's error;
//   - Ctrl+Enter on blank text and the auto-close;
//   - screenshots of the result window and the track question in each theme.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_MEDIA_DIR=<dir> \
//   [BRIMVALE_SHOTS_DIR=<dir>] node e2e/file-transcription.e2e.mjs
//
// The media folder holds a.wav, b.wav, silent.wav and movie.mp4 (two audio
// tracks). The last line is "file-transcription: N passed, N failed".

import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';
import { serveBuiltInterface } from './built-interface.mjs';
import { countBridgeEvents, createChecks, eventsSeen, settledShot } from './page-session.mjs';
import { followShellWindows } from './window-pages.mjs';

const media = process.env.BRIMVALE_MEDIA_DIR ?? '';
const shots = process.env.BRIMVALE_SHOTS_DIR ?? '';
const { origin: bridge, token, headers, invoke, sim, simState, shellWindow, emit: emitEvent } = bridgeClient();
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const MODEL_TEXT = 'Hello world.';

const checks = createChecks();
const { failures, check } = checks;

const engine = (command, params = {}) => invoke('engine_command', { command, params });
const setSetting = (key, value) => engine('set_setting', { key, value });
// Generous: a loaded machine transcribes slowly; the deadline only bounds a hang.
async function waitFor(what, predicate, timeoutMs = 120_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate().catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
/** The main page's warnings and errors, shown when a check fails. */
const consoleLines = [];
/** The pages of the shell's windows. */
let follower = null;

/** The bridge's events seen by the test (every window's). */
function eventStream() {
  const seen = [];
  const controller = new AbortController();
  void (async () => {
    const res = await fetch(`${bridge}/events`, { headers, signal: controller.signal });
    const decoder = new TextDecoder();
    let buffer = '';
    for await (const chunk of res.body) {
      buffer += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buffer.indexOf('\n\n')) !== -1) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        for (const line of block.split('\n')) if (line.startsWith('data: ')) seen.push(JSON.parse(line.slice(6)));
      }
    }
  })().catch(() => {});
  return { named: (name) => seen.filter((e) => e.event === name).map((e) => e.payload), close: () => controller.abort() };
}


async function main() {
  const { server, origin } = await serveBuiltInterface(bridge);
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const events = eventStream();
  const context = await browser.newContext({ viewport: { width: 600, height: 500 } });
  // Each page counts the bridge events it has read, so a step can wait for one.
  await context.addInitScript(countBridgeEvents);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  // The main window starts straight in the bar.
  await context.addInitScript(() => {
    if (!location.search.includes('mode=')) sessionStorage.setItem('bv_splash_completed', 'true');
  });
  const windows = await followShellWindows(context, { origin, token, log: (m) => process.env.E2E_VERBOSE && console.error(m) });
  follower = windows;
  try {
    await setSetting('language', 'en');
    await setSetting('result_window_auto_close_sec', 0);
    const main = await context.newPage();
    main.on('pageerror', (e) => failures.push(`main page error: ${e.message}`));
    windows.adopt('main', main);
    main.on('console', (m) => ['error', 'warning'].includes(m.type()) && consoleLines.push(`[main ${m.type()}] ${m.text()}`));
    await main.goto(`${origin}/#token=${token}&label=main`);
    await main.waitForSelector('.floating-bar', { timeout: 60_000 });
    windows.start();

    // Requests of the main page's transcriptions, and a gate that holds one path back.
    const transcribed = [];
    const held = new Map();
    const emptied = new Set([path.join(media, 'silent.wav')]);
    await main.route('**/invoke', async (route) => {
      const body = route.request().postDataJSON();
      if (body?.args?.command === 'transcribe_file') {
        transcribed.push(body.args.params);
        const gate = held.get(body.args.params.path);
        if (gate) await gate.promise;
        if (emptied.has(body.args.params.path)) {
          // The back end's own answer, its text emptied (the model hears words in silence too).
          // Without a limit of its own, like the page's request: a loaded
          // machine may take longer than route.fetch's default 30 s to transcribe.
          const response = await route.fetch({ timeout: 0 });
          const json = await response.json();
          if (json?.value) json.value.text = '';
          return route.fulfill({ response, json });
        }
      }
      await route.continue();
    });
    const hold = (file) => {
      let open;
      const promise = new Promise((resolve) => (open = resolve));
      held.set(file, { promise, open });
      return () => open();
    };
    const clearWindows = async () => {
      // A page left from an earlier window must not be taken for the new one's.
      for (const label of ['result', 'transcribe', 'contextmenu']) {
        if ((await shellWindow(label)) !== null) await invoke('plugin:window|close', { label }).catch(() => {});
        await waitFor(`no ${label} window`, async () => (await shellWindow(label)) === null, 10_000);
        await windows.waitFor(label, false, 10_000);
      }
    };
    // The user's way in: a right-click on the pill, then "Transcribe from files" in the menu window's page.
    const chooseFromMenu = async (paths) => {
      await clearWindows();
      await sim('dialog', { choose: paths });
      const requestsBefore = (await simState()).dialogs.requests.length;
      await main.click('.floating-bar', { button: 'right' });
      await waitFor('the menu window shown', async () => (await shellWindow('contextmenu'))?.visible === true, 15_000);
      await windows.waitFor('contextmenu', true, 10_000);
      const menuPage = windows.pages.get('contextmenu');
      menuPage.on('console', (m) => ['error', 'warning'].includes(m.type()) && consoleLines.push(`[contextmenu ${m.type()}] ${m.text()}`));
      const item = menuPage.locator('.context-menu-card > .menu-item', { hasText: 'Transcribe from files' });
      await item.click({ timeout: 30_000 });
      const menuClosed = await waitFor('the menu window gone', async () => (await shellWindow('contextmenu')) === null, 10_000).then(() => true, () => false);
      check('the menu closes after "Transcribe from files"', menuClosed);
      const asked = await waitFor('the file dialog request', async () => (await simState()).dialogs.requests.length > requestsBefore, 15_000)
        .then(() => true, () => false);
      check('"Transcribe from files" opens the file dialog', asked);
    };
    const resultPage = async () => {
      await waitFor('the result page', async () => windows.pages.has('result'));
      const page = windows.pages.get('result');
      if (!page.__logged) {
        page.__logged = true;
        page.on('console', (m) => ['error', 'warning'].includes(m.type()) && consoleLines.push(`[result ${m.type()}] ${m.text()}`));
        page.on('requestfailed', (r) => consoleLines.push(`[result failed] ${r.url()} ${r.failure()?.errorText}`));
      }
      await page.waitForSelector('[data-component="result-window"]', { timeout: 30_000 });
      return page;
    };
    const resultGone = () => waitFor('the result window gone', async () => (await shellWindow('result')) === null, 15_000);
    const textOf = (page, selector) => page.$eval(selector, (el) => el.innerText.trim()).catch(() => null);

    // Every case comes in through the bar's menu, the way a user does.
    const choose = chooseFromMenu;
    await singleFile(chooseFromMenu, resultPage, textOf);
    await noTarget(choose, resultPage);
    await batch(choose, resultPage, textOf, main, hold, events);
    await resultGone().catch(() => {});
    await videoTracks(choose, resultPage, transcribed);
    await silentFile(choose, main);
    await blankAndAutoClose(choose, resultPage);
  } finally {
    await windows.stop();
    events.close();
    await browser.close();
    server.close();
  }
}

async function screenshot(page, name, reload) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  // The page at its window's size.
  const label = [...follower.pages].find(([, p]) => p === page)?.[0];
  const win = label ? await shellWindow(label) : null;
  if (win) await page.setViewportSize({ width: win.width, height: win.height });
  for (const theme of ['dark', 'light', 'cream']) {
    await setSetting('theme', theme);
    await page.reload();
    await reload(page);
    await page.waitForTimeout(400);
    await settledShot(page, { path: path.join(shots, `${name}-${theme}.png`) });
  }
  await setSetting('theme', 'dark');
}

const waitText = (page) => page.waitForFunction(() => (document.querySelector('textarea')?.value ?? '') !== '', null, { timeout: 60_000 });

async function singleFile(choose, resultPage, textOf) {
  // The window in front when the transcription starts is the insertion target.
  const notes = (await sim('window', { title: 'Notes', class: 'notes', focus: true }))?.value?.id;
  const remembered = await waitFor('Notes as the target', async () => (await invoke('capture_foreground_window')) === notes, 10_000)
    .then(() => true, () => false);
  check('the simulated Notes window is the remembered target', remembered, String(notes));

  const a = path.join(media, 'a.wav');
  await choose([a]);
  const page = await resultPage();
  const request = (await simState()).dialogs.requests.at(-1);
  check('the dialog asks for several audio or video files',
    request?.title === 'Select audio or video file' && request.multiple === true &&
      JSON.stringify(request.filters.map((f) => f.name)) === '["Audio","Video"]' && request.filters[0].extensions.includes('wav') &&
      request.filters[1].extensions.includes('mp4'),
    JSON.stringify(request));
  await waitText(page);
  const win = await shellWindow('result');
  check('result window 600 x 500, at least 400 x 300, ?mode=result',
    win && win.width === 600 && win.height === 500 && win.min_width === 400 && win.min_height === 300 && win.url.endsWith('?mode=result') &&
      win.title === 'Transcription Result',
    JSON.stringify(win));
  const text = await page.$eval('textarea', (el) => el.value);
  check('the result shows the text', text === MODEL_TEXT, JSON.stringify(text));
  const words = await textOf(page, '[data-counter="words"]');
  const chars = await textOf(page, '[data-counter="characters"]');
  check('the counters match the text', words === `Words: ${text.trim().split(/\s+/).length}` && chars === `Characters: ${text.length}`, `${words} / ${chars}`);
  const buttons = await page.$$eval('.result-footer button', (els) => els.map((e) => e.innerText.trim()));
  check('Open folder, Copy, Insert and Close', JSON.stringify(buttons) === '["Open folder","Copy","Insert","Close"]', JSON.stringify(buttons));
  const transcript = path.join(media, 'a.txt');
  check('a transcript file is written beside the WAV', fs.existsSync(transcript) && fs.readFileSync(transcript, 'utf8') === text, transcript);
  const pageTitle = await textOf(page, '.title-bar-title');
  check('title bar "Transcription Result"', pageTitle === 'Transcription Result', pageTitle);

  await page.click('[data-action="copy"]');
  // The label changes once the clipboard write has been answered.
  const copied = await waitFor('"Text copied"', async () => ((await textOf(page, '[data-action="copy"]')) === 'Text copied' ? 'Text copied' : null), 10_000)
    .catch(() => textOf(page, '[data-action="copy"]'));
  const clipboard = await page.evaluate(() => navigator.clipboard.readText());
  check('Copy puts the text on the clipboard and says so', clipboard === MODEL_TEXT && copied === 'Text copied', `${clipboard} / ${copied}`);

  await page.click('[data-action="insert"]');
  const typed = await waitFor('the text typed into Notes', async () => {
    const w = (await simState()).windows.find((x) => x.id === notes);
    return w && w.typed.includes(MODEL_TEXT) ? w.typed : null;
  }, 15_000).catch(() => null);
  check('Insert with the remembered target types the text into that window', typed !== null, JSON.stringify(typed));
  const closed = await waitFor('the result window closed', async () => (await shellWindow('result')) === null, 10_000).then(() => true, () => false);
  check('a successful insert closes the result window', closed);
}

/** A result without a target: Insert copies the text and says so; then the screenshots. */
async function noTarget(choose, resultPage) {
  await choose([path.join(media, 'a.wav')]);
  const page = await resultPage();
  await waitText(page);
  // The page shows the same text, so nothing on it tells the event apart: its count of read events does.
  const seenBefore = await eventsSeen(page);
  await emitEvent('bv:result_text', { text: MODEL_TEXT, targetHwnd: null, folder: media });
  await waitFor('the result window read the event', async () => (await eventsSeen(page)) > seenBefore, 15_000).catch(() => null);
  await page.evaluate(() => navigator.clipboard.writeText(''));
  await page.click('[data-action="insert"]');
  await page.waitForFunction(() => document.body.innerText.includes('Could not insert text'), null, { timeout: 5000 }).catch(() => null);
  const body = await page.evaluate(() => document.body.innerText);
  const fallback = await page.evaluate(() => navigator.clipboard.readText());
  check('Insert without a target copies and shows the toast',
    body.includes('Could not insert text — copied to clipboard') && fallback === MODEL_TEXT && (await shellWindow('result')) !== null, fallback);
  await screenshot(page, 'result-text', async (p) => {
    await p.waitForSelector('[data-component="result-window"]');
    await p.waitForTimeout(300);
    await emitEvent('bv:result_text', {
      text: `${MODEL_TEXT} The text of the file can be edited here before it is inserted or copied.`,
      folder: media,
      targetHwnd: null,
      failedPaths: ['/tmp/x.wav'],
    });
  });
  await invoke('plugin:window|close', { label: 'result' }).catch(() => {});
  await waitFor('the result window gone', async () => (await shellWindow('result')) === null, 10_000).catch(() => {});
}

async function batch(choose, resultPage, textOf, main, hold, events) {
  const files = ['a.wav', 'missing.wav', 'b.wav'].map((f) => path.join(media, f));
  const release = hold(files[1]);
  await choose(files);
  const page = await resultPage();
  // The second file is held at the bridge until the progress is checked.
  const panel = await page.waitForFunction(() => document.querySelector('.batch-label')?.innerText.trim() === 'Processing 2 / 3', null, { timeout: 60_000 })
    .then(() => true, () => false);
  const width = await page.$eval('[data-component="batch-progress"] [style*="width"]', (el) => el.style.width).catch(() => null);
  check('while the second file runs: "Processing 2 / 3" at 66.7 %', panel && width !== null && Math.abs(parseFloat(width) - 66.67) < 0.1,
    `${await textOf(page, '.batch-label')} ${width}`);
  const chip = await textOf(main, '.batch-chip');
  check('the bar\'s chip reads 2/3', chip === '2/3', chip);
  if (shots) {
    fs.mkdirSync(shots, { recursive: true });
    await settledShot(page, { path: path.join(shots, 'result-batch-dark.png') });
  }
  release();
  await page.waitForFunction(() => (document.querySelector('textarea')?.value ?? '') !== '', null, { timeout: 60_000 });
  const text = await page.$eval('textarea', (el) => el.value);
  check('the text holds the a.wav and b.wav blocks', text === `--- a.wav ---\n${MODEL_TEXT}\n\n--- b.wav ---\n${MODEL_TEXT}`, JSON.stringify(text));
  const retry = await textOf(page, '[data-action="retry-failed"]');
  check('Retry failed (1)', retry === 'Retry failed (1)', retry);
  await waitFor('bv:batch_progress done', async () => events.named('bv:batch_progress').some((p) => p?.done === true)).catch(() => {});
  check('bv:batch_progress {done: true} is emitted', events.named('bv:batch_progress').some((p) => p?.done === true), JSON.stringify(events.named('bv:batch_progress')));
  const chipAfter = await main.$('.batch-chip');
  check('the chip goes with the batch', chipAfter === null);
  // The batch panel in the other themes: the page is shown a batch's progress again.
  await screenshot(page, 'result-batch', async (p) => {
    await p.waitForSelector('[data-component="result-window"]');
    await p.waitForTimeout(300);
    await emitEvent('bv:result_progress', { current: 2, total: 5 });
  });
  await page.close();
  await invoke('plugin:window|close', { label: 'result' }).catch(() => {});
}

async function pageOf(label, selector) {
  await waitFor(`the ${label} page`, async () => follower.pages.has(label));
  const page = follower.pages.get(label);
  await page.waitForSelector(selector, { timeout: 30_000 });
  return page;
}

async function videoTracks(choose, resultPage, transcribed) {
  const movie = path.join(media, 'movie.mp4');
  await choose([movie]);
  const win = await waitFor('the transcribe window', () => shellWindow('transcribe'));
  check('transcribe window 640 x 600 at ?mode=transcribe', win.width === 640 && win.height === 600 && win.url.endsWith('?mode=transcribe'),
    JSON.stringify(win));
  const page = await pageOf('transcribe', '[data-track="1"]');
  const shown = await page.$eval('[data-component="audio-track-dialog"]', (el) => el.innerText);
  for (const part of ['Select Audio Track', 'File: movie.mp4', 'Track #1', 'ENG', '5.1', '128 kbps', 'Track #2', 'Unknown', 'Stereo']) {
    check(`the track question shows "${part}"`, shown.includes(part), JSON.stringify(shown));
  }
  await screenshot(page, 'track-dialog', async (p) => {
    await p.waitForSelector('[data-track="1"]', { timeout: 30_000 });
  });
  await page.click('[data-track="1"]');
  await page.click('[data-action="select"]');
  const sent = await waitFor('transcribe_file for the movie', async () => transcribed.find((p) => p.path === movie) ?? null);
  check('the choice sends audio_track_index 1', sent.audio_track_index === 1, JSON.stringify(sent));
  const gone = await waitFor('the transcribe window closed', async () => (await shellWindow('transcribe')) === null, 10_000).catch(() => false);
  check('the transcribe window closes', gone);
  const result = await resultPage();
  await result.waitForFunction(() => (document.querySelector('textarea')?.value ?? '') !== '', null, { timeout: 90_000 }).catch(() => {});
  check('the result opens with the movie\'s text', (await result.$eval('textarea', (el) => el.value).catch(() => '')) === MODEL_TEXT);
  await invoke('plugin:window|close', { label: 'result' }).catch(() => {});
}

async function silentFile(choose, main) {
  await choose([path.join(media, 'silent.wav')]);
  const overlay = await main.waitForSelector('.error-overlay', { timeout: 60_000 }).then(() => true, () => false);
  const state = await main.$eval('.floating-bar', (el) => el.className).catch(() => '');
  check('an empty text makes the bar show its error', overlay && state.includes('error-active'), state);
  check('no result window for an empty text', (await shellWindow('result')) === null);
  await main.click('.error-dismiss').catch(() => {});
}

async function blankAndAutoClose(choose, resultPage) {
  const a = path.join(media, 'a.wav');
  // Ctrl+Enter on blank text sends nothing.
  await choose([a]);
  let page = await resultPage();
  await waitText(page);
  const inserts = [];
  await page.route('**/invoke', async (route) => {
    if (route.request().postDataJSON()?.cmd === 'insert_text') inserts.push(1);
    await route.continue();
  });
  await page.fill('textarea', '   ');
  await page.keyboard.press('Control+Enter');
  await page.waitForTimeout(500);
  check('Ctrl+Enter on blank text sends nothing', inserts.length === 0 && (await shellWindow('result')) !== null, String(inserts.length));
  await invoke('plugin:window|close', { label: 'result' }).catch(() => {});
  await waitFor('the result window gone', async () => (await shellWindow('result')) === null, 10_000);

  // Auto-close after 2 s: an untouched window goes, one typed into stays.
  await setSetting('result_window_auto_close_sec', 2);
  await choose([a]);
  page = await resultPage();
  await waitText(page);
  // Headless pages all count as focused: the window loses the focus as a real
  // one would, and says so when asked, since the countdown may start (its
  // setting read) only after the blur. A headless page also has the harness's
  // pointer somewhere over it, where a real window's would be elsewhere on the
  // desktop: it leaves.
  const blur = (p) => p.evaluate(() => {
    document.hasFocus = () => false;
    window.dispatchEvent(new Event('blur'));
    document.documentElement.dispatchEvent(new PointerEvent('pointerleave'));
  });
  const state = (p) => p.evaluate(() => JSON.stringify({ hover: document.documentElement.matches(':hover'), text: document.querySelector('textarea')?.value.length })).catch((e) => String(e));
  await blur(page);
  const shownAt = Date.now();
  const closed = await waitFor('the untouched result window closed', async () => (await shellWindow('result')) === null, 10_000).then(() => true, () => false);
  check('an untouched, unfocused window closes by itself after 2 s', closed && Date.now() - shownAt >= 1500, `${Date.now() - shownAt} ms ${closed ? '' : await state(page)}`);

  await choose([a]);
  page = await resultPage();
  await waitText(page);
  await blur(page);
  await page.evaluate(() => {
    const area = document.querySelector('textarea');
    area.value += 'x';
    area.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.waitForTimeout(4000);
  check('a window typed into stays open', (await shellWindow('result')) !== null);
  await setSetting('result_window_auto_close_sec', 0);
  await invoke('plugin:window|close', { label: 'result' }).catch(() => {});
}

try {
  await main();
} catch (e) {
  failures.push(`unexpected error: ${e.stack ?? e}`);
}
for (const f of failures) console.error(`FAIL: ${f}`);
if (failures.length > 0) console.error(consoleLines.slice(-40).join('\n'));
console.log(`file-transcription: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
