#!/usr/bin/env node
// The settings window's Audio page in headless Chromium against the fake
// bridge: the microphone list without devices and after a refresh that lost
// the chosen one, the microphone test (stop before the back end answers, an
// error event, a failed start, leaving the page), and the microphone
// diagnostics dialog (blocked permission, a busy device, "Use this device",
// a run per opening); the voice-activity and recording sections (rows shown
// by mode and toggles, debounced slider writes, the volume at release, the
// output device, the sound files' browse, play and reset, numbers written as
// numbers). Writes screenshots of the microphone section while testing, of
// the dialog and of the two option sections per theme to BRIMVALE_UI_SHOTS_DIR
// (default <repository>/build/ui-shots). The last line is "audio-page: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { advance, createChecks, deliver, pauseClock, runBrowserSuite, settledShot } from './page-session.mjs';
import { attrOf, chooseOption, clickOn, exists, optionLabels, openSettingsPage, textOf, waitFor } from './settings-page-open.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const THEMES = ['dark', 'light', 'cream'];
const STREAM_CLOSED = 'Audio stream closed unexpectedly — check microphone connection';
const MIC_UNAVAILABLE = 'Microphone unavailable — check the connection and the selected device';
const BUSY_ADVICE = 'The device is in use by another app. Close programs using the microphone.';

const checks = createChecks();
const { check } = checks;

const device = (index, name, isDefault = false) => ({ index, name, is_input: true, is_output: false, is_default: isDefault });
const devicesAnswer = (list) => () => ({ ok: true, value: { devices: list } });
const TWO_MICS = [device(0, 'Desk Mic', true), device(1, 'Headset')];
const testButton = '[data-action="test-microphone"]';
const stopButton = '[data-action="stop-preview"]';
const level = async (page) => Number(await attrOf(page, '[data-mic-level]', 'data-mic-level'));

async function noDevices(browser, dist) {
  const s = await openSettingsPage(browser, dist, { section: 'audio', engine: { get_audio_devices: devicesAnswer([]) } });
  try {
    await waitFor(async () => (await textOf(s.page, '#inputDevice')) === 'No devices found');
    check('no devices: the list says so', (await textOf(s.page, '#inputDevice')) === 'No devices found', await textOf(s.page, '#inputDevice'));
    const button = await s.page.evaluate((sel) => {
      const b = document.querySelector(sel);
      return b ? { disabled: b.disabled, title: b.title } : null;
    }, testButton);
    check('no devices: the test is disabled with its hint', button?.disabled === true && button.title === 'Select a microphone first', JSON.stringify(button));
    check('no devices: the hint to calibrate shows', (await textOf(s.page, '[data-calibration]')) === 'Start recording to auto-calibrate', await textOf(s.page, '[data-calibration]'));
    check('no devices: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function refreshReplacesAVanishedDevice(browser, dist) {
  let list = TWO_MICS;
  const s = await openSettingsPage(browser, dist, {
    section: 'audio',
    settings: { input_device: 'Headset' },
    engine: { get_audio_devices: () => ({ ok: true, value: { devices: list } }) },
  });
  try {
    await waitFor(async () => (await textOf(s.page, '#inputDevice')) === 'Headset');
    check('the stored device is chosen', (await textOf(s.page, '#inputDevice')) === 'Headset', await textOf(s.page, '#inputDevice'));
    list = [device(0, 'Desk Mic', true), device(2, 'USB Mic')];
    await clickOn(s.page, '[data-action="refresh-devices"]');
    await waitFor(() => s.settingWrites('input_device').length > 0);
    check('refresh asks the back end to look again', s.engineCalls('refresh_audio_devices').length === 1, '');
    const replaced = await waitFor(async () => (await textOf(s.page, '#inputDevice')) === 'Desk Mic (Default)');
    check('a vanished device is replaced by the default', replaced, await textOf(s.page, '#inputDevice'));
    check('the default\'s name is stored', JSON.stringify(s.settingWrites('input_device')) === '["Desk Mic"]', JSON.stringify(s.settingWrites('input_device')));
    check('the calibration is asked for the new device', s.engineCalls('get_device_calibration').at(-1)?.args.params.device_name === 'Desk Mic', '');
  } finally {
    await s.close();
  }
}

async function stopBeforeTheAnswer(browser, dist) {
  const held = [];
  const s = await openSettingsPage(browser, dist, {
    section: 'audio',
    engine: {
      get_audio_devices: devicesAnswer(TWO_MICS),
      test_microphone_streaming: () => new Promise((resolve) => held.push(resolve)),
    },
  });
  try {
    await waitFor(() => exists(s.page, `${testButton}:not([disabled])`));
    await clickOn(s.page, testButton);
    await waitFor(() => held.length > 0);
    const sent = s.engineCalls('test_microphone_streaming')[0]?.args.params;
    check('the test streams the chosen device for 30 s', JSON.stringify(sent) === JSON.stringify({ device_name: 'Desk Mic', duration_ms: 30000 }), JSON.stringify(sent));
    check('"Listening..." shows while testing', (await textOf(s.page, '[data-listening]')) === 'Listening...', '');
    await clickOn(s.page, stopButton);
    await waitFor(() => s.engineCalls('stop_mic_test_streaming').length > 0);
    check('Stop sends stop_mic_test_streaming', s.engineCalls('stop_mic_test_streaming').length === 1, '');
    held.forEach((answer) => answer({ ok: false, error: 'Audio device error: stopped' }));
    // Both events reach the page; a listener left behind would then show them within the pause.
    await deliver(s.page, s.bridge, 'bv:mic_test_level', { level: 0.9 });
    await deliver(s.page, s.bridge, 'bv:mic_test_error', { error: STREAM_CLOSED, code: 'not_found', reason: 'mic_unavailable' });
    await s.page.waitForTimeout(300);
    check('after Stop no listener reacts', (await level(s.page)) === 0 && !(await exists(s.page, '[data-test-error]')) && (await exists(s.page, testButton)), `${await level(s.page)} ${await textOf(s.page, '[data-test-error]')}`);
  } finally {
    await s.close();
  }
}

async function testEventsAndFailures(browser, dist) {
  const s = await openSettingsPage(browser, dist, {
    section: 'audio',
    engine: {
      get_audio_devices: devicesAnswer(TWO_MICS),
      get_device_calibration: () => ({ ok: true, value: { calibrated: true, noise_floor_db: -52, speech_ceiling_db: -30 } }),
      test_microphone_streaming: ({ device_name }) => (device_name === 'Headset' ? { ok: false, error: 'Engine error: Failed to open input device', code: 'internal', reason: 'mic_unavailable' } : new Promise(() => {})),
    },
  });
  try {
    await waitFor(() => exists(s.page, `${testButton}:not([disabled])`));
    await clickOn(s.page, testButton);
    await waitFor(() => exists(s.page, stopButton));
    s.bridge.emit('bv:mic_test_level', { level: 0.6 });
    await waitFor(async () => (await level(s.page)) > 0);
    check('a level event moves the meter', (await level(s.page)) === 0.6, String(await level(s.page)));
    check('a calibrated device shows its line, also while testing', (await textOf(s.page, '[data-calibration]')) === 'Calibrated · noise -52dB · speech -30dB — Excellent separation', await textOf(s.page, '[data-calibration]'));
    s.bridge.emit('bv:mic_test_error', { error: STREAM_CLOSED, code: 'not_found', reason: 'mic_unavailable' });
    await waitFor(() => exists(s.page, '[data-test-error]'));
    check('an error event ends the test in red', (await textOf(s.page, '[data-test-error]')) === MIC_UNAVAILABLE && (await exists(s.page, testButton)) && (await level(s.page)) === 0, await textOf(s.page, '[data-test-error]'));

    // Choosing another device clears the error; its failed start shows and is logged.
    await s.page.evaluate(() => document.querySelector('#inputDevice').click());
    await waitFor(() => exists(s.page, '[role="option"]'));
    await s.page.evaluate(() => [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent.trim() === 'Headset')?.click());
    await waitFor(() => s.settingWrites('input_device').length > 0);
    check('choosing a device stores it and clears the error', JSON.stringify(s.settingWrites('input_device')) === '["Headset"]' && !(await exists(s.page, '[data-test-error]')), JSON.stringify(s.settingWrites('input_device')));
    await clickOn(s.page, testButton);
    await waitFor(() => exists(s.page, '[data-test-error]'));
    const logged = s.calls.some((c) => c.cmd === 'plugin:log|log' && String(c.args.message).includes('Preview failed'));
    check('a failed start shows its friendly text and is logged', (await textOf(s.page, '[data-test-error]')) === MIC_UNAVAILABLE && logged && (await exists(s.page, testButton)), '');

    // Leaving the page while a test runs stops it.
    await s.page.evaluate(() => [...document.querySelectorAll('[role="option"]')].length);
    await clickOn(s.page, '#inputDevice');
    await waitFor(() => exists(s.page, '[role="option"]'));
    await s.page.evaluate(() => [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent.trim() === 'Desk Mic (Default)')?.click());
    await waitFor(() => exists(s.page, `${testButton}:not([disabled])`));
    await clickOn(s.page, testButton);
    await waitFor(() => exists(s.page, stopButton));
    const stopsBefore = s.engineCalls('stop_mic_test_streaming').length;
    await s.page.click('[data-section="general"]');
    await waitFor(() => s.engineCalls('stop_mic_test_streaming').length > stopsBefore);
    check('leaving the page stops the running test', s.engineCalls('stop_mic_test_streaming').length === stopsBefore + 1, '');
    check('test events: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

const DIAG_CASES = {
  fine: { permission: { granted: true }, devices: [{ name: 'Desk Mic', is_default: true, test_status: 'ok' }, { name: 'Headset', is_default: false, test_status: 'ok' }] },
  blocked: { permission: { granted: false }, devices: [{ name: 'Desk Mic', is_default: true, test_status: 'ok' }] },
  busy: {
    permission: { granted: true },
    devices: [
      { name: 'Desk Mic', is_default: true, test_status: 'ok' },
      { name: 'Headset', is_default: false, test_status: 'error', test_error: 'Device or resource busy' },
    ],
  },
};

function diagnosticsEngine(which) {
  const answer = DIAG_CASES[which];
  return {
    get_audio_devices: devicesAnswer(TWO_MICS),
    check_microphone_permission: () => ({ ok: true, value: answer.permission }),
    get_devices_extended: () => ({ ok: true, value: { devices: answer.devices } }),
    diagnose_error: () => ({ ok: true, value: { code: 'DEVICE_BUSY' } }),
  };
}

async function openDiagnostics(page) {
  await clickOn(page, '[data-action="mic-diagnostics"]');
  return waitFor(() => exists(page, '[data-diag-verdict], [data-diag-failed]'));
}

async function diagnostics(browser, dist) {
  const blocked = await openSettingsPage(browser, dist, { section: 'audio', engine: diagnosticsEngine('blocked') });
  try {
    await waitFor(() => exists(blocked.page, `${testButton}:not([disabled])`));
    await openDiagnostics(blocked.page);
    check('blocked permission gives the permission verdict', (await textOf(blocked.page, '[data-diag-verdict] .verdict-text')) === 'The system is blocking microphone access.', await textOf(blocked.page, '[data-diag-verdict]'));
    const buttons = await blocked.page.evaluate(() => [...document.querySelectorAll('[data-mic-diagnostics] button')].map((b) => b.textContent.trim()));
    check('no privacy-settings button on Linux', !buttons.includes('Open privacy settings'), JSON.stringify(buttons));
    check('the permission row shows the denial', (await attrOf(blocked.page, '[data-diag-permission]', 'data-diag-permission')) === 'denied' && (await textOf(blocked.page, '[data-diag-permission]')) === 'Microphone access', '');
    check('the dialog is labelled by its title', (await attrOf(blocked.page, '[aria-labelledby="mic-diag-title"]', 'role')) === 'dialog' && (await textOf(blocked.page, '#mic-diag-title')) === 'Microphone diagnostics', '');
  } finally {
    await blocked.close();
  }

  const busy = await openSettingsPage(browser, dist, { section: 'audio', engine: diagnosticsEngine('busy') });
  try {
    await waitFor(() => exists(busy.page, `${testButton}:not([disabled])`));
    await openDiagnostics(busy.page);
    check('a busy device shows its advice', (await textOf(busy.page, '[data-diag-device="Headset"] .advice')) === BUSY_ADVICE, await textOf(busy.page, '[data-diag-device="Headset"]'));
    check('the diagnosis got the device\'s error', busy.engineCalls('diagnose_error')[0]?.args.params.error_message === 'Device or resource busy', '');
    check('a failed device offers no switch', !(await exists(busy.page, '[data-diag-device="Headset"] [data-action="use-device"]')), '');
    check('the current device offers no switch and carries the default badge', !(await exists(busy.page, '[data-diag-device="Desk Mic"] [data-action="use-device"]')) && (await textOf(busy.page, '[data-diag-device="Desk Mic"] .name')) === 'Desk Mic · default', await textOf(busy.page, '[data-diag-device="Desk Mic"] .name'));
  } finally {
    await busy.close();
  }

  const fine = await openSettingsPage(browser, dist, { section: 'audio', engine: diagnosticsEngine('fine') });
  try {
    await waitFor(() => exists(fine.page, `${testButton}:not([disabled])`));
    await openDiagnostics(fine.page);
    check('working devices give the OK verdict', (await textOf(fine.page, '[data-diag-verdict] .verdict-text')) === 'The microphone works — everything is fine.', '');
    await clickOn(fine.page, '[data-diag-device="Headset"] [data-action="use-device"]');
    await waitFor(() => fine.settingWrites('input_device').length > 0);
    await fine.page.waitForTimeout(200);
    check('"Use this device" stores the device and keeps the dialog open without a new run', JSON.stringify(fine.settingWrites('input_device')) === '["Headset"]' && (await exists(fine.page, '[data-mic-diagnostics]')) && fine.engineCalls('get_devices_extended').length === 1, JSON.stringify(fine.settingWrites('input_device')));
    const selected = await waitFor(async () => (await textOf(fine.page, '#inputDevice')) === 'Headset');
    check('the page selects the chosen device', selected, await textOf(fine.page, '#inputDevice'));
    check('the devices were asked with a test', fine.engineCalls('get_devices_extended')[0]?.args.params.test_devices === true, '');
    await clickOn(fine.page, '[data-mic-diagnostics] [data-action="close"]');
    await waitFor(async () => !(await exists(fine.page, '[data-mic-diagnostics]')));
    await openDiagnostics(fine.page);
    check('opening again runs again', fine.engineCalls('get_devices_extended').length === 2, String(fine.engineCalls('get_devices_extended').length));
    check('diagnostics: no page errors', fine.errors.length === 0, fine.errors.join('; '));
  } finally {
    await fine.close();
  }

  const failing = await openSettingsPage(browser, dist, {
    section: 'audio',
    engine: { ...diagnosticsEngine('fine'), get_devices_extended: () => ({ ok: false, error: 'Audio device error: no host' }) },
  });
  try {
    await openDiagnostics(failing.page);
    check('a failed listing fails the run', (await textOf(failing.page, '[data-diag-failed]')) === 'Diagnostics failed. See the logs for details.', '');
  } finally {
    await failing.close();
  }
}

async function screenshots(browser, dist) {
  // One window per theme: the microphone test, the three diagnostics runs
  // ("Check again" with the next answers) and the two option sections.
  for (const theme of THEMES) {
    let which = 'fine';
    const answers = Object.fromEntries(
      ['check_microphone_permission', 'get_devices_extended'].map((name) => [name, (params) => diagnosticsEngine(which)[name](params)]),
    );
    const s = await openSettingsPage(browser, dist, {
      section: 'audio',
      theme,
      settings: { ...SOUNDS_ON, audio_feedback_start_sound: '/home/me/sounds/ding.wav' },
      engine: { ...recordingEngine(), ...diagnosticsEngine('busy'), ...answers, test_microphone_streaming: () => new Promise(() => {}) },
    });
    try {
      await waitFor(() => exists(s.page, `${testButton}:not([disabled])`));
      await clickOn(s.page, testButton);
      await waitFor(() => exists(s.page, stopButton));
      s.bridge.emit('bv:mic_test_level', { level: 0.7 });
      await waitFor(async () => (await level(s.page)) > 0);
      await s.page.waitForTimeout(300);
      await settledShot(s.page, { path: join(shotsDir, `settings-audio-mic-testing-${theme}.png`) });
      await clickOn(s.page, stopButton);
      for (const [index, next] of Object.keys(DIAG_CASES).entries()) {
        which = next;
        const runs = s.engineCalls('get_devices_extended').length;
        if (index === 0) await clickOn(s.page, '[data-action="mic-diagnostics"]');
        else await clickOn(s.page, '[data-mic-diagnostics] [data-action="rerun"]');
        await waitFor(async () => s.engineCalls('get_devices_extended').length > runs && (await exists(s.page, '[data-diag-verdict]')));
        await s.page.waitForTimeout(250);
        await settledShot(s.page, { path: join(shotsDir, `settings-audio-diagnostics-${which}-${theme}.png`) });
      }
      check(`${theme}: "Check again" runs with the new answers`, (await attrOf(s.page, '[data-diag-verdict]', 'data-diag-verdict')) === 'ok' && (await exists(s.page, '[data-diag-device="Headset"] .advice')), '');
      await clickOn(s.page, '[data-mic-diagnostics] [data-action="close"]');
      await waitFor(async () => !(await exists(s.page, '[data-mic-diagnostics]')));
      await chooseOption(s.page, 'vadMode', 'Pad (keep context)');
      await waitFor(() => exists(s.page, '#vadPadding'));
      await s.page.evaluate(() => document.querySelector('[data-tour="audio-vad"]').scrollIntoView());
      await s.page.waitForTimeout(200);
      await settledShot(s.page, { path: join(shotsDir, `settings-audio-vad-${theme}.png`) });
      await s.page.evaluate(() => document.querySelector('[data-sound-options]').scrollIntoView());
      await s.page.waitForTimeout(200);
      await settledShot(s.page, { path: join(shotsDir, `settings-audio-recording-${theme}.png`) });
    } finally {
      await s.close();
    }
  }
}

const SOUNDS_ON = { audio_feedback_start_enabled: true, audio_feedback_volume: 40, vad_mode: 'pad' };
const recordingEngine = (extra = {}) => ({
  get_audio_devices: devicesAnswer(TWO_MICS),
  list_audio_output_devices: () => ({ ok: true, value: { devices: [{ name: 'Fake Speakers', is_default: true }, { name: 'HDMI', is_default: false }] } }),
  browse_file: () => ({ ok: true, value: { success: true, path: '/home/me/ding.wav' } }),
  ...extra,
});
const setSlider = (page, id, value, event = 'input') =>
  page.evaluate(
    ([sel, v, e]) => {
      const slider = document.querySelector(sel);
      slider.value = v;
      slider.dispatchEvent(new Event(e, { bubbles: true }));
    },
    [`#${id}`, String(value), event],
  );

async function recordingRows(browser, dist) {
  const s = await openSettingsPage(browser, dist, { section: 'audio', settings: { vad_mode: 'trim' }, engine: recordingEngine() });
  try {
    await waitFor(() => exists(s.page, '#vadMode'));
    await s.page.waitForTimeout(200);
    check('trim mode: no silence duration', !(await exists(s.page, '#vadPadding')), '');
    check('all sounds off: no volume, output device or files', !(await exists(s.page, '[data-sound-options]')), '');
    check('a missing extra buffer shows 0 ms', (await textOf(s.page, '[data-setting-label="Extra recording buffer"] .value')) === '0 ms', await textOf(s.page, '[data-setting-label="Extra recording buffer"] .value'));
    await chooseOption(s.page, 'vadMode', 'Pad (keep context)');
    await waitFor(() => exists(s.page, '#vadPadding'));
    check('pad mode shows the silence duration', await exists(s.page, '#vadPadding'), '');
    check('the mode is written', JSON.stringify(s.settingWrites('vad_mode')) === '["pad"]', JSON.stringify(s.settingWrites('vad_mode')));
    await clickOn(s.page, '#vadEnabled');
    await waitFor(async () => !(await exists(s.page, '#vadThreshold')));
    check('VAD off hides its details', !(await exists(s.page, '#vadThreshold')) && !(await exists(s.page, '#vadMode')), '');
    await clickOn(s.page, '#vadEnabled');
    await waitFor(() => exists(s.page, '#vadThreshold'));

    // Two threshold moves within 250 ms give one write, 250 ms after the last.
    // The quiet time runs on a held page clock: a loaded machine's slow steps
    // cannot stretch the 100 ms between the moves past it.
    await s.page.clock.install();
    await pauseClock(s.page);
    await setSlider(s.page, 'vadThreshold', 0.45);
    await advance(s.page, 100);
    await setSlider(s.page, 'vadThreshold', 0.5);
    check('the threshold shows two decimals at once', (await textOf(s.page, '[data-setting-label="Detection Threshold"] .value')) === '0.50', await textOf(s.page, '[data-setting-label="Detection Threshold"] .value'));
    await advance(s.page, 200);
    const early = s.settingWrites('vad_threshold').length;
    await advance(s.page, 100);
    await waitFor(() => s.settingWrites('vad_threshold').length > 0);
    await advance(s.page, 300);
    check('two quick threshold moves write once, as a decimal', JSON.stringify(s.settingWrites('vad_threshold')) === '[0.5]', JSON.stringify(s.settingWrites('vad_threshold')));
    check('the write waits for the quiet time', early === 0, `${early} writes 200 ms after the last move`);
    await s.page.clock.resume();
    await setSlider(s.page, 'extraBuffer', 150);
    await waitFor(() => s.settingWrites('extra_recording_buffer_ms').length > 0, 2000);
    check('the extra buffer writes a whole number', JSON.stringify(s.settingWrites('extra_recording_buffer_ms')) === '[150]', JSON.stringify(s.settingWrites('extra_recording_buffer_ms')));

    check('"44100 Hz (High quality)" is listed', await chooseOption(s.page, 'sampleRate', '44100 Hz (High quality)'), '');
    check('"Keep forever" is listed', await chooseOption(s.page, 'retentionDays', 'Keep forever'), '');
    await waitFor(() => s.settingWrites('recording_retention_days').length > 0);
    check('sample rate and retention are written as numbers', JSON.stringify([s.settingWrites('sample_rate'), s.settingWrites('recording_retention_days')]) === '[[44100],[9999]]', JSON.stringify([s.settingWrites('sample_rate'), s.settingWrites('recording_retention_days')]));
    await clickOn(s.page, '#saveRecordings');
    await waitFor(async () => !(await exists(s.page, '#retentionDays')));
    check('save recordings off hides the retention', !(await exists(s.page, '#retentionDays')) && JSON.stringify(s.settingWrites('save_recordings')) === '[false]', '');

    await clickOn(s.page, '#audioFeedbackError');
    await waitFor(() => exists(s.page, '[data-sound-options]'));
    check('one sound on shows the sound options', (await exists(s.page, '#feedbackVolume')) && (await exists(s.page, '#outputDevice')) && (await s.page.evaluate(() => document.querySelectorAll('[data-sound-file]').length)) === 3, '');
    check('no page errors (rows)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function soundOptions(browser, dist) {
  const s = await openSettingsPage(browser, dist, { section: 'audio', settings: { ...SOUNDS_ON, audio_feedback_volume: 70 }, engine: recordingEngine() });
  try {
    await waitFor(() => exists(s.page, '#feedbackVolume'));
    await s.page.waitForTimeout(200);
    await setSlider(s.page, 'feedbackVolume', 55);
    await setSlider(s.page, 'feedbackVolume', 40);
    check('dragging the volume moves the value and writes nothing', (await textOf(s.page, '[data-setting-label="Sound volume"] .value')) === '40%' && s.settingWrites('audio_feedback_volume').length === 0, '');
    await setSlider(s.page, 'feedbackVolume', 40, 'change');
    await waitFor(() => s.settingWrites('audio_feedback_volume').length > 0);
    await s.page.waitForTimeout(300);
    check('releasing the volume writes it once', JSON.stringify(s.settingWrites('audio_feedback_volume')) === '[40]', JSON.stringify(s.settingWrites('audio_feedback_volume')));

    const labels = await optionLabels(s.page, 'outputDevice');
    check('the output devices follow "System default"', JSON.stringify(labels) === JSON.stringify(['System default', 'Fake Speakers (system)', 'HDMI']), JSON.stringify(labels));
    await chooseOption(s.page, 'outputDevice', 'Fake Speakers (system)');
    await chooseOption(s.page, 'outputDevice', 'System default');
    await waitFor(() => s.settingWrites('audio_feedback_output_device').length > 1);
    check('the output device writes the name, or "" for the default', JSON.stringify(s.settingWrites('audio_feedback_output_device')) === '["Fake Speakers",""]', JSON.stringify(s.settingWrites('audio_feedback_output_device')));

    check('no Reset without a path', !(await exists(s.page, '[data-sound-file="start"] [data-action="reset-sound"]')), '');
    await clickOn(s.page, '[data-sound-file="start"] [data-action="browse-sound"]');
    await waitFor(() => s.settingWrites('audio_feedback_start_sound').length > 0);
    const browse = s.engineCalls('browse_file')[0]?.args.params;
    check('Browse asks for a WAV file', JSON.stringify(browse) === JSON.stringify({ title: 'Select WAV sound', filters: [{ name: 'WAV Audio', extensions: ['wav'] }] }), JSON.stringify(browse));
    check('the chosen path is written and shown', JSON.stringify(s.settingWrites('audio_feedback_start_sound')) === '["/home/me/ding.wav"]' && (await s.page.inputValue('#sound-start')) === '/home/me/ding.wav', '');
    await clickOn(s.page, '[data-sound-file="start"] [data-action="play-sound"]');
    await waitFor(() => s.engineCalls('preview_sound').length > 0);
    check('▶ plays the row\'s sound at the current volume', JSON.stringify(s.engineCalls('preview_sound')[0]?.args.params) === JSON.stringify({ sound_type: 'start', volume: 40 }), JSON.stringify(s.engineCalls('preview_sound')[0]?.args.params));
    check('the play button is labelled ▶', (await textOf(s.page, '[data-sound-file="start"] [data-action="play-sound"]')) === '▶', '');
    await clickOn(s.page, '[data-sound-file="start"] [data-action="reset-sound"]');
    await waitFor(() => s.settingWrites('audio_feedback_start_sound').length > 1);
    check('Reset writes ""', JSON.stringify(s.settingWrites('audio_feedback_start_sound')) === '["/home/me/ding.wav",""]', JSON.stringify(s.settingWrites('audio_feedback_start_sound')));
    await s.page.fill('#sound-stop', '/x/stop.wav');
    await s.page.evaluate(() => document.querySelector('#sound-stop').dispatchEvent(new Event('change', { bubbles: true })));
    await waitFor(() => s.settingWrites('audio_feedback_stop_sound').length > 0);
    check('a typed path is written on change', JSON.stringify(s.settingWrites('audio_feedback_stop_sound')) === '["/x/stop.wav"]', JSON.stringify(s.settingWrites('audio_feedback_stop_sound')));
    check('no page errors (sounds)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }

  const failing = await openSettingsPage(browser, dist, {
    section: 'audio',
    settings: SOUNDS_ON,
    engine: recordingEngine({
      list_audio_output_devices: () => ({ ok: false, error: 'Audio device error: no server' }),
      browse_file: () => ({ ok: false, error: 'Engine error: no shell' }),
      preview_sound: () => ({ ok: false, error: 'Audio device error: no output' }),
    }),
  });
  try {
    await waitFor(() => exists(failing.page, '#outputDevice'));
    const logged = (text) => failing.calls.some((c) => c.cmd === 'plugin:log|log' && String(c.args.message).includes(text));
    await waitFor(async () => logged('list_audio_output_devices failed'));
    check('a failed output list is a warning and leaves the default alone', logged('list_audio_output_devices failed') && JSON.stringify(await optionLabels(failing.page, 'outputDevice')) === '["System default"]', '');
    await clickOn(failing.page, '[data-sound-file="error"] [data-action="browse-sound"]');
    await clickOn(failing.page, '[data-sound-file="error"] [data-action="play-sound"]');
    check('failed browse and play are logged', Boolean(await waitFor(async () => logged('Failed to browse for sound') && logged('Failed to preview sound'))), '');
    check('a failed browse writes nothing', failing.settingWrites('audio_feedback_error_sound').length === 0, '');
  } finally {
    await failing.close();
  }
}

mkdirSync(shotsDir, { recursive: true });
await runBrowserSuite('audio-page', checks, async (browser, dist) => {
  await noDevices(browser, dist);
  await refreshReplacesAVanishedDevice(browser, dist);
  await stopBeforeTheAnswer(browser, dist);
  await testEventsAndFailures(browser, dist);
  await diagnostics(browser, dist);
  await screenshots(browser, dist);
  await recordingRows(browser, dist);
  await soundOptions(browser, dist);
});
