#!/usr/bin/env node
// The floating bar on the built interface against the fake bridge, with a
// fake clock: its idle titles (hotkey label, readiness), recording (stop
// button, cancel corner, timer chip, level glow), processing, the success
// flash, LLM work and its cancel, a refused start with the error overlay,
// fullscreen hiding, and the window placement (restore, centring, following
// the cursor's monitor, click-through margins, the drag handle, saving after
// a move), and the windows the bar opens: the tooltip (download with the
// mic's busy percent, below the pill at the monitor's top, live preview,
// crash notice and Show log, voice command, a redirected insert failure, a
// silence notice, the CPU-downgrade offer) and the right-click menu, each
// window's page opened from the URL the bar gave it; and the update dot once
// the update store knows an offer. Writes screenshots of the idle,
// recording, processing, error and LLM states, and of the bar with its
// download tooltip and with its menu, per theme to BRIMVALE_UI_SHOTS_DIR
// (default build/ui-shots).
// The last line is "floating-bar: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { advance, attribute, backEnd, click, count, createChecks, deliver, heldUntil, openMain, runBrowserSuite, settledShot, text } from './page-session.mjs';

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
// Waits for `condition`, moving the fake clock on by up to `ms`; an event the
// fake bridge sent may still be on its way on a loaded machine, so the wait
// then goes on in real time (up to 15 s) with the clock held still. The clock
// moves `step` ms between two looks; a wait for a timer of whole seconds moves
// it in larger steps.
async function waitFor(page, condition, ms = 2000, step = 50) {
  for (let waited = 0; waited < ms; waited += step) {
    if (await condition()) return;
    await advance(page, step, step);
  }
  const deadline = Date.now() + 15000;
  while (!(await condition()) && Date.now() < deadline) await page.waitForTimeout(50);
}
const settingChanged = (page, bridge, key, value) => deliver(page, bridge, 'bv:settings_changed', { key, value });

async function openBar(browser, dist, settings, engine = {}, shell = {}) {
  // Events a page sends (the tooltip's and the menu's) reach every page, as the shell's do.
  let relay = () => {};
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
      'plugin:event|emit': ({ event, payload }) => {
        relay(event, payload);
        return { ok: true, value: null };
      },
      ...shell,
    },
    { get_audio_devices: ok(DEVICES), get_models: ok({ models: [] }), ...engine },
  );
  const bridge = await startFakeBridge({ distDir: dist, commands });
  relay = (event, payload) => bridge.emit(event, payload);
  const session = await openMain(browser, bridge, BAR_VIEWPORT, { deviceScaleFactor: 2, paused: true });
  await deliver(session.page, bridge, 'bv:fully_ready', null);
  await waitFor(session.page, async () => (await count(session.page, PILL)) === 1, 3000);
  await advance(session.page, 300);
  return { ...session, bridge, calls };
}

const shot = (page, name) => settledShot(page, { path: join(shotsDir, `bar-${name}.png`), omitBackground: true });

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
      await settingChanged(page, bridge, 'hotkey_combination', ['control', 'capslock', 'f9']);
      await advance(page, 100);
      check('new hotkey in the mic title', (await micTitle()) === 'Press Ctrl + CapsLock + F9 to dictate', await micTitle());
      await settingChanged(page, bridge, 'service', 'whisper-cpp');
      await advance(page, 100);
      check('not-ready title', (await micTitle()) === 'Model not loaded yet — pick or load a model to dictate', await micTitle());
      check('not-ready style', (await attribute(page, PILL, 'class')).includes('not-ready'), await attribute(page, PILL, 'class'));
      await settingChanged(page, bridge, 'service', 'openai');
      await advance(page, 100);
    }
    await shot(page, `idle-${theme}`);

    await deliver(page, bridge, 'bv:recording_started', { stop_on_release: false });
    await advance(page, 100);
    await waitFor(page, async () => (await attribute(page, PILL, 'data-bar-state')) === 'recording');
    check(`${theme}: recording`, (await attribute(page, PILL, 'data-bar-state')) === 'recording', await attribute(page, PILL, 'data-bar-state'));
    check(`${theme}: stop button`, (await count(page, 'button[title="Stop recording"]')) === 1, 'none');
    check(`${theme}: cancel corner`, (await count(page, 'button.cancel-corner[title="Cancel"]')) === 1, 'none');
    // The bar's clock moves only with the test: 7 s of page time, whatever the machine's speed.
    await page.clock.runFor(7000);
    check(`${theme}: timer chip`, (await text(page, '.rec-timer-chip')) === '0:07', await text(page, '.rec-timer-chip'));
    await deliver(page, bridge, 'bv:audio_level', { level: 0.75 });
    // The glow eases toward the level on the wave's frames, the first of them
    // a frame after the level came: on its way after 150 ms of page time,
    // settled after 650.
    await advance(page, 150);
    const easing = (await attribute(page, PILL, 'style')) ?? '';
    check(`${theme}: the glow on its way`, /box-shadow: rgba\(239, 68, 68, 0\.[45]\d*\) 0px 0px 1[6-9]px/.test(easing), easing);
    await advance(page, 500);
    const style = (await attribute(page, PILL, 'style')) ?? '';
    check(`${theme}: 22 px red glow`, /box-shadow: rgba\(239, 68, 68, 0\.62\d\) 0px 0px 22px/.test(style), style);
    await shot(page, `recording-${theme}`);
    if (mark) {
      await deliver(page, bridge, 'bv:recording_started', { stop_on_release: true });
      await waitFor(page, async () => (await count(page, 'button[title="Stop recording"]')) === 0, 100);
      check('hold-to-talk: no stop button', (await count(page, 'button[title="Stop recording"]')) === 0, 'shown');
    }

    await deliver(page, bridge, 'bv:recording_stopped', {});
    await deliver(page, bridge, 'bv:transcription_started', null);
    await advance(page, 200);
    await waitFor(page, async () => (await attribute(page, PILL, 'data-bar-state')) === 'processing');
    check(`${theme}: processing`, (await attribute(page, PILL, 'data-bar-state')) === 'processing', await attribute(page, PILL, 'data-bar-state'));
    check(`${theme}: mic disabled`, (await page.evaluate(() => document.querySelector('[data-mic-state]')?.disabled)) === true, 'enabled');
    check(`${theme}: reset corner`, (await count(page, 'button[title="Reset — cancel this transcription"]')) === 1, 'none');
    await advance(page, 300);
    await shot(page, `processing-${theme}`);

    await deliver(page, bridge, 'bv:transcription_completed', { text: 'hi', auto_insert: true });
    await advance(page, 100);
    await waitFor(page, async () => (await attribute(page, PILL, 'data-bar-state')) === 'idle');
    check(`${theme}: idle after completion`, (await attribute(page, PILL, 'data-bar-state')) === 'idle', await attribute(page, PILL, 'data-bar-state'));
    check(`${theme}: success flash`, (await attribute(page, PILL, 'class')).includes('success-active'), await attribute(page, PILL, 'class'));
    await advance(page, 500);
    check(`${theme}: flash over after 500 ms`, !(await attribute(page, PILL, 'class')).includes('success-active'), 'still flashing');

    await deliver(page, bridge, 'bv:llm_processing', { active: true });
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
      await deliver(page, bridge, 'bv:fullscreen_changed', true);
      await advance(page, 100);
      check('fullscreen hides the idle bar', hides() === hidden + 1, `${hides() - hidden} hides`);
      await deliver(page, bridge, 'bv:fullscreen_changed', false);
      await page.clock.runFor(200);
      check('not shown before 400 ms', shows() === shown, 'shown early');
      await page.clock.runFor(300);
      await heldUntil(page, async () => shows() > shown);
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
    await deliver(page, bridge, 'bv:recording_started', { stop_on_release: false });
    await waitFor(page, async () => shellCalls(calls, 'plugin:window|set_position').some((a) => a.value?.x === 2792));
    check('recording start moves the bar to the cursor monitor', shellCalls(calls, 'plugin:window|set_position').some((a) => a.value?.x === 2792 && a.value?.y === 974), JSON.stringify(shellCalls(calls, 'plugin:window|set_position')));
    await deliver(page, bridge, 'bv:recording_stopped', {});
    await advance(page, 200);

    // The drag handle starts the native drag.
    await page.evaluate(() => document.querySelector('button.drag-handle')?.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 })));
    await waitFor(page, async () => shellCalls(calls, 'plugin:window|start_dragging').length > 0);
    check('handle starts the native drag', shellCalls(calls, 'plugin:window|start_dragging').length === 1, 'not started');
    check('handle labelled', (await attribute(page, 'button.drag-handle', 'title')) === 'Drag to move window', await attribute(page, 'button.drag-handle', 'title'));

    // A moved window is saved 500 ms later, per monitor in follow_cursor.
    const saves = () => engineCalls(calls, 'bulk_update_settings');
    await deliver(page, bridge, 'window://moved', { x: 700, y: 900 });
    // Half-way.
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

// The tooltip and the context menu as the bar opens them: the windows it asks
// the shell for, and their own pages opened from the URLs it gives them.
const BAR_AT = { x: 700, y: 900 };
const created = (calls, label) => shellCalls(calls, 'plugin:webview|create_webview_window').map((a) => a.options).filter((o) => o?.label === label);
const destroyed = (calls, label) => shellCalls(calls, 'plugin:window|destroy').filter((a) => a.label === label).length;
const lastFor = (calls, cmd, label) => shellCalls(calls, cmd).filter((a) => a.label === label).at(-1)?.value;
const query = (options) => new URLSearchParams(options.url.split('?')[1] ?? '');
const pillBox = (page) =>
  page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  }, PILL);

/** The page of a window the bar created, as the shell gives each window its webview. */
async function openPopupPage(bar, options) {
  const page = await bar.context.newPage();
  await page.setViewportSize({ width: options.width, height: options.height });
  page.on('pageerror', (e) => bar.errors.push(`[${options.label}] ${e.message}`));
  await page.goto(`http://127.0.0.1:${bar.bridge.port}/${options.url}#token=${bar.bridge.token}&label=${options.label}`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelector('[data-view]') !== null, null, { polling: 50 });
  await advance(page, 300);
  return page;
}

/** One picture of windows where the shell would put them, over a plain desktop. */
async function desktopShot(browser, name, windows) {
  const margin = 16;
  const left = Math.min(...windows.map((w) => w.x)) - margin;
  const top = Math.min(...windows.map((w) => w.y)) - margin;
  const width = Math.max(...windows.map((w) => w.x + w.width)) + margin - left;
  const height = Math.max(...windows.map((w) => w.y + w.height)) + margin - top;
  const page = await browser.newPage({ viewport: { width, height }, deviceScaleFactor: 2 });
  const images = windows
    .map((w) => `<img src="data:image/png;base64,${w.png.toString('base64')}" style="position:absolute;left:${w.x - left}px;top:${w.y - top}px;width:${w.width}px;height:${w.height}px">`)
    .join('');
  await page.setContent(`<body style="margin:0;background:linear-gradient(135deg,#4b5563,#9ca3af)">${images}</body>`);
  await settledShot(page, { path: join(shotsDir, `bar-${name}.png`) });
  await page.close();
}

async function downloadAndMenuChecks(browser, dist, theme) {
  const bar = await openBar(browser, dist, { theme });
  const { page, bridge, calls } = bar;
  const mark = theme === 'dark';
  const popups = [];
  try {
    await deliver(page, bridge, 'bv:download_progress', { model_id: 'small', percent: 37, speed_mbps: 0.5, eta_seconds: 90 });
    await waitFor(page, async () => created(calls, 'tooltip').length > 0);
    check(`${theme}: busy ring on the mic`, (await count(page, '.mic-slot .busy-ring')) === 1, 'no ring');
    check(`${theme}: busy ring with 37`, (await text(page, '.mic-slot .busy-percent')) === '37', await text(page, '.mic-slot .busy-percent'));
    const pill = await pillBox(page);
    const tip = created(calls, 'tooltip')[0];
    const x = Math.round(BAR_AT.x + pill.left + pill.width / 2 - 120);
    const y = Math.round(BAR_AT.y + pill.top - 140 - 6);
    check(`${theme}: download tooltip 240 x 140 centred 6 px above the pill, hidden until its page fits it`,
      tip?.width === 240 && tip?.height === 140 && tip?.x === x && tip?.y === y && tip?.visible === false && tip?.focus === false,
      JSON.stringify({ tip: tip && { x: tip.x, y: tip.y, width: tip.width, height: tip.height }, x, y }));
    check(`${theme}: tooltip in the bar's theme`, query(tip).get('theme') === theme, query(tip).get('theme'));
    const tipPage = await openPopupPage(bar, tip);
    popups.push(tipPage);
    const shown = await text(tipPage, '.tooltip-root');
    for (const part of ['Downloading', 'small', '37%', '512 KB/s', '1m 30s']) check(`${theme}: download tooltip shows "${part}"`, shown?.includes(part), JSON.stringify(shown));
    await advance(page, 300);
    const barPng = await settledShot(page, { omitBackground: true });
    await desktopShot(browser, `download-tooltip-${theme}`, [
      { png: barPng, ...BAR_AT, ...BAR_VIEWPORT },
      { png: await settledShot(tipPage, { omitBackground: true }), x: tip.x, y: tip.y, width: tip.width, height: tip.height },
    ]);

    // A right-click on the pill: the hidden menu window, placed and shown once its page measured itself.
    const at = { x: pill.left + pill.width / 2, y: pill.top + pill.height / 2 };
    await page.evaluate(([s, x, y]) => document.querySelector(s).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 2 })), [PILL, at.x, at.y]);
    await waitFor(page, async () => created(calls, 'contextmenu').length > 0);
    const menu = created(calls, 'contextmenu')[0];
    check(`${theme}: right-click on the pill creates the hidden menu window`,
      menu?.visible === false && menu?.width === 280 && menu?.height === 560 && menu?.url === 'index.html?mode=contextmenu', JSON.stringify(menu));
    const menuPage = await openPopupPage(bar, menu);
    popups.push(menuPage);
    await waitFor(page, async () => shellCalls(calls, 'plugin:window|show').some((a) => a.label === 'contextmenu'), 3000);
    const size = lastFor(calls, 'plugin:window|set_size', 'contextmenu');
    const place = lastFor(calls, 'plugin:window|set_position', 'contextmenu');
    check(`${theme}: menu shown 8 px above the pill`,
      size && place && place.y + size.height === Math.round(BAR_AT.y + pill.top) - 8 && place.x === Math.round(BAR_AT.x + at.x),
      JSON.stringify({ size, place, pill }));
    const items = await menuPage.evaluate(() => [...document.querySelectorAll('.context-menu-card .menu-item')].map((e) => e.innerText.trim()));
    check(`${theme}: menu items`, items.includes('Transcribe from files') && items.includes('Settings') && items.at(-1) === 'Exit', JSON.stringify(items));
    if (size && place) {
      await menuPage.setViewportSize({ width: size.width, height: size.height });
      await advance(page, 200);
      await desktopShot(browser, `context-menu-${theme}`, [
        { png: barPng, ...BAR_AT, ...BAR_VIEWPORT },
        { png: await settledShot(menuPage, { omitBackground: true }), ...place, ...size },
      ]);
    }
    if (mark) {
      // The menu's actions that the bar answers.
      await deliver(page, bridge, 'context-menu:open-logs', null);
      await waitFor(page, async () => engineCalls(calls, 'open_logs_folder').length > 0);
      check('menu "Logs folder" opens the logs folder', engineCalls(calls, 'open_logs_folder').length === 1, 'not sent');
      await deliver(page, bridge, 'context-menu:load-file', null);
      await advance(page, 100);
    }
    check(`${theme}: no page errors with the tooltip and menu`, bar.errors.length === 0, bar.errors.join('; '));
  } finally {
    for (const p of popups) await p.close().catch(() => {});
    await bar.context.close();
    await bridge.close();
  }
}

async function livePreviewChecks(browser, dist) {
  const bar = await openBar(browser, dist, { theme: 'dark', recording_timer_position: 'above_bar' });
  const { page, bridge, calls } = bar;
  const popups = [];
  try {
    await deliver(page, bridge, 'bv:recording_started', { stop_on_release: false });
    await waitFor(page, async () => (await attribute(page, PILL, 'data-bar-state')) === 'recording');
    await deliver(page, bridge, 'bv:live_preview', { active: true, committed: 'Hello', pending: 'wor' });
    await waitFor(page, async () => created(calls, 'tooltip').length > 0);
    const pill = await pillBox(page);
    const tip = created(calls, 'tooltip')[0];
    const y = Math.round(BAR_AT.y + pill.top - 120 - 32);
    check('live preview 320 x 120, 32 px above the pill', tip?.width === 320 && tip?.height === 120 && tip?.y === y, JSON.stringify({ tip: tip && { y: tip.y, width: tip.width, height: tip.height }, y }));
    await waitFor(page, async () => shellCalls(calls, 'plugin:window|set_ignore_cursor_events').some((a) => a.label === 'tooltip'));
    check('live preview ignores the cursor', lastFor(calls, 'plugin:window|set_ignore_cursor_events', 'tooltip') === true,
      JSON.stringify(shellCalls(calls, 'plugin:window|set_ignore_cursor_events')));
    if (tip) {
      const previewPage = await openPopupPage(bar, tip);
      popups.push(previewPage);
      const said = await text(previewPage, '.tt-preview');
      const carets = await count(previewPage, '[data-caret]');
      check('live preview shows "Hello", "wor" and the caret', said?.includes('Hello') && said?.includes('wor') && carets === 1, JSON.stringify({ said, carets }));
    }
    check('no page errors with the live preview', bar.errors.length === 0, bar.errors.join('; '));
  } finally {
    for (const p of popups) await p.close().catch(() => {});
    await bar.context.close();
    await bridge.close();
  }
}

async function tooltipBelowAtTopChecks(browser, dist) {
  const bar = await openBar(browser, dist, { theme: 'dark' }, {}, { 'plugin:window|outer_position': ok({ x: BAR_AT.x, y: 0 }) });
  const { page, bridge, calls } = bar;
  try {
    await deliver(page, bridge, 'bv:download_progress', { model_id: 'small', percent: 37, speed_mbps: 0.5, eta_seconds: 90 });
    await waitFor(page, async () => created(calls, 'tooltip').length > 0);
    const pill = await pillBox(page);
    const tip = created(calls, 'tooltip')[0];
    check('bar at the top of the monitor: tooltip 6 px below the pill', tip?.y === Math.round(pill.top + pill.height + 6), JSON.stringify({ y: tip?.y, pill }));
  } finally {
    await bar.context.close();
    await bridge.close();
  }
}

async function noticeChecks(browser, dist) {
  const bar = await openBar(browser, dist, { theme: 'dark' }, {}, { crashed_last_run: ok(true) });
  const { page, bridge, calls } = bar;
  const tooltips = () => created(calls, 'tooltip');
  const popups = [];
  try {
    // The crash notice, 1.2 s after the bar mounted (the bar has been up about 300 ms here).
    check('no crash notice at once', tooltips().length === 0, JSON.stringify(tooltips()));
    await waitFor(page, async () => tooltips().length > 0, 2000);
    const crash = tooltips()[0];
    check('crash notice opens', crash && query(crash).get('type') === 'crash', JSON.stringify(crash));
    if (crash) {
      const crashPage = await openPopupPage(bar, crash);
      popups.push(crashPage);
      const said = await text(crashPage, '.tooltip-root');
      for (const part of ['Closed unexpectedly', 'Brimvale closed unexpectedly last time.', 'Show log']) check(`crash notice shows "${part}"`, said?.includes(part), JSON.stringify(said));
      await crashPage.evaluate(() => [...document.querySelectorAll('button')].find((b) => b.innerText.trim() === 'Show log')?.click());
      await waitFor(page, async () => engineCalls(calls, 'open_logs_folder').length > 0 && destroyed(calls, 'tooltip') > 0);
      check('Show log opens the logs folder', engineCalls(calls, 'open_logs_folder').length === 1, 'not sent');
      check('Show log closes the notice', destroyed(calls, 'tooltip') > 0, 'not destroyed');
    }

    // A voice command's result: a vc-ok tooltip for 1.5 s.
    await deliver(page, bridge, 'bv:voice_command_executed', { phrase: 'open notes', success: true });
    await heldUntil(page, async () => tooltips().length > 1);
    const voice = tooltips()[1];
    const gone = destroyed(calls, 'tooltip');
    check('voice command tooltip opens', voice && query(voice).get('type') === 'voicecmd', JSON.stringify(voice));
    // Half-way first.
    await advance(page, 700);
    check('voice command tooltip still there before 1.5 s', destroyed(calls, 'tooltip') === gone, 'gone early');
    if (voice) {
      const voicePage = await openPopupPage(bar, voice);
      popups.push(voicePage);
      const said = await text(voicePage, '.tooltip-root');
      check('voice command tooltip is vc-ok', (await count(voicePage, '.vc-ok')) > 0, 'no vc-ok');
      check('voice command tooltip shows "Command" and "open notes"', said?.includes('Command') && said?.includes('open notes'), JSON.stringify(said));
    }
    await waitFor(page, async () => destroyed(calls, 'tooltip') > gone, 1500);
    check('voice command tooltip gone after about 1.5 s', destroyed(calls, 'tooltip') > gone, 'still there');

    // A failed insertion while floating: the warning shows in the tooltip.
    await deliver(page, bridge, 'text:insert_error', { clipboard_fallback: true });
    await waitFor(page, async () => tooltips().length > 2);
    const insert = tooltips()[2];
    check('insert failure shown in the tooltip', insert && query(insert).get('error') === 'Could not insert text — copied to clipboard', JSON.stringify(insert && query(insert).toString()));
    if (insert) {
      const insertPage = await openPopupPage(bar, insert);
      popups.push(insertPage);
      const said = await text(insertPage, '.tooltip-root');
      check('insert failure text on the tooltip page', said?.includes('Could not insert text — copied to clipboard'), JSON.stringify(said));
    }

    // A silence notice (a start refused for want of a model) goes to the open tooltip before the warning.
    const updates = () => shellCalls(calls, 'plugin:event|emit').filter((a) => a.event === 'tooltip:update').map((a) => a.payload);
    const noModel = 'Model not loaded yet — pick or load a model to dictate';
    await deliver(page, bridge, 'bv:recording_error', { error: 'Model load error: No model loaded', code: 'not_found', reason: 'no_model_loaded' });
    await waitFor(page, async () => updates().some((p) => p?.error === noModel));
    check('silence notice sent to the open tooltip', updates().at(-1)?.error === noModel, JSON.stringify(updates()));

    // The CPU-downgrade offer waits for the tooltip to be free, then shows.
    await deliver(page, bridge, 'bv:cpu_downgrade', { target: 'base', target_installed: false });
    await waitFor(page, async () => tooltips().some((o) => query(o).get('type') === 'cpudowngrade'), 12_000, 250);
    const offer = tooltips().find((o) => query(o).get('type') === 'cpudowngrade');
    check('CPU-downgrade offer shown once the tooltip is free', offer && query(offer).get('cpudg_download')?.includes('base'), JSON.stringify(offer && query(offer).toString()));
    check('no page errors with the notices', bar.errors.length === 0, bar.errors.join('; '));
  } finally {
    for (const p of popups) await p.close().catch(() => {});
    await bar.context.close();
    await bridge.close();
  }
}

/** An update the check at start finds: the bar's settings button carries the update dot. */
async function updateDotChecks(browser, dist) {
  const offer = { rid: 1, available: true, version: '0.2.0', currentVersion: '0.1.0', date: null, body: null };
  const { context, page, errors, bridge } = await openBar(browser, dist, { updater_auto_check_enabled: true, updater_last_checked_at: 0 }, {}, {
    'plugin:updater|check': ok(offer),
    'plugin:notification|is_permission_granted': ok(false),
    'plugin:notification|request_permission': ok('denied'),
  });
  try {
    // The automatic check runs 10 s after the start.
    await waitFor(page, async () => (await count(page, '.bar-status-dot.update-dot')) === 1, 15_000, 250);
    check('update found at start: the update dot shows', (await count(page, '.bar-status-dot.update-dot')) === 1, await attribute(page, '.settings-button', 'title'));
    check('update found at start: the settings button says so', (await attribute(page, '.settings-button', 'title')) === 'Update available', await attribute(page, '.settings-button', 'title'));
    check('update dot: no page errors', errors.length === 0, errors.join('; '));
  } finally {
    await context.close();
    await bridge.close();
  }
}

await runBrowserSuite('floating-bar', checks, async (browser, dist) => {
  mkdirSync(shotsDir, { recursive: true });
  for (const theme of THEMES) await statesChecks(browser, dist, theme);
  await placementChecks(browser, dist);
  await clickThroughBack(browser, dist);
  for (const theme of THEMES) await downloadAndMenuChecks(browser, dist, theme);
  await tooltipBelowAtTopChecks(browser, dist);
  await livePreviewChecks(browser, dist);
  await noticeChecks(browser, dist);
  await updateDotChecks(browser, dist);
});
