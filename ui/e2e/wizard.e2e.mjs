#!/usr/bin/env node
// The first-run wizard in the main window's page, in headless Chromium
// against the fake bridge with a fake clock:
//   - entering it at 600 x 720 on the Welcome step with its stepper;
//   - the system check: the ready summary and its list, the missing
//     microphone with "Check again" (and no privacy button on Linux);
//   - language and theme choices and their settings, a failing write;
//   - the Model step: the GPU advice, the list of eight, choosing GigaAM,
//     Next's scan, import, download fall-back and the scan's 10 s limit,
//     and the service settings;
//   - the download banner, Enter as Next, jumping back, skipping with and
//     without a model, the model-only flow, a rerun from the bar;
//   - the Done step's hints and settings cards, the info tip, a completion
//     that cannot be saved;
//   - the Microphone step's list, preview and its restarts, the Hotkey
//     step's presets, capture, keypress check and mode, the Try it step's
//     states, hints, timers, Skip, and a model it downloads, with the tips.
// Writes the screenshots wizard-<step>-<theme>.png to BRIMVALE_UI_SHOTS_DIR
// (default <repository>/build/ui-shots). Needs a built interface (npm run
// build) in BRIMVALE_UI_OUT_DIR or dist/. The last line is
// "wizard: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { advance, attribute, backEnd, click, count, createChecks, deliver, heldUntil, openMain, pauseClock, runBrowserSuite, settledCentre, settledShot, text } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const THEMES = ['dark', 'light', 'cream'];
const VIEWPORT = { width: 600, height: 720 };

const checks = createChecks();
const { check } = checks;

const ok = (value) => ({ ok: true, value });
const fail = (error) => ({ ok: false, error });
const GPU_SYSTEM = { platform: 'linux', platform_version: 'Test Linux 2', gpu_available: true, gpu_name: 'Test GPU', vram_total_mb: 8192, ram_total_mb: 16384, disk_free_gb: 120 };
const MIC = { index: 0, name: 'Test Mic', is_input: true, is_output: false, is_default: true };
const TINY_INSTALLED = [{ id: 'tiny', is_installed: true }];

/** Engine answers of a machine: its system, microphones and models; `extra` adds or replaces commands. */
function machine({ system = GPU_SYSTEM, devices = [MIC], models = [], extra = {} } = {}) {
  return {
    get_system_info: () => ok(system),
    get_audio_devices: () => ok({ devices }),
    get_models: () => ok({ models }),
    test_all_microphones: () => ok({ devices: devices.map((d) => ({ index: d.index, working: true, has_signal: false })) }),
    scan_external_models: () => ok({ found: [] }),
    ...extra,
  };
}

const engineSent = (calls, name) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === name).map((c) => c.args.params ?? {});
const settingWrites = (calls) => engineSent(calls, 'set_setting').map((p) => `${p.key}=${JSON.stringify(p.value)}`);
const logged = (calls, message) => calls.some((c) => c.cmd === 'plugin:log|log' && JSON.stringify(c.args).includes(message));
const step = (page) => attribute(page, '[data-step]', 'data-step');
const stepper = (page) => text(page, '[data-stepper]');

/** Advances the fake clock until `predicate()` holds (at most `ms` of page time). */
async function until(page, predicate, ms = 5000) {
  for (let spent = 0; spent < ms; spent += 50) {
    if (await predicate()) return true;
    await advance(page, 50);
  }
  return predicate();
}

/** The main page past the splash, in the wizard (or the bar when setup is done). */
async function openWizard(browser, dist, { settings = {}, engine = machine(), overrides = {} } = {}) {
  const back = backEnd({ theme: 'dark', language: 'en', onboarding_completed: false, ...settings }, overrides, engine);
  const bridge = await startFakeBridge({ distDir: dist, commands: back.commands });
  const session = await openMain(browser, bridge, VIEWPORT);
  await deliver(session.page, bridge, 'bv:fully_ready', null);
  const wanted = settings.onboarding_completed === true ? 'floating' : 'onboarding';
  await until(session.page, async () => (await attribute(session.page, '[data-view]', 'data-view')) === wanted && (wanted === 'floating' || (await step(session.page)) !== null), 8000);
  // The system check's answers.
  await advance(session.page, 300);
  return { ...session, bridge, calls: back.calls, close: async () => (await session.context.close(), await bridge.close()) };
}

/** Waits in real time (the fake clock stands still) until `predicate()` holds, at most `ms`. */
async function settled(page, predicate, ms = 5000) {
  for (let spent = 0; spent < ms; spent += 50) {
    if (await predicate()) return true;
    await page.waitForTimeout(50);
  }
  return predicate();
}

/**
 * On a held clock, waits in real time (at most `ms`) until `predicate()` holds,
 * moving page time only in 10 ms steps so a step of the page that waits on a
 * timer still runs.
 */
async function shownAfterSmallSteps(page, predicate, ms = 20_000) {
  for (const deadline = Date.now() + ms; Date.now() < deadline; ) {
    if (await predicate()) return true;
    await page.clock.runFor(10);
    await page.waitForTimeout(100);
  }
  return predicate();
}

/** Waits until the page has sent no window step for a while (at most `ms` of real time). */
async function windowStepsDone(page, calls, ms = 8000) {
  const windowSteps = () => calls.filter((c) => c.cmd.startsWith('plugin:window|')).length;
  for (let spent = 0; spent < ms; spent += 300) {
    const before = windowSteps();
    await advance(page, 100);
    await page.waitForTimeout(200);
    if (windowSteps() === before) return;
  }
}

/** Next, or on Try it (still preparing its model here) Skip and its confirmation. */
async function next(page) {
  if ((await step(page)) === 'tryit' && (await count(page, '[data-step] [data-nav=skip]')) === 1) {
    await click(page, '[data-step] [data-nav=skip]');
    await advance(page, 300);
    await page.evaluate(() => [...document.querySelectorAll('[role=alertdialog] button')].find((b) => b.innerText.trim() === 'Skip')?.click());
  } else {
    await click(page, '[data-step] [data-nav=next]');
  }
  await advance(page, 400);
}

async function entryAndCheck(browser, dist) {
  const w = await openWizard(browser, dist);
  const { page, calls } = w;
  try {
    check('enters the wizard view', (await attribute(page, '[data-view]', 'data-view')) === 'onboarding', 'not onboarding');
    const sizes = calls.filter((c) => c.cmd === 'plugin:window|set_size').map((c) => JSON.stringify(c.args.value));
    check('wizard window 600 x 720', sizes.at(-1) === '{"width":600,"height":720}', sizes.join(' '));
    check('Welcome step first', (await step(page)) === 'welcome', await step(page));
    check('full flow on the card', (await attribute(page, '[data-wizard-flow]', 'data-wizard-flow')) === 'full', 'flow');
    check('stepper "Step 1 of 5 · Welcome"', (await stepper(page)) === 'Step 1 of 5 · Welcome', await stepper(page));
    check('step logged', logged(calls, 'Onboarding step: welcome (full)'), 'no log line');
    const summary = await text(page, '[data-check=summary]');
    check('ready summary collapsed', summary?.includes('Your system is ready') && (await count(page, '[data-check=list]')) === 0, summary);
    await click(page, '[data-check=summary]');
    await advance(page, 100);
    const list = (await text(page, '[data-check=list]')) ?? '';
    for (const wanted of ['GPU detected', 'Test GPU · 8192 MB VRAM', '16 GB RAM', 'Sufficient', '120 GB free', 'Microphone detected', 'Test Mic', 'OS', 'Test Linux 2']) {
      check(`expanded list shows "${wanted}"`, list.includes(wanted), list.replace(/\n/g, ' | '));
    }
    const probe = calls.find((c) => c.args?.command === 'test_all_microphones');
    check('microphones probed', probe !== undefined, 'no probe');
    check('the microphone is written to the settings', settingWrites(calls).includes('input_device="Test Mic"'), settingWrites(calls).join(', '));

    // Drag strip: a left press moves the window.
    const strip = await settledCentre(page, '.onb-drag-strip');
    await page.mouse.move(strip.x, strip.y);
    await page.mouse.down();
    await page.mouse.up();
    await advance(page, 100);
    // The page's call reaches the fake back end over HTTP, in real time.
    const dragged = await settled(page, () => calls.some((c) => c.cmd === 'plugin:window|start_dragging'), 15_000);
    check('drag strip starts a window drag', dragged, 'no start_dragging');

    // Info tip: hover shows, leaving hides, a click pins, Escape closes.
    // The button's place is read right before each pointer move onto it.
    const tipAt = () => settledCentre(page, '.onb-info-btn');
    const tipShown = () => page.evaluate(() => {
      const tip = document.querySelector('[role=tooltip]');
      return tip !== null && !tip.hidden && document.querySelector('.onb-info-btn').getAttribute('aria-describedby') === tip.id;
    });
    check('info tip hidden at first', !(await tipShown()), 'shown');
    check('info tip named "More info"', (await attribute(page, '.onb-info-btn', 'aria-label')) === 'More info', 'label');
    let tip = await tipAt();
    await page.mouse.move(tip.x, tip.y);
    await advance(page, 50);
    check('info tip opens on hover', await tipShown(), 'not shown');
    check('info tip text', (await text(page, '[role=tooltip]'))?.startsWith('We check your hardware'), await text(page, '[role=tooltip]'));
    await page.mouse.move(5, 700);
    await advance(page, 50);
    check('info tip closes on leave', !(await tipShown()), 'still shown');
    tip = await tipAt();
    await page.mouse.move(tip.x, tip.y);
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.move(5, 700);
    await advance(page, 50);
    check('a click pins the info tip', await tipShown(), 'not pinned');
    await page.keyboard.press('Escape');
    await advance(page, 50);
    check('Escape closes the pinned tip', !(await tipShown()), 'still shown');

    // Enter with the focus on a button does only what the button does; on the body it is Next.
    await page.evaluate(() => document.querySelector('[data-action=docs]').focus());
    await page.keyboard.press('Enter');
    await advance(page, 200);
    await settled(page, () => engineSent(calls, 'open_url').length > 0, 15_000);
    check('Enter on a focused button clicks it', engineSent(calls, 'open_url').some((p) => p.url === 'https://brimvale.app') && (await step(page)) === 'welcome', await step(page));
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Enter');
    await advance(page, 400);
    check('Enter on the body goes to Model', (await step(page)) === 'model', await step(page));
    check('stepper on Model', (await stepper(page)) === 'Step 2 of 5 · Model', await stepper(page));
    await click(page, '[data-jump=welcome]');
    await advance(page, 400);
    check('the past step jumps back', (await step(page)) === 'welcome', await step(page));
    check('no page errors', w.errors.length === 0, w.errors.join('; '));
  } finally {
    await w.close();
  }
}

async function missingMicrophone(browser, dist) {
  let checksRun = 0;
  const engine = machine({ devices: [], system: { ...GPU_SYSTEM, gpu_available: false }, extra: {} });
  const slowSystem = engine.get_system_info;
  engine.get_system_info = () => {
    checksRun++;
    // The second check answers late, so its running state can be seen.
    return checksRun === 1 ? slowSystem() : new Promise((r) => setTimeout(() => r(slowSystem()), 1500));
  };
  const w = await openWizard(browser, dist, { engine });
  const { page, calls } = w;
  try {
    const list = (await text(page, '[data-check=list]')) ?? '';
    check('no microphone: listed', list.includes('No microphone detected'), list);
    check('no GPU: listed', list.includes('No dedicated GPU — will run on the CPU'), list);
    const issue = (await text(page, '[data-check=issue]')) ?? '';
    check('Linux hint', issue.includes("Check that it's connected and not muted in the system's sound settings."), issue);
    check('no privacy button on Linux', (await count(page, '[data-action=privacy]')) === 0, 'shown');
    const before = ['get_system_info', 'get_audio_devices', 'get_models'].map((n) => engineSent(calls, n).length);
    await click(page, '[data-action=recheck]');
    await settled(page, () => ['get_system_info', 'get_audio_devices', 'get_models'].every((n, i) => engineSent(calls, n).length > before[i]));
    const disabled = await page.evaluate(() => document.querySelector('[data-action=recheck]')?.disabled === true);
    check('"Check again" disabled while checking', disabled, 'enabled');
    const after = ['get_system_info', 'get_audio_devices', 'get_models'].map((n) => engineSent(calls, n).length);
    check('re-check sends the three requests again', after.every((n, i) => n === before[i] + 1), `${before} -> ${after}`);
    // The late answer comes in real time; the shots show the check ended.
    await settled(page, () => page.evaluate(() => document.querySelector('[data-action=recheck]')?.disabled === false), 15_000);
    for (const theme of THEMES) {
      await page.evaluate((t) => {
        document.documentElement.classList.toggle('light', t !== 'dark');
        document.documentElement.classList.toggle('dark', t === 'dark');
        document.documentElement.classList.toggle('cream', t === 'cream');
      }, theme);
      await advance(page, 600);
      await settledShot(page, { path: join(shotsDir, `wizard-welcome-issue-${theme}.png`) });
    }
  } finally {
    await w.close();
  }
}

async function languageAndTheme(browser, dist) {
  const w = await openWizard(browser, dist, {
    engine: machine({ extra: { set_setting: (p) => (p.key === 'language' ? fail('disk full') : ok(null)) } }),
  });
  const { page, calls } = w;
  try {
    await click(page, '[data-language=ru]');
    await advance(page, 200);
    check('RU switches the texts at once', (await text(page, '.onb-title')) === 'Добро пожаловать в Brimvale', await text(page, '.onb-title'));
    check('RU stepper', (await stepper(page)) === 'Шаг 1 из 5 · Приветствие', await stepper(page));
    check('bv_language stored', (await page.evaluate(() => localStorage.getItem('bv_language'))) === 'ru', 'not stored');
    check('language setting sent', settingWrites(calls).includes('language="ru"'), settingWrites(calls).join(', '));
    check('failed language write logged', logged(calls, 'Failed to save language setting'), 'not logged');
    check('the pill stays on RU', (await attribute(page, '[data-language=ru]', 'aria-pressed')) === 'true', 'not pressed');
    await click(page, '[data-language=en]');
    await click(page, '[data-theme=light]');
    await advance(page, 200);
    const classes = await page.evaluate(() => document.documentElement.className);
    check('Light puts the light theme on the root', /\blight\b/.test(classes) && !/\bdark\b/.test(classes), classes);
    check('theme setting sent', settingWrites(calls).includes('theme="light"'), settingWrites(calls).join(', '));
  } finally {
    await w.close();
  }
}

async function languageChoosesTheModelAgain(browser, dist) {
  // Russian stored, no GPU: the wizard starts with GigaAM; switched to English
  // on the Welcome step before any model was picked, it chooses again.
  const w = await openWizard(browser, dist, {
    settings: { language: 'ru' },
    engine: machine({ system: { ...GPU_SYSTEM, gpu_available: false, vram_total_mb: 0 } }),
  });
  const { page } = w;
  try {
    check('starts in Russian', (await text(page, '.onb-title')) === 'Добро пожаловать в Brimvale', await text(page, '.onb-title'));
    await click(page, '[data-language=en]');
    await advance(page, 200);
    await next(page);
    check('Model step after the switch', (await step(page)) === 'model', await step(page));
    check('RU → EN with no model chosen: Base', (await text(page, '.recommended .name')) === 'Base', await text(page, '.recommended .name'));
  } finally {
    await w.close();
  }
}

async function modelStep(browser, dist) {
  const paths = { found: [{ model_id: 'gigaam-v3-int8', path: '/home/u/Downloads/gigaam.onnx', size_bytes: 1 }] };
  const w = await openWizard(browser, dist, {
    engine: machine({
      extra: {
        scan_external_models: () => ok(paths),
        import_external_model: () => fail('copy failed'),
      },
    }),
  });
  const { page, calls } = w;
  try {
    await next(page);
    check('Model step', (await step(page)) === 'model', await step(page));
    const card = (await text(page, '.recommended')) ?? '';
    check('8192 MB English: Large V3, the recommended model', card.includes('Large V3') && !card.includes('Turbo') && card.includes('Recommended'), card.replace(/\n/g, ' | '));
    check('not installed: will download', (await text(page, '[data-model-status]'))?.includes('Model will be downloaded automatically'), await text(page, '[data-model-status]'));
    await click(page, '[data-action=change-model]');
    await advance(page, 100);
    const ids = await page.evaluate(() => [...document.querySelectorAll('[data-model-id]')].map((e) => e.dataset.modelId));
    check('the eight models in order', ids.join(',') === 'large-v3-turbo,gigaam-v3-int8,gigaam-v3-e2e-ctc,large-v3,medium,small,base,tiny', ids.join(','));
    for (const theme of THEMES) {
      await page.evaluate((t) => {
        document.documentElement.classList.toggle('light', t !== 'dark');
        document.documentElement.classList.toggle('dark', t === 'dark');
        document.documentElement.classList.toggle('cream', t === 'cream');
      }, theme);
      await advance(page, 100);
      await settledShot(page, { path: join(shotsDir, `wizard-model-${theme}.png`) });
    }
    await click(page, '[data-model-id=gigaam-v3-int8]');
    await advance(page, 100);
    const chosen = (await text(page, '.recommended')) ?? '';
    check('GigaAM chosen with RU', chosen.includes('GigaAM v3 (Русский)') && /\bRU\b/.test(chosen), chosen.replace(/\n/g, ' | '));
    await next(page);
    await advance(page, 400);
    const scans = engineSent(calls, 'scan_external_models');
    check('Next scans for the model', scans.at(-1)?.model_id === 'gigaam-v3-int8', JSON.stringify(scans));
    const imports = engineSent(calls, 'import_external_model');
    check('found path imported', imports.at(-1)?.source_path === '/home/u/Downloads/gigaam.onnx' && imports.at(-1)?.model_id === 'gigaam-v3-int8', JSON.stringify(imports));
    const downloads = engineSent(calls, 'download_model');
    check('failed import falls back to the download', downloads.at(-1)?.model_id === 'gigaam-v3-int8' && downloads.at(-1)?.service === 'gigaam', JSON.stringify(downloads));
    check('import failure logged', logged(calls, 'Onboarding: import failed, falling back to download'), 'not logged');
    const writes = settingWrites(calls);
    const service = writes.indexOf('service="gigaam"');
    check('service then engine written', service >= 0 && writes[service + 1] === 'engine="gigaam"', writes.join(', '));
    check('on to the Hotkey step (one microphone)', (await step(page)) === 'hotkey', await step(page));

    // The banner follows the download on the Hotkey step.
    await deliver(page, w.bridge, 'bv:download_progress', { model_id: 'gigaam-v3-int8', percent: 37, downloaded_bytes: 1, total_bytes: 3, speed_mbps: 1, eta_seconds: 3 });
    await advance(page, 100);
    check('banner shows the download', (await text(page, '[data-banner=progress]'))?.includes('Model downloading: 37%'), await text(page, '[data-banner]'));
    await deliver(page, w.bridge, 'bv:download_error', { model_id: 'gigaam-v3-int8', error: 'network down' });
    await advance(page, 100);
    check('banner shows the failure', (await text(page, '[data-banner=failed]'))?.includes('Model download failed — you can retry on the last step'), await text(page, '[data-banner]'));
  } finally {
    await w.close();
  }
}

async function slowScan(browser, dist) {
  // The scan answers only when the case lets it, after the page's 10 s limit has passed on the
  // fake clock: an answer on a real timer could come first on a loaded machine.
  let answerScan = () => {};
  const w = await openWizard(browser, dist, {
    engine: machine({ system: { ...GPU_SYSTEM, gpu_available: false, vram_total_mb: 0 }, extra: { scan_external_models: () => new Promise((r) => (answerScan = () => r(ok({ found: [] })))) } }),
  });
  const { page, calls } = w;
  try {
    await next(page);
    check('no GPU English: Base', (await text(page, '.recommended .name')) === 'Base', await text(page, '.recommended .name'));
    // Page time stands still from the click on: the 10 s limit is counted on
    // the page's clock alone, not on a loaded machine's real seconds as well.
    await pauseClock(page);
    await click(page, '[data-step] [data-nav=next]');
    await heldUntil(page, () => engineSent(calls, 'scan_external_models').length > 0);
    // In one jump, with the scan still unanswered.
    await page.clock.runFor(9000);
    await page.waitForTimeout(200);
    check('no download before 10 s', engineSent(calls, 'download_model').length === 0, `downloaded early; the page logged: ${calls.filter((c) => c.cmd === 'plugin:log|log' && /Onboarding|Engine/.test(JSON.stringify(c.args))).map((c) => JSON.stringify(c.args)).join(' | ')}`);
    await page.clock.runFor(1500);
    await settled(page, () => engineSent(calls, 'download_model').length > 0);
    check('download after the scan limit', engineSent(calls, 'download_model').at(-1)?.model_id === 'base', JSON.stringify(engineSent(calls, 'download_model')));
    answerScan();
    await page.clock.resume();
    await until(page, async () => (await step(page)) === 'hotkey');
    check('Base writes no service', !settingWrites(calls).some((w) => w.startsWith('service=') || w.startsWith('engine=')), settingWrites(calls).join(', '));
  } finally {
    await w.close();
  }
}

async function skipping(browser, dist) {
  const w = await openWizard(browser, dist);
  const { page, calls } = w;
  try {
    await click(page, '.onb-skip');
    await advance(page, 300);
    const dialog = (await text(page, '[role=alertdialog]')) ?? '';
    for (const wanted of ['Exit setup?', "No model is installed yet — dictation won't work without one. Exit anyway?", 'Exit without a model', 'Continue setup']) {
      check(`skip question shows "${wanted}"`, dialog.includes(wanted), dialog.replace(/\n/g, ' | '));
    }
    check('Enter is not Next while the question is open', (await step(page)) === 'welcome', await step(page));
    await page.evaluate(() => [...document.querySelectorAll('[role=alertdialog] button')].find((b) => b.innerText.trim() === 'Continue setup').click());
    await until(page, async () => (await count(page, '[role=alertdialog]')) === 0, 2000);
    check('"Continue setup" stays', (await count(page, '[role=alertdialog]')) === 0 && (await step(page)) === 'welcome', `${await count(page, '[role=alertdialog]')} dialogs, step ${await step(page)}, view ${await attribute(page, '[data-view]', 'data-view')}`);
    await click(page, '.onb-skip');
    await advance(page, 300);
    await page.evaluate(() => [...document.querySelectorAll('[role=alertdialog] button')].find((b) => b.innerText.trim() === 'Exit without a model').click());
    await until(page, async () => (await attribute(page, '[data-view]', 'data-view')) === 'floating');
    check('exit enters the bar', (await attribute(page, '[data-view]', 'data-view')) === 'floating', 'still in the wizard');
    await advance(page, 200);
    const writes = settingWrites(calls);
    const model = writes.indexOf('whisper_model="large-v3"');
    check('the selection and completion written in order', model >= 0 && writes[model + 1] === 'model_size="large-v3"' && writes.indexOf('onboarding_completed=true') > model, writes.join(', '));

    // Back in the bar: a rerun opens Welcome with the earlier choice and gives the window the keyboard again.
    const before = calls.length;
    w.bridge.emit('bv:rerun_onboarding', null);
    await until(page, async () => (await step(page)) === 'welcome');
    await advance(page, 300);
    const later = calls.slice(before);
    check('rerun: no-activate off', later.some((c) => c.cmd === 'set_window_no_activate' && c.args.enabled === false), 'not sent');
    check('rerun: not on top', later.some((c) => c.cmd === 'set_window_topmost' && c.args.enabled === false), 'not sent');
    check('rerun: in the taskbar', later.some((c) => c.cmd === 'plugin:window|set_skip_taskbar' && c.args.value === false), 'not sent');
    await next(page);
    check('rerun keeps the earlier model', (await text(page, '.recommended .name')) === 'Large V3', await text(page, '.recommended .name'));
  } finally {
    await w.close();
  }

  const installed = await openWizard(browser, dist, { engine: machine({ models: TINY_INSTALLED }) });
  try {
    await click(installed.page, '.onb-skip');
    await until(installed.page, async () => (await attribute(installed.page, '[data-view]', 'data-view')) === 'floating');
    check('skip with an installed model closes at once', (await attribute(installed.page, '[data-view]', 'data-view')) === 'floating' && (await count(installed.page, '[role=alertdialog]')) === 0, 'asked');
  } finally {
    await installed.close();
  }
}

async function modelOnlyFlow(browser, dist) {
  const w = await openWizard(browser, dist, { settings: { onboarding_completed: true }, engine: machine({ models: TINY_INSTALLED }) });
  const { page, calls } = w;
  try {
    // The bar's own sizing is over before the request, so what follows is the request's.
    await windowStepsDone(page, calls);
    const requested = calls.length;
    w.bridge.emit('bv:launch_model_setup', null);
    await until(page, async () => (await step(page)) === 'model');
    // The request's window steps end with the show; a second request is judged after them.
    await until(page, async () => calls.slice(requested).some((c) => c.cmd === 'plugin:window|show'));
    await windowStepsDone(page, calls);
    check('model setup opens the Model step', (await step(page)) === 'model', await step(page));
    check('model flow on the card', (await attribute(page, '[data-wizard-flow]', 'data-wizard-flow')) === 'model', 'flow');
    check('"Step 1 of 3 · Model"', (await stepper(page)) === 'Step 1 of 3 · Model', await stepper(page));
    check('no Back on Model', (await count(page, '[data-step] [data-nav=back]')) === 0, 'Back shown');
    const shown = calls.length;
    w.bridge.emit('bv:launch_model_setup', null);
    await advance(page, 300);
    check('a second request while shown is ignored', !calls.slice(shown).some((c) => c.cmd === 'plugin:window|set_size'), 'resized again');
    await click(page, '[data-model-id]');
    await click(page, '[data-action=change-model]');
    await advance(page, 100);
    await click(page, '[data-model-id=tiny]');
    await next(page);
    check('then Try it', (await step(page)) === 'tryit', await step(page));
    await next(page);
    check('then Done', (await step(page)) === 'done', await step(page));
    await click(page, '[data-step] [data-nav=next]');
    await until(page, async () => (await attribute(page, '[data-view]', 'data-view')) === 'floating');
    await advance(page, 200);
    check('model flow writes no completion', !settingWrites(calls).some((s) => s.startsWith('onboarding_completed')), settingWrites(calls).join(', '));
    check('the model flow returns to the bar', (await attribute(page, '[data-view]', 'data-view')) === 'floating', 'not the bar');
  } finally {
    await w.close();
  }
}

async function toDone(page) {
  for (let i = 0; i < 6 && (await step(page)) !== 'done'; i++) await next(page);
}

async function doneStep(browser, dist, theme) {
  const w = await openWizard(browser, dist, { settings: { theme }, engine: machine({ models: TINY_INSTALLED }) });
  const { page, calls } = w;
  try {
    await toDone(page);
    check(`${theme}: Done reached`, (await step(page)) === 'done', await step(page));
    await advance(page, 600);
    await settledShot(page, { path: join(shotsDir, `wizard-done-${theme}.png`) });
    if (theme !== 'dark') return;
    const done = (await text(page, '[data-step=done]')) ?? '';
    check('Done texts', done.includes('All set!') && done.includes("Everything's ready. What's next?") && done.includes('These open in settings — this screen stays here.'), done);
    await click(page, '[data-capability=voice]');
    await advance(page, 300);
    const toast = (await text(page, '.toast-area')) ?? '';
    const icon = await attribute(page, '.toast-area [data-toast-icon]', 'data-toast-icon');
    check('a capability shows its hint as a toast', toast.includes('Say a wake word ("Ziviz")') && icon === 'svg', `${toast} (icon: ${icon})`);
    await click(page, '[data-card=history]');
    await until(page, async () => calls.some((c) => c.cmd === 'plugin:webview|create_webview_window' && c.args?.options?.url?.includes('section=history')));
    const created = calls.find((c) => c.cmd === 'plugin:webview|create_webview_window' && c.args?.options?.label === 'settings');
    check('"History & stats" opens the history page', created?.args.options.url.includes('section=history'), JSON.stringify(created?.args.options.url));
    const completedAt = calls.findIndex((c) => c.args?.command === 'set_setting' && c.args.params?.key === 'onboarding_completed');
    check('…after completing', completedAt >= 0 && completedAt < calls.indexOf(created), `${completedAt}`);
    check('the bar after the card', (await attribute(page, '[data-view]', 'data-view')) === 'floating', 'still the wizard');
  } finally {
    await w.close();
  }
}

async function toursCard(browser, dist) {
  const w = await openWizard(browser, dist, { engine: machine({ models: TINY_INSTALLED }) });
  const { page, calls } = w;
  try {
    await toDone(page);
    await click(page, '[data-card=tours]');
    const made = () => calls.find((c) => c.cmd === 'plugin:webview|create_webview_window' && c.args?.options?.label === 'settings');
    await until(page, async () => made() !== undefined);
    check('"Guided tours" opens the model page tour', made()?.args.options.url.includes('section=model&action=tour'), JSON.stringify(made()?.args.options.url));
  } finally {
    await w.close();
  }
}

async function completionFails(browser, dist) {
  const w = await openWizard(browser, dist, {
    engine: machine({ models: TINY_INSTALLED, extra: { set_setting: (p) => (p.key === 'onboarding_completed' ? fail('read-only') : ok(null)) } }),
  });
  const { page, calls } = w;
  try {
    await toDone(page);
    await click(page, '[data-step] [data-nav=next]');
    await until(page, async () => (await attribute(page, '[data-view]', 'data-view')) === 'floating');
    await advance(page, 500);
    check('bar opens although the completion failed', (await attribute(page, '[data-view]', 'data-view')) === 'floating', 'not the bar');
    check('completion failure logged', logged(calls, 'Failed to persist onboarding completion'), 'not logged');
  } finally {
    await w.close();
  }
}

/** The dropdown's option labelled `label`, chosen as a user would. */
async function chooseOption(page, label) {
  await click(page, '[data-step] .bv-dropdown-trigger');
  await advance(page, 100);
  await page.evaluate((l) => [...document.querySelectorAll('[role=option]')].find((o) => o.innerText.trim().startsWith(l))?.click(), label);
  await advance(page, 100);
}

async function microphoneStep(browser, dist) {
  const devices = [
    { index: 3, name: 'Loopback Monitor', is_input: true, is_output: false, is_default: false },
    { index: 2, name: 'Broken Mic', is_input: true, is_output: false, is_default: false },
    { index: 1, name: 'USB Mic', is_input: true, is_output: false, is_default: false },
    { index: 0, name: 'Desk Mic', is_input: true, is_output: false, is_default: true },
  ];
  const probe = { devices: [{ index: 0, working: true, has_signal: true }, { index: 1, working: true, has_signal: false }, { index: 2, working: false, has_signal: false }] };
  const w = await openWizard(browser, dist, { engine: machine({ devices, models: TINY_INSTALLED, extra: { test_all_microphones: () => ok(probe) } }) });
  const { page, calls } = w;
  try {
    await next(page);
    await next(page);
    check('two or more microphones: the Microphone step', (await step(page)) === 'microphone', await step(page));
    check('stepper counts six steps', (await stepper(page)) === 'Step 3 of 6 · Microphone', await stepper(page));
    await click(page, '[data-step] .bv-dropdown-trigger');
    await advance(page, 100);
    const labels = await page.evaluate(() => [...document.querySelectorAll('[role=option]')].map((o) => o.innerText.trim()));
    check('order and labels', labels.join(' | ') === 'Desk Mic (Default) | USB Mic (silent) | Broken Mic (not working) | Loopback Monitor (virtual)', labels.join(' | '));
    const before = calls.length;
    await page.evaluate(() => [...document.querySelectorAll('[role=option]')].find((o) => o.innerText.trim().startsWith('USB Mic'))?.click());
    await advance(page, 300);
    const later = calls.slice(before).filter((c) => c.cmd === 'engine_command').map((c) => `${c.args.command} ${JSON.stringify(c.args.params ?? {})}`);
    const wrote = later.indexOf('set_setting {"key":"input_device","value":"USB Mic"}');
    const stop = later.indexOf('stop_mic_test_streaming {}', wrote);
    const start = later.indexOf('test_microphone_streaming {"device_name":"USB Mic","duration_ms":60000}', stop);
    check('choosing writes the device, then restarts the preview on it', wrote >= 0 && stop > wrote && start > stop, later.join(' ; '));
    check('status before a level: silent', (await text(page, '[data-mic-status]')) === 'No audio signal detected. Try speaking or check the mic connection.', await text(page, '[data-mic-status]'));
    await deliver(page, w.bridge, 'bv:mic_test_level', { level: 0.1 });
    await advance(page, 100);
    check('a level shows the microphone working', (await text(page, '[data-mic-status]')) === 'Microphone is working', await text(page, '[data-mic-status]'));

    // Two quick choices: only the newer preview runs, the older one's end starts nothing.
    await chooseOption(page, 'Broken Mic');
    await chooseOption(page, 'Desk Mic');
    await advance(page, 300);
    const mark = calls.length;
    await deliver(page, w.bridge, 'bv:mic_test_complete', {});
    await advance(page, 300);
    // The restart's request reaches the back end in real time; the older
    // preview's would have gone out beside it.
    const restartsSince = () => calls.slice(mark).filter((c) => c.args?.command === 'test_microphone_streaming').map((c) => c.args.params.device_name);
    await heldUntil(page, () => restartsSince().length > 0);
    await page.waitForTimeout(200);
    const restarts = restartsSince();
    check('a completion restarts only the current preview', restarts.join(',') === 'Desk Mic', restarts.join(','));
    const stopsBefore = engineSent(calls, 'stop_mic_test_streaming').length;
    await next(page);
    check('Next stops the preview', engineSent(calls, 'stop_mic_test_streaming').length > stopsBefore && (await step(page)) === 'hotkey', await step(page));
  } finally {
    await w.close();
  }
}

async function hotkeyStep(browser, dist) {
  let failing = false;
  const w = await openWizard(browser, dist, {
    settings: { hotkey_combination: ['ctrl', 'alt'] },
    engine: machine({ models: TINY_INSTALLED }),
    overrides: { update_recording_hotkey: () => (failing ? fail('taken') : ok(null)) },
  });
  const { page, calls } = w;
  const hotkeyCalls = () => calls.filter((c) => c.cmd === 'update_recording_hotkey').map((c) => c.args.hotkey);
  try {
    await next(page);
    await next(page);
    check('Hotkey step', (await step(page)) === 'hotkey', await step(page));
    check('stored Ctrl+Alt selected', (await attribute(page, '[data-preset=ctrl_alt]', 'aria-pressed')) === 'true', 'not selected');
    check('stored Ctrl+Alt registered', hotkeyCalls().at(-1) === 'Ctrl+Alt', hotkeyCalls().join(','));
    // Page time stands still while the registration's answer comes in real
    // time: the message's 1.5 s are counted from when it shows.
    await pauseClock(page);
    await click(page, '[data-preset=ctrl_shift]');
    await shownAfterSmallSteps(page, async () => (await text(page, '[data-hotkey=message]')) === 'Hotkey saved');
    await advance(page, 300);
    const writes = settingWrites(calls);
    check('Ctrl + Shift registered and stored', hotkeyCalls().at(-1) === 'Ctrl+Shift' && writes.includes('hotkey_combination=["ctrl","shift"]') && writes.includes('hotkeys_enabled=true'), `${hotkeyCalls()} / ${writes.join(', ')}`);
    check('"Hotkey saved" shown', (await text(page, '[data-hotkey=message]')) === 'Hotkey saved', await text(page, '[data-hotkey=message]'));
    check('the preset warning', (await text(page, '[data-hotkey=warning]')) === 'May conflict with browser shortcuts (Ctrl+Shift+T, etc.)', await text(page, '[data-hotkey=warning]'));
    await advance(page, 1400);
    check('"Hotkey saved" gone after 1.5 s', (await count(page, '[data-hotkey=message]')) === 0, await text(page, '[data-hotkey=message]'));
    failing = true;
    await click(page, '[data-preset=ctrl_space]');
    await shownAfterSmallSteps(page, async () => (await text(page, '[data-hotkey=message]')) === 'Failed to save hotkey. Please try again.');
    await page.clock.resume();
    check('a failing registration shows the save error', (await text(page, '[data-hotkey=message]')) === 'Failed to save hotkey. Please try again.', await text(page, '[data-hotkey=message]'));
    failing = false;

    await click(page, '[data-preset=custom]');
    await advance(page, 200);
    const tile = (await text(page, '[data-preset=custom]')) ?? '';
    check('capture shows "Press keys…" and the cancel hint', tile.includes('Press keys…') && tile.includes('Click again to cancel'), tile);
    check('capture started', calls.some((c) => c.cmd === 'start_key_capture'), 'no start_key_capture');
    for (const theme of THEMES) {
      await page.evaluate((t) => {
        document.documentElement.classList.toggle('light', t !== 'dark');
        document.documentElement.classList.toggle('dark', t === 'dark');
        document.documentElement.classList.toggle('cream', t === 'cream');
      }, theme);
      await advance(page, 100);
      await settledShot(page, { path: join(shotsDir, `wizard-hotkey-capture-${theme}.png`) });
    }
    await deliver(page, w.bridge, 'hotkey-capture-result', { keys: ['Alt', 'Shift'], hotkey: 'Alt+Shift', cancelled: false });
    await advance(page, 300);
    await heldUntil(page, () => hotkeyCalls().at(-1) === 'Alt+Shift' && settingWrites(calls).includes('hotkey_combination=["alt","shift"]'));
    check('a captured Alt+Shift shows the layout advisory', ((await text(page, '[data-hotkey=advisory]')) ?? '').length > 0, 'no advisory');
    check('the capture is registered', hotkeyCalls().at(-1) === 'Alt+Shift' && settingWrites(calls).includes('hotkey_combination=["alt","shift"]'), hotkeyCalls().join(','));

    await deliver(page, w.bridge, 'hotkey-start-recording', null);
    await advance(page, 50);
    check('keypress detected', (await text(page, '[data-hotkey=message]')) === '✓ Keypress detected — your hotkey works', await text(page, '[data-hotkey=message]'));
    // Page time stands still from the release on: a slow machine must not
    // eat into the 2.5 s the message stays.
    await pauseClock(page);
    await deliver(page, w.bridge, 'hotkey-stop-recording', null);
    await advance(page, 2000);
    check('still there 2 s after the release', (await text(page, '[data-hotkey=message]')) === '✓ Keypress detected — your hotkey works', `${await text(page, '[data-hotkey=message]')} on ${await step(page)}`);
    await advance(page, 1000);
    check('gone after 3 s', (await text(page, '[data-hotkey=message]')) !== '✓ Keypress detected — your hotkey works', await text(page, '[data-hotkey=message]'));
    await page.clock.resume();
    await click(page, '[data-mode=toggle]');
    await advance(page, 200);
    await settled(page, () => settingWrites(calls).includes('hotkey_mode="toggle"'), 15_000);
    check('"Press and release" sends toggle', settingWrites(calls).includes('hotkey_mode="toggle"'), settingWrites(calls).join(', '));

    // Escape during a capture ends it as a second click does: cancelled, the earlier custom keys kept.
    const cancels = () => calls.filter((c) => c.cmd === 'cancel_key_capture').length;
    const cancelsBefore = cancels();
    await click(page, '[data-preset=custom]');
    await settled(page, async () => ((await text(page, '[data-preset=custom]')) ?? '').includes('Press keys…'));
    await page.keyboard.press('Escape');
    await settled(page, async () => cancels() > cancelsBefore);
    const afterEscape = (await text(page, '[data-preset=custom]')) ?? '';
    check('Escape cancels the capture and keeps the step', cancels() === cancelsBefore + 1 && !afterEscape.includes('Press keys…') && (await step(page)) === 'hotkey',
      JSON.stringify({ cancels: cancels() - cancelsBefore, tile: afterEscape, step: await step(page) }));
  } finally {
    await w.close();
  }
}

async function tryItStep(browser, dist, theme) {
  const models = [{ id: 'base', is_installed: true, is_loaded: true }];
  const w = await openWizard(browser, dist, {
    settings: { theme, model_size: 'base', hotkey_combination: ['ctrl', 'alt'] },
    engine: machine({ models, system: { ...GPU_SYSTEM, gpu_available: false } }),
  });
  const { page, calls } = w;
  const shot = (name) => settledShot(page, { path: join(shotsDir, `wizard-tryit-${name}-${theme}.png`) });
  const tryState = () => attribute(page, '[data-tryit-state]', 'data-tryit-state');
  try {
    for (let i = 0; i < 3 && (await step(page)) !== 'tryit'; i++) await next(page);
    await until(page, async () => (await tryState()) === 'idle', 4000);
    check(`${theme}: Try it idle with a loaded model`, (await tryState()) === 'idle', await tryState());
    await advance(page, 400);
    await shot('idle');
    if (theme !== 'dark') return;
    const keys = await page.evaluate(() => [...document.querySelectorAll('[data-tryit-state] kbd')].map((k) => k.innerText));
    check('hotkey badges', keys.join(',') === 'Ctrl,Alt', keys.join(','));
    check('idle hint', (await text(page, '[data-tryit=hint]')) === 'Hold Ctrl+Alt and say something', await text(page, '[data-tryit=hint]'));
    // Nothing waits on the bridge while the reminders' timers run, so the
    // clock moves on in larger steps.
    await advance(page, 8000, 250);
    check('8 s reminder', (await text(page, '[data-tryit=reminder]')) === 'Press and hold Ctrl+Alt to start recording', await text(page, '[data-tryit=reminder]'));
    check('no mic hint before 20 s', (await count(page, '[data-tryit=mic-hint]')) === 0, 'shown early');
    await advance(page, 12_100, 250);
    check('20 s microphone hint', (await count(page, '[data-tryit=mic-hint]')) === 1, 'not shown');

    // Page time stands still while the event finds its way in (real time),
    // so only the clock's own small steps (at most 2 s in all) count towards
    // the page's limits; a step of the page that waits on a timer still runs.
    await pauseClock(page);
    w.bridge.emit('hotkey-start-recording', null);
    for (const deadline = Date.now() + 20_000; Date.now() < deadline && (await tryState()) !== 'recording'; ) {
      await page.clock.runFor(10);
      await page.waitForTimeout(100);
    }
    await page.clock.resume();
    const start = engineSent(calls, 'start_recording').at(-1);
    check('the hotkey starts a recording without a target', start !== undefined && start.target_hwnd === null && start.device_index === 0, JSON.stringify(start));
    w.bridge.emit('bv:audio_level', { level: 0.5 });
    await advance(page, 200);
    await shot('recording');
    w.bridge.emit('hotkey-stop-recording', null);
    await until(page, async () => (await tryState()) === 'processing', 2000);
    check('Transcribing shown and stop sent', (await text(page, '[data-tryit=processing]')) === 'Transcribing...' && engineSent(calls, 'stop_recording').length === 1, await text(page, '[data-tryit=processing]'));
    w.bridge.emit('bv:transcription_completed', { text: '  Hello world. ', cancelled: false });
    await until(page, async () => (await tryState()) === 'success', 2000);
    check('the text shown trimmed', (await page.evaluate(() => document.querySelector('[data-tryit=text]')?.value)) === 'Hello world.', 'text');
    check('success and the AI teaser', (await text(page, '[data-tryit=success]')) === 'It works! Your voice has been transcribed.' && (await count(page, '[data-tryit=teaser]')) === 1, await text(page, '[data-tryit-state]'));
    check('success logged', logged(calls, 'Onboarding: practice dictation succeeded'), 'not logged');
    await shot('success');

    // Again, with a blank text; then an error; then no answer at all.
    for (const [payload, wanted] of [
      [{ event: 'bv:transcription_completed', payload: { text: '  ', cancelled: false } }, 'Could not transcribe. Try again or skip.'],
      [{ event: 'bv:transcription_error', payload: { error: 'boom' } }, 'boom'],
      [null, 'Processing took too long. Try again or skip.'],
    ]) {
      w.bridge.emit('hotkey-start-recording', null);
      await until(page, async () => (await tryState()) === 'recording', 2000);
      w.bridge.emit('hotkey-stop-recording', null);
      await until(page, async () => (await tryState()) === 'processing', 2000);
      if (payload) w.bridge.emit(payload.event, payload.payload);
      else await advance(page, 30_100, 1000);
      await until(page, async () => (await tryState()) === 'error', 2000);
      check(`error shows "${wanted}"`, (await text(page, '[data-tryit=error]')) === wanted, await text(page, '[data-tryit=error]'));
    }
    await shot('error');
    // Skip while recording cancels it; a completion after Skip changes nothing.
    w.bridge.emit('hotkey-start-recording', null);
    // The event's way in is real time, not page time: wait for it without
    // moving the page's clock past its own limits.
    for (const deadline = Date.now() + 20_000; Date.now() < deadline && (await tryState()) !== 'recording'; ) {
      await page.waitForTimeout(100);
    }
    await click(page, '[data-step] [data-nav=skip]');
    await advance(page, 400);
    await settled(page, () => engineSent(calls, 'cancel_recording').length > 0, 15_000);
    check('Skip while recording cancels it', engineSent(calls, 'cancel_recording').length === 1, String(engineSent(calls, 'cancel_recording').length));
    check('Skip goes on to Done', (await step(page)) === 'done', await step(page));
    w.bridge.emit('bv:transcription_completed', { text: 'late', cancelled: false });
    await advance(page, 200);
    check('a late completion changes nothing', (await step(page)) === 'done' && w.errors.length === 0, w.errors.join('; '));
  } finally {
    await w.close();
  }
}

async function tryItDownload(browser, dist) {
  let installed = false;
  const w = await openWizard(browser, dist, {
    settings: { hotkey_combination: ['ctrl', 'alt'] },
    engine: machine({
      system: { ...GPU_SYSTEM, gpu_available: false },
      extra: {
        get_models: () => ok({ models: [{ id: 'base', is_installed: installed, is_loaded: false }] }),
        scan_external_models: () => ok({ found: [] }),
      },
    }),
  });
  const { page, calls } = w;
  const tryState = () => attribute(page, '[data-tryit-state]', 'data-tryit-state');
  try {
    for (let i = 0; i < 3 && (await step(page)) !== 'tryit'; i++) await next(page);
    check('Try it prepares the model', (await step(page)) === 'tryit' && (await tryState()) === 'loading_model', `${await step(page)} ${await tryState()}`);
    // The tips turn on page time alone from here to the dots' check.
    await pauseClock(page);
    const downloads = engineSent(calls, 'download_model');
    check('the model is downloaded', downloads.some((d) => d.model_id === 'base' && d.service === 'whisper-cpp'), JSON.stringify(downloads));
    await deliver(page, w.bridge, 'bv:download_progress', { model_id: 'base', percent: 37, downloaded_bytes: 56_098_816, total_bytes: 148_897_792, speed_mbps: 4.2, eta_seconds: 22 });
    await advance(page, 200);
    const line = (await text(page, '[data-tryit=download]')) ?? '';
    check('download line: name, percent, sizes, speed, time left', line.includes('Downloading Base...') && line.includes('37%') && / \/ /.test(line) && line.includes('remaining'), line);
    await settledShot(page, { path: join(shotsDir, 'wizard-tryit-preparing-dark.png') });
    const tip = (await text(page, '.onb-tip-card')) ?? '';
    check('the first tip', tip.includes('Transcribed text is automatically inserted'), tip);
    await advance(page, 6400);
    check('the next tip after 6 s', ((await text(page, '.onb-tip-card')) ?? '').includes('All speech recognition happens locally'), await text(page, '.onb-tip-card'));
    await click(page, '[data-tip-dot="8"]');
    await advance(page, 400);
    check('a dot jumps to its tip, its bold words first', ((await text(page, '.onb-tip-card')) ?? '').includes('AI post-processing polishes your transcript'), await text(page, '.onb-tip-card'));
    await page.clock.resume();
    installed = true;
    w.bridge.emit('bv:download_completed', { model_id: 'base' });
    w.bridge.emit('bv:download_progress', { model_id: 'base', percent: 100, downloaded_bytes: 148_897_792, total_bytes: 148_897_792, speed_mbps: 4.2, eta_seconds: 0, completed: true });
    await until(page, async () => engineSent(calls, 'load_model').length > 0, 5000);
    check('then the model is loaded', engineSent(calls, 'load_model').at(-1)?.model_id === 'base', JSON.stringify(engineSent(calls, 'load_model')));
  } finally {
    await w.close();
  }
}

async function readyShots(browser, dist, theme) {
  const w = await openWizard(browser, dist, { settings: { theme } });
  try {
    await advance(w.page, 600);
    await settledShot(w.page, { path: join(shotsDir, `wizard-welcome-ready-${theme}.png`) });
  } finally {
    await w.close();
  }
}

await runBrowserSuite('wizard', checks, async (browser, dist) => {
  mkdirSync(shotsDir, { recursive: true });
  await entryAndCheck(browser, dist);
  await missingMicrophone(browser, dist);
  await languageAndTheme(browser, dist);
  await languageChoosesTheModelAgain(browser, dist);
  await modelStep(browser, dist);
  await slowScan(browser, dist);
  await skipping(browser, dist);
  await modelOnlyFlow(browser, dist);
  for (const theme of THEMES) await doneStep(browser, dist, theme);
  await toursCard(browser, dist);
  await microphoneStep(browser, dist);
  await hotkeyStep(browser, dist);
  for (const theme of THEMES) await tryItStep(browser, dist, theme);
  await tryItDownload(browser, dist);
  await completionFails(browser, dist);
  for (const theme of THEMES) await readyShots(browser, dist, theme);
});
