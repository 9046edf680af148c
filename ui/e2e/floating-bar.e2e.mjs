#!/usr/bin/env node
// The floating bar on the built interface against the fake bridge, with a
// fake clock: its idle titles (hotkey label, readiness), recording (stop
// button, cancel corner, timer chip, level glow), processing, the success
// flash, LLM work and its cancel, a refused start with the error overlay,
// fullscreen hiding, and the window placement (restore, centring, following
// the cursor's monitor, click-through margins, the drag handle, saving after
// a move). Writes screenshots of the idle, recording, processing, error and
// LLM states per theme to BRIMVALE_UI_SHOTS_DIR (default build/ui-shots).
// The last line is "floating-bar: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { advance, attribute, backEnd, click, count, createChecks, openMain, runBrowserSuite, text } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const THEMES = ['dark', 'light', 'cream'];
const BAR_VIEWPORT = { width: 176, height: 106 };
const checks = createChecks();
const { check } = checks;

const ok = (value) => () => ({ ok: true, value });
const fail = (error) => () => ({ ok: false, error });
const MONITORS = [
  { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, workArea: { left: 0, top: 0, right: 1920, bottom: 1040 } },
  { position: { x: 1920, y: 0 }, size: { width: 1920, height: 1080 }, workArea: { left: 1920, top: 0, right: 3840, bottom: 1080 } },
];
const DEVICES = { devices: [{ index: 0, name: 'Headset Microphone', is_input: true, is_output: false, is_default: true }] };

const PILL = '.floating-bar';
const engineCalls = (calls, command) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === command).map((c) => c.args.params);
const shellCalls = (calls, cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
async function waitFor(page, condition, ms = 2000) {
  for (let waited = 0; waited < ms && !(await condition()); waited += 50) await advance(page, 50);
}
const settingChanged = (bridge, key, value) => bridge.emit('bv:settings_changed', { key, value });

async function openBar(browser, dist, settings, engine = {}, shell = {}) {
  const { calls, commands } = backEnd(
    { onboarding_completed: true, service: 'openai', hotkey_combination: ['ctrl', 'alt', 'space'], ...settings },
    {
      get_monitors_work_area: ok(MONITORS),
      'plugin:window|outer_position': ok({ x: 700, y: 900 }),
      'plugin:window|outer_size': ok({ width: 176, height: 106 }),
      'plugin:window|inner_position': ok({ x: 700, y: 900 }),
      'plugin:window|cursor_position': ok({ x: 701, y: 901 }),
      'plugin:window|available_monitors': ok(MONITORS.map((m) => ({ ...m, scale_factor: 1 }))),
      crashed_last_run: ok(false),
      ...shell,
    },
    { get_audio_devices: ok(DEVICES), get_models: ok({ models: [] }), ...engine },
  );
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const session = await openMain(browser, bridge, BAR_VIEWPORT, { deviceScaleFactor: 2 });
  bridge.emit('bv:fully_ready', null);
  await session.page.waitForTimeout(50);
  await waitFor(session.page, async () => (await count(session.page, PILL)) === 1, 3000);
  await advance(session.page, 300);
  return { ...session, bridge, calls };
}

const shot = (page, name) => page.screenshot({ path: join(shotsDir, `bar-${name}.png`), omitBackground: true });

async function statesChecks(browser, dist, theme) {
  const bar = await openBar(browser, dist, { theme }, { start_recording: fail('Failed to start capture: device busy') });
  const { page, bridge, calls } = bar;
  const mark = theme === 'dark';
  try {
    check(`${theme}: idle pill`, (await attribute(page, PILL, 'data-bar-state')) === 'idle', await attribute(page, PILL, 'data-bar-state'));
    check(`${theme}: labelled`, (await attribute(page, PILL, 'aria-label')) === 'Recording controls', await attribute(page, PILL, 'aria-label'));
    const micTitle = () => attribute(page, '[data-mic-state]', 'title');
    if (mark) {
      check('hotkey in the mic title', (await micTitle()) === 'Press Ctrl + Alt + Space to dictate', await micTitle());
      settingChanged(bridge, 'hotkey_combination', ['control', 'capslock', 'f9']);
      await advance(page, 100);
      check('new hotkey in the mic title', (await micTitle()) === 'Press Ctrl + CapsLock + F9 to dictate', await micTitle());
      settingChanged(bridge, 'service', 'whisper-cpp');
      await advance(page, 100);
      check('not-ready title', (await micTitle()) === 'Model not loaded yet — pick or load a model to dictate', await micTitle());
      check('not-ready style', (await attribute(page, PILL, 'class')).includes('not-ready'), await attribute(page, PILL, 'class'));
      settingChanged(bridge, 'service', 'openai');
      await advance(page, 100);
    }
    await shot(page, `idle-${theme}`);

    bridge.emit('bv:recording_started', { stop_on_release: false });
    await advance(page, 100);
    await waitFor(page, async () => (await attribute(page, PILL, 'data-bar-state')) === 'recording');
    check(`${theme}: recording`, (await attribute(page, PILL, 'data-bar-state')) === 'recording', await attribute(page, PILL, 'data-bar-state'));
    check(`${theme}: stop button`, (await count(page, 'button[title="Stop recording"]')) === 1, 'none');
    check(`${theme}: cancel corner`, (await count(page, 'button.cancel-corner[title="Cancel"]')) === 1, 'none');
    // In one step: the fake clock also follows real time, which small steps would add up.
    await page.clock.runFor(7000);
    check(`${theme}: timer chip`, (await text(page, '.rec-timer-chip')) === '0:07', await text(page, '.rec-timer-chip'));
    bridge.emit('bv:audio_level', { level: 0.75 });
    await advance(page, 100);
    const style = (await attribute(page, PILL, 'style')) ?? '';
    check(`${theme}: 22 px red glow`, /box-shadow: rgba\(239, 68, 68, 0\.62\d\) 0px 0px 22px/.test(style), style);
    await advance(page, 400);
    await shot(page, `recording-${theme}`);
    if (mark) {
      bridge.emit('bv:recording_started', { stop_on_release: true });
      await advance(page, 100);
      check('hold-to-talk: no stop button', (await count(page, 'button[title="Stop recording"]')) === 0, 'shown');
    }

    bridge.emit('bv:recording_stopped', {});
    bridge.emit('bv:transcription_started', null);
    await advance(page, 200);
    await waitFor(page, async () => (await attribute(page, PILL, 'data-bar-state')) === 'processing');
    check(`${theme}: processing`, (await attribute(page, PILL, 'data-bar-state')) === 'processing', await attribute(page, PILL, 'data-bar-state'));
    check(`${theme}: mic disabled`, (await page.evaluate(() => document.querySelector('[data-mic-state]')?.disabled)) === true, 'enabled');
    check(`${theme}: reset corner`, (await count(page, 'button[title="Reset — cancel this transcription"]')) === 1, 'none');
    await advance(page, 300);
    await shot(page, `processing-${theme}`);

    bridge.emit('bv:transcription_completed', { text: 'hi', auto_insert: true });
    await advance(page, 100);
    await waitFor(page, async () => (await attribute(page, PILL, 'data-bar-state')) === 'idle');
    check(`${theme}: idle after completion`, (await attribute(page, PILL, 'data-bar-state')) === 'idle', await attribute(page, PILL, 'data-bar-state'));
    check(`${theme}: success flash`, (await attribute(page, PILL, 'class')).includes('success-active'), await attribute(page, PILL, 'class'));
    await advance(page, 500);
    check(`${theme}: flash over after 500 ms`, !(await attribute(page, PILL, 'class')).includes('success-active'), 'still flashing');

    bridge.emit('bv:llm_processing', { active: true });
    await advance(page, 300);
    check(`${theme}: llm-active`, (await attribute(page, PILL, 'class')).includes('llm-active'), await attribute(page, PILL, 'class'));
    check(`${theme}: live region`, (await text(page, '[aria-live=polite]')) === 'AI enhancing…', await text(page, '[aria-live=polite]'));
    await shot(page, `llm-${theme}`);
    await click(page, 'button.llm-cancel');
    await waitFor(page, async () => engineCalls(calls, 'cancel_llm_postprocess').length > 0);
    check(`${theme}: LLM cancel sent`, engineCalls(calls, 'cancel_llm_postprocess').length === 1, 'not sent');
    check(`${theme}: LLM overlay gone`, !(await attribute(page, PILL, 'class')).includes('llm-active'), 'still active');

    await click(page, '[data-mic-state="idle"]');
    await waitFor(page, async () => (await count(page, '.error-overlay')) === 1);
    check(`${theme}: start_recording sent`, engineCalls(calls, 'start_recording').length === 1, 'not sent');
    check(`${theme}: error overlay`, (await text(page, '.error-overlay .error-label')) === 'Error', await text(page, '.error-overlay .error-label'));
    await advance(page, 600);
    await shot(page, `error-${theme}`);
    if (mark) {
      await click(page, '.error-overlay .error-label');
      await waitFor(page, async () => (await text(page, '.error-overlay .error-label')) === 'Copied');
      const clip = await page.evaluate(() => navigator.clipboard.readText());
      check('error copied', clip === 'Failed to start capture: device busy', JSON.stringify(clip));
      check('Copied shown', (await text(page, '.error-overlay .error-label')) === 'Copied', await text(page, '.error-overlay .error-label'));
      await click(page, '.error-overlay .error-dismiss');
      await advance(page, 100);
      check('Dismiss removes the overlay', (await count(page, '.error-overlay')) === 0, 'still there');

      const hides = () => shellCalls(calls, 'plugin:window|hide').length;
      const shows = () => shellCalls(calls, 'plugin:window|show').length;
      const [hidden, shown] = [hides(), shows()];
      bridge.emit('bv:fullscreen_changed', true);
      await advance(page, 100);
      check('fullscreen hides the idle bar', hides() === hidden + 1, `${hides() - hidden} hides`);
      bridge.emit('bv:fullscreen_changed', false);
      await page.clock.runFor(200);
      check('not shown before 400 ms', shows() === shown, 'shown early');
      await page.clock.runFor(300);
      await page.waitForTimeout(100);
      check('shown again about 400 ms later', shows() === shown + 1, `${shows() - shown} shows`);
    }
    check(`${theme}: no page errors`, bar.errors.length === 0, bar.errors.join('; '));
  } finally {
    await bar.context.close();
    await bridge.close();
  }
}

async function placementChecks(browser, dist) {
  // A saved place on a monitor is used; one off every monitor centres the bar.
  for (const [x, y, restored] of [
    [800, 950, true],
    [5000, 950, false],
  ]) {
    const bar = await openBar(browser, dist, { theme: 'dark', floating_bar_x: x, floating_bar_y: y });
    // The place is restored while the window switches to the bar size, just before it shows.
    await waitFor(bar.page, async () => shellCalls(bar.calls, 'plugin:window|set_position').length + shellCalls(bar.calls, 'plugin:window|center').length > 0, 3000);
    const moved = shellCalls(bar.calls, 'plugin:window|set_position').some((a) => a.value?.x === x && a.value?.y === y);
    const centred = shellCalls(bar.calls, 'plugin:window|center').length > 0;
    check(`saved place ${x},${y} ${restored ? 'restored' : 'centred'}`, restored ? moved && !centred : centred && !moved, JSON.stringify({ moved, centred }));
    await bar.context.close();
    await bar.bridge.close();
  }

  const bar = await openBar(
    browser,
    dist,
    { theme: 'dark', floating_bar_position_mode: 'follow_cursor', floating_bar_x: 800, floating_bar_y: 950 },
    {},
    { get_cursor_monitor_center: ok({ x: 2792, y: 974, monitorX: 1920, monitorY: 0 }) },
  );
  const { page, bridge, calls } = bar;
  try {
    bridge.emit('bv:recording_started', { stop_on_release: false });
    await waitFor(page, async () => shellCalls(calls, 'plugin:window|set_position').some((a) => a.value?.x === 2792));
    check('recording start moves the bar to the cursor monitor', shellCalls(calls, 'plugin:window|set_position').some((a) => a.value?.x === 2792 && a.value?.y === 974), JSON.stringify(shellCalls(calls, 'plugin:window|set_position')));
    bridge.emit('bv:recording_stopped', {});
    await advance(page, 200);

    // The drag handle starts the native drag.
    await page.evaluate(() => document.querySelector('button.drag-handle')?.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 })));
    await waitFor(page, async () => shellCalls(calls, 'plugin:window|start_dragging').length > 0);
    check('handle starts the native drag', shellCalls(calls, 'plugin:window|start_dragging').length === 1, 'not started');
    check('handle labelled', (await attribute(page, 'button.drag-handle', 'title')) === 'Drag to move window', await attribute(page, 'button.drag-handle', 'title'));

    // A moved window is saved 500 ms later, per monitor in follow_cursor.
    const saves = () => engineCalls(calls, 'bulk_update_settings');
    bridge.emit('window://moved', { x: 700, y: 900 });
    // Half-way (the fake clock also follows real time, so the margin is wide).
    await page.clock.runFor(250);
    check('not saved before 500 ms', saves().length === 0, JSON.stringify(saves()));
    await advance(page, 300);
    await waitFor(page, async () => saves().length > 0);
    const saved = saves()[0]?.updates;
    check(
      'position saved after the move',
      saved?.floating_bar_x === 700 && saved?.floating_bar_y === 900 && saved?.floating_bar_monitor_positions?.['0_0']?.x === 700,
      JSON.stringify(saves()),
    );
  } finally {
    await bar.context.close();
    await bridge.close();
  }
}

async function clickThroughBack(browser, dist) {
  // The fake shell reports the cursor over the pill's centre: polling ends the pass-through.
  let cursor = { x: 700 + 1, y: 900 + 1 };
  const bar = await openBar(browser, dist, { theme: 'dark' }, {}, { 'plugin:window|cursor_position': () => ({ ok: true, value: cursor }) });
  const { page, calls } = bar;
  try {
    const ignore = () => shellCalls(calls, 'plugin:window|set_ignore_cursor_events').map((a) => a.value);
    await page.mouse.move(3, 3);
    await advance(page, 300);
    const during = ignore();
    check('margin hover ignores the cursor', during.at(-1) === true, JSON.stringify(during));
    const centre = await page.evaluate((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    }, PILL);
    cursor = { x: 700 + centre.x, y: 900 + centre.y };
    await advance(page, 300);
    check('cursor back over the pill takes it again', ignore().at(-1) === false, JSON.stringify(ignore()));
  } finally {
    await bar.context.close();
    await bar.bridge.close();
  }
}

await runBrowserSuite('floating-bar', checks, async (browser, dist) => {
  mkdirSync(shotsDir, { recursive: true });
  for (const theme of THEMES) await statesChecks(browser, dist, theme);
  await placementChecks(browser, dist);
  await clickThroughBack(browser, dist);
});
