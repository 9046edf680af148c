#!/usr/bin/env node
// The General settings page in headless Chromium against the fake bridge.
//   Global hotkeys: the stored combination's badges and the highlighted
//   preset; a preset registered without a capture, with its advisory; a
//   capture whose held keys show as badges and whose result registers the
//   repeat shortcut; the revert of a registration whose settings write fails;
//   a hidden page cancelling its capture; the recording highlight.
//   The page: the readiness panel, the defaults and fallbacks of text
//   insertion, the language with its failing write, autostart and run as
//   administrator with their reverts, error reports and their install id,
//   the diagnostics save dialog, and the updates block by state.
// Writes screenshots of the hotkeys section (idle, capturing, error, advisory)
// and of the page (ready, not ready, update available) per theme, and of the
// text insertion section with the uinput paste keys on, to
// BRIMVALE_UI_SHOTS_DIR (default <repository>/build/ui-shots).
// Needs a built interface in BRIMVALE_UI_OUT_DIR or dist/.
// The last line is "general-page: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { backEnd, createChecks, runBrowserSuite, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const VIEWPORT = { width: 900, height: 700 };
// Tall enough for the whole section in one screenshot.
const SHOT_VIEWPORT = { width: 900, height: 1500 };
const WAIT_MS = 10_000;
// A loaded machine may take a while to start a page.
const OPEN_WAIT_MS = 20_000;
const THEMES = ['dark', 'light', 'cream'];
const BASE_SETTINGS = { theme: 'dark', language: 'en', updater_auto_check_enabled: false, onboarding_completed: true };
const LANGUAGE_SWITCH =
  'This combo is a common keyboard-layout shortcut of the desktop — holding it can switch the layout and cut the recording. Add a regular key (e.g. Ctrl + Alt + V).';

const checks = createChecks();
const { check } = checks;

async function waitFor(predicate, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  return false;
}

/** The General page on a fresh fake bridge; `shell` answers IPC commands, `engine` engine commands. */
async function openGeneral(browser, dist, { settings = {}, shell = {}, engine = {}, section = 'general', viewport = VIEWPORT } = {}) {
  const { calls, commands } = backEnd({ ...BASE_SETTINGS, ...settings }, { 'plugin:app|version': () => ({ ok: true, value: '0.1.0' }), ...shell }, engine);
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const context = await browser.newContext({ viewport, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings&section=${section}#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-hotkeys-section] [data-hotkey-row="record"]', { timeout: OPEN_WAIT_MS });
  // Events reach the page only once its event stream is open.
  await waitFor(() => calls.some((c) => c.cmd === 'plugin:event|emit' && c.args.event === 'bv:settings_window_ready'));
  return {
    calls,
    bridge,
    page,
    errors,
    sent: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    writes: (key) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === 'set_setting' && c.args.params.key === key).map((c) => c.args.params.value),
    async close() {
      await context.close();
      await bridge.close();
    },
  };
}

const texts = (page, selector) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent.trim()), selector);
const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.trim() ?? null, selector);
const click = (page, selector) => page.evaluate((s) => document.querySelector(s)?.click(), selector);
const badgesOf = (page, row) => texts(page, `[data-hotkey-row="${row}"] [data-badges] kbd`);

async function badgesAndPresets(browser, dist) {
  const s = await openGeneral(browser, dist, { settings: { hotkey_combination: ['ctrl', 'shift', 'space'] } });
  try {
    check('stored ctrl, shift, space shows three badges', JSON.stringify(await badgesOf(s.page, 'record')) === '["Ctrl","Shift","Space"]', JSON.stringify(await badgesOf(s.page, 'record')));
    check('no preset is highlighted for Ctrl+Shift+Space', (await texts(s.page, '[data-preset][aria-pressed="true"]')).length === 0);
    await click(s.page, '[data-preset="Alt+Shift"]');
    check('a preset registers at once', await waitFor(() => s.sent('update_recording_hotkey').some((a) => a.hotkey === 'Alt+Shift')), JSON.stringify(s.sent('update_recording_hotkey')));
    check('no capture for a preset', s.sent('start_key_capture').length === 0);
    check('the preset is stored', await waitFor(() => JSON.stringify(s.writes('hotkey_combination').at(-1)) === '["alt","shift"]'), JSON.stringify(s.writes('hotkey_combination')));
    check('the preset is highlighted', await waitFor(async () => JSON.stringify(await texts(s.page, '[data-preset][aria-pressed="true"]')) === '["Alt+Shift"]'));
    check('the keyboard-layout advisory shows under the presets', (await textOf(s.page, '[data-advisory]')) === LANGUAGE_SWITCH, await textOf(s.page, '[data-advisory]'));
    check('the check mark shows', (await textOf(s.page, '[data-hotkey-row="record"] [data-success]')) !== null);
    check('hotkey deep link reaches the section', (await s.page.evaluate(() => document.getElementById('hotkeys')?.dataset.tour)) === 'gen-hotkeys');
    // A running hotkey recording highlights the badges.
    s.bridge.emit('hotkey-start-recording', null);
    check('recording highlights the badges', await waitFor(() => s.page.evaluate(() => document.querySelectorAll('[data-hotkey-row="record"] kbd.active').length === 2)));
    s.bridge.emit('hotkey-stop-recording', null);
    check('the highlight ends', await waitFor(() => s.page.evaluate(() => document.querySelectorAll('kbd.active').length === 0)));
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function captureOfRepeat(browser, dist) {
  const s = await openGeneral(browser, dist);
  try {
    await click(s.page, '[data-record="repeat"]');
    check('the capture starts', await waitFor(() => s.sent('start_key_capture').length === 1));
    check('the panel replaces the repeat block', await waitFor(async () => (await textOf(s.page, '[data-capture-panel="repeat"]')) !== null && (await textOf(s.page, '[data-hotkey-row="repeat"]')) === null));
    check('the panel asks for keys', (await textOf(s.page, '[data-capture-hint]')) === 'Press Escape to cancel', await textOf(s.page, '[data-capture-hint]'));
    s.bridge.emit('hotkey-capture-progress', ['Ctrl', 'Alt']);
    check('held keys show as badges', await waitFor(async () => JSON.stringify(await texts(s.page, '[data-capture-panel] kbd')) === '["Ctrl","Alt"]'));
    check('release to confirm', (await textOf(s.page, '[data-capture-hint]')) === 'Release to confirm', await textOf(s.page, '[data-capture-hint]'));
    s.bridge.emit('hotkey-capture-result', { keys: ['Ctrl', 'Alt', 'R'], hotkey: 'Ctrl+Alt+R', cancelled: false });
    check('the result registers the shortcut', await waitFor(() => s.sent('update_repeat_hotkey').some((a) => a.hotkey === 'Ctrl+Alt+R')), JSON.stringify(s.sent('update_repeat_hotkey')));
    check('the shortcut is stored', await waitFor(() => s.writes('repeat_last_hotkey').at(-1) === 'Ctrl+Alt+R'), JSON.stringify(s.writes('repeat_last_hotkey')));
    check('the shortcut shows as badges', await waitFor(async () => JSON.stringify(await badgesOf(s.page, 'repeat')) === '["Ctrl","Alt","R"]'));
    check('with its clear button', (await s.page.getAttribute('[data-clear="repeat"]', 'aria-label')) === 'Clear');

    // A capture whose page turns hidden is cancelled.
    await click(s.page, '[data-record="cancel"]');
    await waitFor(() => s.sent('start_key_capture').length === 2);
    await s.page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    check('a hidden page cancels its capture', await waitFor(() => s.sent('cancel_key_capture').length === 1), JSON.stringify(s.sent('cancel_key_capture')));
    check('and shows the cancel block again', await waitFor(async () => (await textOf(s.page, '[data-capture-panel]')) === null));
    await s.page.evaluate(() => delete document.visibilityState);

    // The panel's Cancel.
    await click(s.page, '[data-record="record"]');
    await waitFor(async () => (await textOf(s.page, '[data-capture-panel="record"]')) !== null);
    await click(s.page, '[data-capture-cancel]');
    check('Cancel ends the capture', await waitFor(() => s.sent('cancel_key_capture').length === 2));
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function revertAfterFailedWrite(browser, dist) {
  const s = await openGeneral(browser, dist, {
    settings: { hotkey_combination: ['ctrl', 'alt'] },
    engine: { set_setting: (p) => (p.key === 'hotkey_combination' ? { ok: false, error: 'Failed to write settings: disk full' } : { ok: true, value: null }) },
  });
  try {
    await click(s.page, '[data-preset="Ctrl+Shift"]');
    check('the registration is undone with the previous combination', await waitFor(() => s.sent('update_recording_hotkey').length === 2), JSON.stringify(s.sent('update_recording_hotkey')));
    check('first the new, then the old', JSON.stringify(s.sent('update_recording_hotkey').map((a) => a.hotkey)) === '["Ctrl+Shift","Ctrl+Alt"]', JSON.stringify(s.sent('update_recording_hotkey')));
    check('the error shows', await waitFor(async () => (await textOf(s.page, '[data-hotkey-row="record"] [data-error]')) !== null), await s.page.content());
    check('the old combination stays', JSON.stringify(await badgesOf(s.page, 'record')) === '["Ctrl","Alt"]', JSON.stringify(await badgesOf(s.page, 'record')));
  } finally {
    await s.close();
  }
}

async function refusedShortcut(browser, dist) {
  const s = await openGeneral(browser, dist, {
    shell: { update_cancel_hotkey: () => ({ ok: false, error: 'Command error: Cancel hotkey must not overlap the recording hotkey (one being a subset of the other)', code: 'invalid_argument', reason: 'hotkey_overlap' }) },
  });
  try {
    await click(s.page, '[data-record="cancel"]');
    await waitFor(() => s.sent('start_key_capture').length === 1);
    s.bridge.emit('hotkey-capture-result', { keys: ['Ctrl', 'Alt', 'V'], hotkey: 'Ctrl+Alt+V', cancelled: false });
    check('the overlap reaches the row readably', await waitFor(async () => (await textOf(s.page, '[data-hotkey-row="cancel"] [data-error]')) === 'This combination overlaps your other hotkey — one must not be part of the other.'),
      await textOf(s.page, '[data-hotkey-row="cancel"] [data-error]'));
    check('nothing is stored', s.writes('cancel_hotkey').length === 0, JSON.stringify(s.writes('cancel_hotkey')));
    check('still not set', (await textOf(s.page, '[data-hotkey-row="cancel"] [data-not-set]')) === 'Not set');
  } finally {
    await s.close();
  }
}

async function shotsOf(s, name, theme) {
  await s.page.waitForTimeout(150);
  await settledShot(s.page.locator('#hotkeys'), { path: join(shotsDir, `general-hotkeys-${name}-${theme}.png`), animations: 'disabled' });
}

async function screenshots(browser, dist) {
  for (const theme of THEMES) {
    const s = await openGeneral(browser, dist, {
      viewport: SHOT_VIEWPORT,
      settings: { theme, hotkey_mode: 'hybrid', repeat_last_hotkey: 'Ctrl+Alt+R' },
      shell: { update_recording_hotkey: (a) => (a.hotkey === 'Ctrl+Mouse4' ? { ok: false, error: 'Command error: Unsupported hotkey combination: Ctrl+Mouse4', code: 'unsupported', reason: 'hotkey_mouse_button' } : { ok: true, value: null }) },
    });
    try {
      await shotsOf(s, 'idle', theme);
      await click(s.page, '[data-record="record"]');
      await waitFor(() => s.sent('start_key_capture').length === 1);
      s.bridge.emit('hotkey-capture-progress', ['Ctrl', 'Alt']);
      await waitFor(async () => (await texts(s.page, '[data-capture-panel] kbd')).length === 2);
      await shotsOf(s, 'capturing', theme);
      s.bridge.emit('hotkey-capture-result', { keys: ['Ctrl', 'Mouse4'], hotkey: 'Ctrl+Mouse4', cancelled: false });
      check(`${theme}: the mouse-button refusal shows`, await waitFor(async () => (await textOf(s.page, '[data-hotkey-row="record"] [data-error]')) === "A mouse button can't be a global shortcut — use a keyboard combination."),
        await textOf(s.page, '[data-hotkey-row="record"] [data-error]'));
      await shotsOf(s, 'error', theme);
      await click(s.page, '[data-preset="Ctrl+Shift"]');
      await waitFor(async () => (await textOf(s.page, '[data-advisory]')) === LANGUAGE_SWITCH);
      await shotsOf(s, 'advisory', theme);
      check(`${theme}: no page errors`, s.errors.length === 0, s.errors.join('; '));
    } finally {
      await s.close();
    }
  }
}

const toasts = (page) => texts(page, '[data-toast-id]:not(.hidden) .message');
const hasToast = (page, wanted) => waitFor(async () => (await toasts(page)).includes(wanted));
const pick = async (page, id, label) => {
  await page.click(`#${id}`);
  await page.click(`[role="option"]:has-text("${label}")`);
};
const LOADED_MODEL = { get_models: () => ({ ok: true, value: { models: [{ id: 'tiny', is_loaded: true }] } }) };
const ONE_MIC = { get_audio_devices: () => ({ ok: true, value: { devices: [{ index: 0, name: 'Mic', is_input: true, is_default: true }] } }) };

async function readinessAndInsertion(browser, dist) {
  const s = await openGeneral(browser, dist, { settings: { auto_insert: true, insert_method: 'weird' } });
  try {
    check('not ready without model, microphone and hotkey', await waitFor(async () => (await textOf(s.page, '[data-readiness-heading]')) === 'Not ready — check the items below'),
      await textOf(s.page, '[data-readiness-heading]'));
    check('three Set up links', (await texts(s.page, '[data-setup]')).length === 3, JSON.stringify(await texts(s.page, '[data-setup]')));
    check('the cross is labelled', (await s.page.getAttribute('[data-readiness-item="model"] [role="img"]', 'aria-label')) === 'Not ready — check the items below');
    check('an unknown method shows the keyboard description', (await texts(s.page, '[data-setting-label="Insertion Method"] .settings-description')).includes('Simulates keyboard input. Works in most applications but slower; Escape stops it. Texts over 20,000 characters are not typed.'),
      JSON.stringify(await texts(s.page, '[data-setting-label="Insertion Method"] .settings-description')));
    check('paste delay 50 ms by default', (await textOf(s.page, '[data-setting-label="Paste delay"] .value')) === '50 ms', await textOf(s.page, '[data-setting-label="Paste delay"] .value'));
    check('auto-close Off by default', (await textOf(s.page, '#resultAutoClose')) === 'Off', await textOf(s.page, '#resultAutoClose'));
    await s.page.fill('#insertPasteDelay', '120');
    check('the slider writes a whole number on input', await waitFor(() => s.writes('insert_paste_delay_ms').at(-1) === 120), JSON.stringify(s.writes('insert_paste_delay_ms')));
    check('the value follows the slider', (await textOf(s.page, '[data-setting-label="Paste delay"] .value')) === '120 ms');
    check('the paste keys through uinput are off by default', (await s.page.evaluate(() => document.getElementById('pasteThroughUinput')?.checked)) === false);
    await s.page.click('#pasteThroughUinput');
    check('turning them on is written', await waitFor(() => s.writes('paste_through_uinput').at(-1) === true), JSON.stringify(s.writes('paste_through_uinput')));
    await s.page.locator('#pasteThroughUinput').scrollIntoViewIfNeeded();
    await settledShot(s.page, { path: join(shotsDir, 'general-insertion.png'), animations: 'disabled' });
    await s.page.click('#autoInsertText');
    check('auto-insert off is written', await waitFor(() => s.writes('auto_insert').at(-1) === false));
    check('auto-insert off leaves the toggle and the auto-close list', await waitFor(async () => (await textOf(s.page, '#insertMethod')) === null && (await textOf(s.page, '#resultAutoClose')) !== null));
    s.bridge.emit('bv:settings_changed', { key: 'result_window_auto_close_sec', value: 30 });
    check('the auto-close list follows a later change', await waitFor(async () => (await textOf(s.page, '#resultAutoClose')) === '30 s'), await textOf(s.page, '#resultAutoClose'));
    await s.page.click('[data-setup="model"]');
    check('Set up beside the model opens the model page', await waitFor(async () => (await s.page.getAttribute('[data-settings-page]', 'data-settings-page')) === 'model'));
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
  const ready = await openGeneral(browser, dist, { settings: { hotkey_combination: ['ctrl', 'alt'] }, engine: { ...LOADED_MODEL, ...ONE_MIC } });
  try {
    check('ready with model, microphone and hotkey', await waitFor(async () => (await textOf(ready.page, '[data-readiness-heading]')) === 'Ready to dictate'), await textOf(ready.page, '[data-readiness-heading]'));
    check('no Set up links when ready', (await texts(ready.page, '[data-setup]')).length === 0);
  } finally {
    await ready.close();
  }
}

async function languageAndStartup(browser, dist) {
  let failLanguage = false;
  let failAutostart = false;
  let adminAnswer = { ok: true, value: { enabled: true, elevated: true } };
  const s = await openGeneral(browser, dist, {
    engine: {
      set_setting: (p) => (p.key === 'language' && failLanguage ? { ok: false, error: 'Failed to write settings: disk full' } : { ok: true, value: null }),
      get_autostart_status: () => ({ ok: true, value: { enabled: false } }),
      enable_autostart: () => (failAutostart ? { ok: false, error: 'systemd refused' } : { ok: true, value: null }),
      get_run_as_admin_status: () => ({ ok: true, value: { supported: true, enabled: false, elevated: false, justRelaunched: true } }),
      set_run_as_admin: () => adminAnswer,
    },
  });
  const engineSent = (command) => s.calls.filter((c) => c.cmd === 'engine_command' && c.args.command === command).map((c) => c.args.params);
  try {
    check('a relaunch greets once', await hasToast(s.page, 'Administrator mode active — hotkeys now work in admin windows.'), JSON.stringify(await toasts(s.page)));
    check('the autostart row reads Start at login', (await textOf(s.page, 'label[for="autoStart"]')) === 'Start at login');
    // Autostart: on, then a failing on.
    await s.page.click('#autoStart');
    check('autostart on sends enable_autostart', await waitFor(() => engineSent('enable_autostart').length === 1));
    await s.page.click('#autoStart');
    check('autostart off sends disable_autostart', await waitFor(() => engineSent('disable_autostart').length === 1));
    failAutostart = true;
    await s.page.click('#autoStart');
    check('a failing autostart shows its toast', await hasToast(s.page, 'Failed to change autostart — see log for details'), JSON.stringify(await toasts(s.page)));
    const overlap = await s.page.evaluate(() => {
      const bar = document.querySelector('.title-bar')?.getBoundingClientRect();
      const toast = document.querySelector('[data-toast-id]:not(.hidden)')?.getBoundingClientRect();
      return bar && toast ? toast.top < bar.bottom : null;
    });
    check('a toast sits below the title bar, clear of its Close button', overlap === false, String(overlap));
    check('and the toggle goes back off', await waitFor(() => s.page.evaluate(() => document.getElementById('autoStart').checked === false)));

    // Run as administrator: the confirmation, a cancelled prompt, another failure.
    await s.page.click('#runAsAdmin');
    check('turning it on asks first', await waitFor(async () => ((await textOf(s.page, '[data-component="confirm-dialog"]')) ?? '').includes('The app will now close and reopen as administrator.')));
    check('nothing sent before the confirmation', engineSent('set_run_as_admin').length === 0);
    adminAnswer = { ok: false, error: 'Command error: Запуск от администратора отменён в UAC.', code: 'cancelled' };
    await s.page.click('[data-component="confirm-dialog"] button:has-text("Relaunch as admin")');
    check('the relaunch is announced', await hasToast(s.page, 'Relaunching as administrator…'), JSON.stringify(await toasts(s.page)));
    check('a cancelled prompt changes nothing', await hasToast(s.page, 'Cancelled — nothing changed.'), JSON.stringify(await toasts(s.page)));
    check('the admin toggle is off again', await waitFor(() => s.page.evaluate(() => document.getElementById('runAsAdmin').checked === false)));
    adminAnswer = { ok: false, error: 'Command error: RegisterTask: Access is denied', code: 'refused_path', reason: 'access_denied' };
    await s.page.click('#runAsAdmin');
    await waitFor(async () => (await textOf(s.page, '[data-component="confirm-dialog"]')) !== null);
    await s.page.click('[data-component="confirm-dialog"] button:has-text("Relaunch as admin")');
    check('another failure says why', await hasToast(s.page, 'Failed to enable run as administrator: Access denied — the file or device is busy, or permissions are missing'), JSON.stringify(await toasts(s.page)));
    await s.page.click('#runAsAdmin');
    await waitFor(async () => (await textOf(s.page, '[data-component="confirm-dialog"]')) !== null);
    await s.page.click('[data-component="confirm-dialog"] button:has-text("Cancel")');
    check('cancelling the confirmation unticks the toggle', await waitFor(() => s.page.evaluate(() => document.getElementById('runAsAdmin').checked === false)));
    check('three confirmations sent two commands', engineSent('set_run_as_admin').length === 2, JSON.stringify(engineSent('set_run_as_admin')));
    // A system without elevation: the page says so in its own words and stops offering the row.
    adminAnswer = { ok: false, error: 'Command error: Run as administrator is not supported on this system', code: 'unsupported' };
    await s.page.click('#runAsAdmin');
    await waitFor(async () => (await textOf(s.page, '[data-component="confirm-dialog"]')) !== null);
    await s.page.click('[data-component="confirm-dialog"] button:has-text("Relaunch as admin")');
    check('an unsupported system is worded by the page', await hasToast(s.page, 'Run as administrator is not available on this system.'), JSON.stringify(await toasts(s.page)));
    check('and the row goes', await waitFor(() => s.page.evaluate(() => document.getElementById('runAsAdmin') === null)));

    // Language: a failing write, then a good one.
    failLanguage = true;
    await pick(s.page, 'language', 'Русский');
    check('a failing language write shows its toast', await hasToast(s.page, 'An error occurred'), JSON.stringify(await toasts(s.page)));
    check('and English again', (await textOf(s.page, '#language')) === 'English', await textOf(s.page, '#language'));
    failLanguage = false;
    await pick(s.page, 'language', 'Русский');
    check('the page turns Russian', await waitFor(async () => (await textOf(s.page, 'label[for="autoStart"]')) === 'Запуск при входе в систему'), await textOf(s.page, 'label[for="autoStart"]'));
    check('the hotkeys too', (await textOf(s.page, '[data-record="record"]')) === 'Записать сочетание', await textOf(s.page, '[data-record="record"]'));
    check('bv_language is ru', (await s.page.evaluate(() => localStorage.getItem('bv_language'))) === 'ru');
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function reportsAndDiagnostics(browser, dist) {
  const s = await openGeneral(browser, dist, { shell: { 'plugin:dialog|save': () => ({ ok: true, value: null }) } });
  const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  try {
    await s.page.click('#errorReporting');
    check('on stores a version-4 UUID', await waitFor(() => UUID4.test(String(s.writes('error_reporting_install_id').at(-1)))), JSON.stringify(s.writes('error_reporting_install_id')));
    const first = s.writes('error_reporting_install_id').at(-1);
    await s.page.click('#errorReporting');
    check('off stores ""', await waitFor(() => s.writes('error_reporting_install_id').at(-1) === ''));
    await s.page.click('#errorReporting');
    check('on again stores a new UUID', await waitFor(() => s.writes('error_reporting_install_id').length === 3 && UUID4.test(s.writes('error_reporting_install_id').at(-1)) && s.writes('error_reporting_install_id').at(-1) !== first));
    await s.page.click('[data-save-diagnostics]');
    check('the save dialog proposes the file name and the Markdown filter', await waitFor(() => {
      const options = s.sent('plugin:dialog|save').at(-1)?.options;
      return options?.defaultPath === 'brimvale-diagnostics.md' && JSON.stringify(options.filters) === '[{"name":"Markdown","extensions":["md"]}]';
    }), JSON.stringify(s.sent('plugin:dialog|save')));
    await s.page.waitForTimeout(200);
    check('a dismissed dialog exports nothing', s.calls.every((c) => c.args?.command !== 'export_diagnostics'));
    check('and leaves the button enabled', await s.page.evaluate(() => document.querySelector('[data-save-diagnostics]').disabled === false));
  } finally {
    await s.close();
  }
  const kept = await openGeneral(browser, dist, { settings: { error_reporting_install_id: '0b7c2e1a-1111-4222-8333-444455556666' } });
  try {
    await kept.page.click('#errorReporting');
    check('on with an id stored keeps it', await waitFor(() => kept.writes('error_reporting_enabled').at(-1) === true));
    await kept.page.waitForTimeout(200);
    check('no new id is written', kept.writes('error_reporting_install_id').length === 0, JSON.stringify(kept.writes('error_reporting_install_id')));
  } finally {
    await kept.close();
  }
}

const OFFER = { rid: 7, available: true, version: '0.2.0', currentVersion: '0.1.0', date: '2026-12-20T10:00:00Z', body: 'Fixes <b>x</b>\nand more' };

async function updatesBlock(browser, dist) {
  const offered = await openGeneral(browser, dist, { settings: { updater_auto_check_enabled: true }, shell: { 'plugin:updater|check': () => ({ ok: true, value: OFFER }) } });
  try {
    // The page opened hidden asks nothing by itself; its button asks.
    await offered.page.waitForTimeout(300);
    check('the page alone asks the server nothing', (await textOf(offered.page, '[data-update-label]')) === 'Check for updates', await textOf(offered.page, '[data-update-label]'));
    await offered.page.click('[data-update-action="check"]');
    check('an offer shows the portable branch', await waitFor(async () => (await textOf(offered.page, '[data-update-label]')) === 'Portable update available: v0.2.0'), await textOf(offered.page, '[data-update-label]'));
    check('with its hint', (await textOf(offered.page, '[data-update-description]')) === 'The package is downloaded into the updates folder and kept only once its signature verifies; then the folder opens. A portable copy: unpack it into a folder of its own and start it from there. An installed package is updated through the package manager (apt) instead, never by unpacking over it.', await textOf(offered.page, '[data-update-description]'));
    check('and the ZIP button, no Install', (await textOf(offered.page, '[data-update-action]')) === 'Download portable ZIP' && (await textOf(offered.page, '[data-update-action="install"]')) === null);
    check('release notes stay plain text', await offered.page.evaluate(() => {
      const box = document.querySelector('[data-release-notes]');
      return box?.textContent === 'Fixes <b>x</b>\nand more' && box.querySelector('b') === null;
    }));
    check('no rollback row without a previous version', (await textOf(offered.page, '[data-rollback]')) === null);
  } finally {
    await offered.close();
  }
  const failed = await openGeneral(browser, dist, { settings: { updater_auto_check_enabled: true }, shell: { 'plugin:updater|check': () => ({ ok: false, error: 'Could not fetch a valid release JSON from the remote: Could not resolve host: x', code: 'network', reason: 'host_unknown' }) } });
  try {
    await failed.page.click('[data-update-action="check"]');
    check('a failed check offers to check', await waitFor(async () => (await textOf(failed.page, '[data-update-description]')) === 'Cannot reach update server. Check your connection.'), await textOf(failed.page, '[data-update-description]'));
    check('labelled Check for updates', (await textOf(failed.page, '[data-update-label]')) === 'Check for updates');
  } finally {
    await failed.close();
  }
  const latest = await openGeneral(browser, dist, { settings: { updater_auto_check_enabled: true }, shell: { 'plugin:updater|check': () => ({ ok: true, value: null }) } });
  try {
    await latest.page.click('[data-update-action="check"]');
    check('a finished check says latest', await waitFor(async () => (await textOf(latest.page, '[data-update-label]')) === 'You are on the latest version'), await textOf(latest.page, '[data-update-label]'));
    check('with the time of the check', /^last checked \S.*\d/.test((await textOf(latest.page, '[data-update-description]')) ?? ''), await textOf(latest.page, '[data-update-description]'));
  } finally {
    await latest.close();
  }
}

async function pageShots(browser, dist) {
  for (const theme of THEMES) {
    for (const [name, options] of [
      ['ready', { settings: { theme, hotkey_combination: ['ctrl', 'alt'] }, engine: { ...LOADED_MODEL, ...ONE_MIC } }],
      ['not-ready', { settings: { theme } }],
      ['update', { settings: { theme, updater_auto_check_enabled: true }, shell: { 'plugin:updater|check': () => ({ ok: true, value: OFFER }) } }],
    ]) {
      const s = await openGeneral(browser, dist, { ...options, viewport: { width: 900, height: 700 } });
      try {
        if (name === 'update') {
          // The page asks the update server only from its button, so the
          // offer the shot shows has to be asked for first.
          await s.page.click('[data-update-action="check"]');
          check(`${theme} update: the offer shows`, await waitFor(async () => (await textOf(s.page, '[data-update-label]'))?.startsWith('Portable')), await textOf(s.page, '[data-update-label]'));
          await s.page.evaluate(() => document.getElementById('bv-updates-section').scrollIntoView({ block: 'center' }));
        } else {
          await waitFor(async () => (await textOf(s.page, '[data-readiness-heading]')) === (name === 'ready' ? 'Ready to dictate' : 'Not ready — check the items below'));
        }
        await s.page.waitForTimeout(200);
        await settledShot(s.page, { path: join(shotsDir, `general-page-${name}-${theme}.png`) });
        check(`${theme} ${name}: no page errors`, s.errors.length === 0, s.errors.join('; '));
      } finally {
        await s.close();
      }
    }
  }
}

mkdirSync(shotsDir, { recursive: true });
await runBrowserSuite('general-page', checks, async (browser, dist) => {
  await readinessAndInsertion(browser, dist);
  await languageAndStartup(browser, dist);
  await reportsAndDiagnostics(browser, dist);
  await updatesBlock(browser, dist);
  await pageShots(browser, dist);
  await badgesAndPresets(browser, dist);
  await captureOfRepeat(browser, dist);
  await revertAfterFailedWrite(browser, dist);
  await refusedShortcut(browser, dist);
  await screenshots(browser, dist);
});
