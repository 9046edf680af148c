#!/usr/bin/env node
// The main window's answers to the back end's model, download and dictation
// events, on the built interface against the fake bridge (which also answers
// the engine commands of parts not built yet), with a fake clock:
//   - in the wizard: the models found elsewhere offered and linked, the
//     download error with its Retry, a cancelled download silent, the tray's
//     model switch, the transcription retry toast, the model-loading notice,
//     one GPU-fallback toast, the low OpenRouter balance 10 s after start;
//   - with "ollama" no balance is asked; with nothing found the how-to toast;
//   - with the bar and the pre-warmed settings page both open, a finished
//     download is loaded once.
// The last line is "main-window-events: N passed, N failed".

import { startFakeBridge } from './fake-bridge.mjs';
import { advance, backEnd, click, count, createChecks, deliver, openMain, runBrowserSuite, text } from './page-session.mjs';

const WIZARD_VIEWPORT = { width: 600, height: 720 };
const BAR_VIEWPORT = { width: 176, height: 106 };
const SETTINGS_VIEWPORT = { width: 900, height: 700 };

const checks = createChecks();
const { check } = checks;

const ok = (value) => () => ({ ok: true, value });
const external = [
  {
    engine: 'parakeet',
    model_id: 'parakeet-tdt-0.6b',
    model_name: 'Parakeet TDT 0.6B',
    service: 'parakeet',
    total_size_bytes: 2_400_000_000,
    source_path: '/home/u/.cache/huggingface/hub/models--x--parakeet',
    target_subdir: 'parakeet-tdt-0.6b',
    files: [{ local_name: 'encoder.onnx', source_path: '/home/u/.cache/huggingface/hub/models--x--parakeet/encoder.onnx' }],
  },
  {
    engine: 'gigaam',
    model_id: 'gigaam-v2',
    model_name: 'GigaAM v2',
    service: 'gigaam',
    total_size_bytes: 900_000_000,
    source_path: '/home/u/.cache/huggingface/hub/models--y--gigaam',
    target_subdir: 'gigaam-v2',
    files: [{ local_name: 'model.onnx', source_path: '/home/u/.cache/huggingface/hub/models--y--gigaam/model.onnx' }],
  },
];

const engineCalls = (calls, command) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === command).map((c) => c.args.params);
const bodyText = (page) => page.evaluate(() => document.body.innerText);
// Advances the page's clock up to `ms` while `condition` does not hold, then
// keeps waiting in real time (a loaded machine answers late) without moving
// the clock further, so nothing times out on the page meanwhile.
async function waitFor(page, condition, ms = 2000, realMs = 20_000) {
  const deadline = Date.now() + realMs;
  for (let waited = 0; !(await condition()) && Date.now() < deadline; waited += 50) {
    if (waited < ms) await advance(page, 50);
    else await page.waitForTimeout(50);
  }
}

async function enterWizard(browser, bridge) {
  const session = await openMain(browser, bridge, WIZARD_VIEWPORT);
  await deliver(session.page, bridge, 'bv:fully_ready', null);
  await advance(session.page, 1500);
  return session;
}

async function wizardChecks(browser, dist) {
  const settings = {
    theme: 'dark',
    onboarding_completed: false,
    show_notifications: true,
    service: 'whisper-cpp',
    llm_provider: 'openrouter',
    llm_api_key_openrouter: 'sk-or-test',
  };
  const { calls, commands } = backEnd(settings, {}, {
    get_models: ok({ models: [] }),
    find_external_engine_models: ok({ models: external }),
    link_external_model: ok({ status: 'linked' }),
    has_retry_audio: ok({ available: true }),
    load_model: (params) => ({ ok: true, value: { model_id: params.model_id } }),
    download_model: ok({ status: 'downloading' }),
    get_openrouter_balance: ok({ remaining: 0.42, low: true }),
  });
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const { context, page, errors } = await enterWizard(browser, bridge);
  try {
    check('wizard shown', (await page.evaluate(() => document.querySelector('[data-view]')?.getAttribute('data-view'))) === 'onboarding', 'not onboarding');
    check('no balance asked before 10 s', engineCalls(calls, 'get_openrouter_balance').length === 0, 'asked early');

    // The tray's model switch.
    const writesBefore = engineCalls(calls, 'set_setting').length;
    bridge.emit('bv:tray_switch_model', { model_id: 'base' });
    await waitFor(page, async () => engineCalls(calls, 'load_model').some((p) => p.model_id === 'base'));
    const switched = engineCalls(calls, 'set_setting').slice(writesBefore).map((p) => `${p.key}=${p.value}`);
    check('tray switch writes the model', switched.includes('model_size=base') && switched.includes('whisper_model=base'), switched.join());
    check('tray switch loads it', engineCalls(calls, 'load_model').filter((p) => p.model_id === 'base').length === 1, 'no load_model');

    // Models found in other programs' caches.
    bridge.emit('bv:no_models_available', { service: 'whisper-cpp' });
    await waitFor(page, async () => (await count(page, '.external-models')) === 1);
    const dialog = (await text(page, '.external-models')) ?? '';
    check('external-models dialog title', dialog.includes('Found 2 models on your machine'), dialog.slice(0, 80));
    check('engine badges and sizes', ['Parakeet', 'GigaAM', '2.4 GB', '900 MB', 'Not now'].every((w) => dialog.includes(w)), dialog.replace(/\n/g, ' | '));
    await click(page, '.external-models [data-action=link-all]');
    await waitFor(page, async () => (await count(page, '.external-models')) === 0);
    const linked = engineCalls(calls, 'link_external_model');
    check('both models linked', linked.map((p) => p.model_id).join() === 'parakeet-tdt-0.6b,gigaam-v2', JSON.stringify(linked));
    check('link carries folder and files', linked[0]?.dir_name === 'parakeet-tdt-0.6b' && linked[0]?.files?.[0]?.local_name === 'encoder.onnx', JSON.stringify(linked[0]));
    const written = engineCalls(calls, 'set_setting').map((p) => `${p.key}=${p.value}`);
    check('first model written to the settings', ['parakeet_model=parakeet-tdt-0.6b', 'model_size=parakeet-tdt-0.6b', 'service=parakeet'].every((w) => written.includes(w)), written.join());
    check('linked toast', (await bodyText(page)).includes('Linked model Parakeet TDT 0.6B'), 'no toast');

    // A download failure, its Retry, and a cancelled download.
    bridge.emit('bv:download_error', { model_id: 'small', error: 'Insufficient disk space: 1 MB free', code: 'storage' });
    await waitFor(page, async () => (await count(page, '[role=alertdialog]')) === 1);
    const failure = (await text(page, '[role=alertdialog]')) ?? '';
    check('download error dialog', failure.includes('Model download error') && failure.includes('Not enough disk space for this model'), failure.replace(/\n/g, ' | '));
    await page.evaluate(() => [...document.querySelectorAll('[role=alertdialog] button')].find((b) => b.textContent.trim() === 'Retry')?.click());
    await waitFor(page, async () => engineCalls(calls, 'download_model').length > 0);
    const retry = engineCalls(calls, 'download_model');
    check('Retry downloads the model again', JSON.stringify(retry) === JSON.stringify([{ model_id: 'small', service: 'whisper-cpp' }]), JSON.stringify(retry));
    await page.keyboard.press('Escape');
    await advance(page, 300);
    bridge.emit('bv:download_error', { model_id: 'small', error: 'Download cancelled', code: 'cancelled' });
    await advance(page, 300);
    check('a cancelled download shows nothing', (await count(page, '[role=alertdialog]')) === 0, 'a dialog opened');

    // A failed transcription with its audio kept.
    bridge.emit('bv:transcription_error', { error: 'whisper decode failed' });
    const retryButton = () => page.evaluate(() => [...document.querySelectorAll('.toast button')].some((b) => b.textContent.trim() === 'Retry'));
    await waitFor(page, retryButton);
    check('retry toast', await retryButton(), 'no Retry button');
    await page.evaluate(() => [...document.querySelectorAll('.toast button')].find((b) => b.textContent.trim() === 'Retry')?.click());
    await waitFor(page, async () => engineCalls(calls, 'retry_transcription').length > 0);
    check('Retry sends retry_transcription', engineCalls(calls, 'retry_transcription').length === 1, 'not sent');

    bridge.emit('bv:recording_error', { error: 'Model loading error: Model is loading, please wait.', code: 'busy', reason: 'model_still_loading' });
    await advance(page, 200);
    check('model-loading notice', (await bodyText(page)).includes('Model is loading, please wait…'), 'no notice');

    bridge.emit('bv:gpu_fallback', { model: 'base', reason: 'no Vulkan device' });
    bridge.emit('bv:gpu_fallback', { model: 'base', reason: 'no Vulkan device' });
    await advance(page, 200);
    const gpuToasts = await page.evaluate(() => [...document.querySelectorAll('.toast')].filter((t) => t.textContent.includes('GPU is unavailable — recognition is running on the CPU (slower).')).length);
    check('one GPU-fallback toast', gpuToasts === 1, `${gpuToasts} toasts`);

    // The balance, 10 s after the window started. The page waits on no bridge
    // answer until then, so its clock moves on in larger steps.
    await advance(page, 9000, 250);
    await waitFor(page, async () => engineCalls(calls, 'get_openrouter_balance').length > 0);
    check('balance asked once', engineCalls(calls, 'get_openrouter_balance').length === 1, `${engineCalls(calls, 'get_openrouter_balance').length} times`);
    const lowBalance = 'OpenRouter balance low: $0.42 left. Top up so post-processing keeps working.';
    await waitFor(page, async () => (await bodyText(page)).includes(lowBalance));
    check('low-balance toast', (await bodyText(page)).includes('OpenRouter balance low: $0.42 left. Top up so post-processing keeps working.'), 'no toast');
    check('wizard: no page errors', errors.length === 0, errors.join('; '));
  } finally {
    await context.close();
    await bridge.close();
  }
}

async function nothingFoundChecks(browser, dist) {
  const { calls, commands } = backEnd(
    { theme: 'light', onboarding_completed: false, llm_provider: 'ollama', llm_api_key_openrouter: 'sk-or-test' },
    {},
    { get_models: ok({ models: [] }), find_external_engine_models: ok({ models: [] }) },
  );
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const { context, page } = await enterWizard(browser, bridge);
  try {
    bridge.emit('bv:no_models_available', { service: 'whisper-cpp' });
    await waitFor(page, async () => (await bodyText(page)).includes('No speech recognition models installed.'));
    check(
      'how-to toast when nothing is found',
      (await bodyText(page)).includes('No speech recognition models installed. Open Settings → Recognition → Model catalog to download one.'),
      'no toast',
    );
    check('no dialog when nothing is found', (await count(page, '.external-models')) === 0, 'dialog open');
    // The same 10 s timer, moved on in the same larger steps.
    await advance(page, 11_000, 250);
    check('ollama: no balance asked', engineCalls(calls, 'get_openrouter_balance').length === 0, 'asked');
  } finally {
    await context.close();
    await bridge.close();
  }
}

async function oneLoadChecks(browser, dist) {
  const { calls, commands } = backEnd(
    { theme: 'dark', onboarding_completed: true, service: 'whisper-cpp' },
    {},
    {
      get_models: ok({ models: [{ id: 'small', name: 'Small', service: 'whisper-cpp', is_installed: true, is_loaded: false }] }),
      load_model: (params) => ({ ok: true, value: { model_id: params.model_id } }),
    },
  );
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const bar = await openMain(browser, bridge, BAR_VIEWPORT);
  const settingsPage = await openMain(browser, bridge, SETTINGS_VIEWPORT, { query: '?mode=settings&prewarm=1', label: 'settings' });
  try {
    bridge.emit('bv:fully_ready', null);
    await advance(bar.page, 1500);
    await advance(settingsPage.page, 200);
    const settingsReady = () => calls.some((c) => c.cmd === 'plugin:event|emit' && c.args.event === 'bv:settings_window_ready');
    await waitFor(settingsPage.page, async () => settingsReady());
    check('settings page ready', settingsReady(), 'never announced');
    bridge.emit('bv:download_completed', { model_id: 'small', path: '/m/ggml-small.bin', size: 1 });
    await advance(bar.page, 500);
    await advance(settingsPage.page, 500);
    const loads = engineCalls(calls, 'load_model');
    check('one load for one finished download', loads.length === 1 && loads[0].model_id === 'small', JSON.stringify(loads));
  } finally {
    await bar.context.close();
    await settingsPage.context.close();
    await bridge.close();
  }
}

await runBrowserSuite('main-window-events', checks, async (browser, dist) => {
  await wizardChecks(browser, dist);
  await nothingFoundChecks(browser, dist);
  await oneLoadChecks(browser, dist);
});
