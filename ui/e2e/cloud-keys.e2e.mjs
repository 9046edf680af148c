#!/usr/bin/env node
// The Recognition page's cloud block in headless Chromium against the fake
// bridge: the API key sections (the required-key warning, the write and test
// on leaving the field, the masked key tested with no parameters, the key
// results, the OpenAI model), the remote server (the test button, the health
// check's timing on a fake clock, the connection test with the server's model
// and device, the note when the key is withheld, "This computer"), and the
// network scan's dialog with and without servers. Writes the screenshots of
// each state in dark, light and cream to BRIMVALE_UI_SHOTS_DIR (default
// <repository>/build/ui-shots). The last line is "cloud-keys: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createChecks, runBrowserSuite, settledShot } from './page-session.mjs';
import { clickOn, chooseOption, exists, openSettingsPage, textOf, waitFor } from './settings-page-open.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const THEMES = ['dark', 'light', 'cream'];

const checks = createChecks();
const { check } = checks;

const ok = (value) => ({ ok: true, value });
const fail = (error) => ({ ok: false, error });

async function openCloud(browser, dist, service, { settings = {}, engine = {} } = {}) {
  const live = { service, engine: service, ...settings };
  const s = await openSettingsPage(browser, dist, {
    section: 'model',
    settings: live,
    engine: {
      set_setting: ({ key, value }) => {
        live[key] = value;
        return ok({ success: true });
      },
      ...engine,
    },
  });
  await s.page.waitForSelector('[data-page="model"][data-initialising="false"]', { timeout: 5000 });
  return { ...s, live, params: (command) => s.engineCalls(command).map((c) => c.args.params) };
}

async function shots(page, name) {
  mkdirSync(shotsDir, { recursive: true });
  // The classes the page's theming puts on the root and the body.
  const applyTheme = (theme) =>
    page.evaluate((t) => {
      const root = document.documentElement.classList;
      root.toggle('light', t !== 'dark');
      root.toggle('dark', t === 'dark');
      root.toggle('cream', t === 'cream');
      document.body.classList.toggle('light-theme', t !== 'dark');
    }, theme);
  for (const theme of THEMES) {
    await applyTheme(theme);
    await settledShot(page, { path: join(shotsDir, `cloud-keys-${name}-${theme}.png`) });
  }
  await applyTheme('dark');
}

/** The typed key is written and tested once when the field is left; the answer's time is shown. */
async function keyRequiredThenTyped(browser, dist) {
  const s = await openCloud(browser, dist, 'openai', {
    settings: { openai_api_key: '' },
    engine: { test_openai_key: () => ok({ success: true, http_status: 200, elapsed_ms: 1234 }) },
  });
  try {
    check('empty key: "API Key Required" and its explanation', (await textOf(s.page, '[data-key-required]')) === 'API Key Required Please enter the API key for the selected recognition service.', await textOf(s.page, '[data-key-required]'));
    check('empty key: "Test" is disabled', await s.page.isDisabled('[data-key-test="openai"]'));
    check('the OpenAI placeholder is "sk-..." and the field a password', (await s.page.getAttribute('#openaiApiKey', 'placeholder')) === 'sk-...' && (await s.page.getAttribute('#openaiApiKey', 'type')) === 'password');
    await shots(s.page, 'key-required');
    await s.page.fill('#openaiApiKey', 'sk-test-123');
    check('typing alone writes and tests nothing', s.settingWrites('openai_api_key').length === 0 && s.params('test_openai_key').length === 0);
    await s.page.press('#openaiApiKey', 'Tab');
    check('"Key is valid (1.2s)" after leaving the field', await waitFor(async () => (await textOf(s.page, '[data-key-result]')) === 'Key is valid (1.2s)'), await textOf(s.page, '[data-key-result]'));
    check('the key is written once', JSON.stringify(s.settingWrites('openai_api_key')) === '["sk-test-123"]', JSON.stringify(s.settingWrites('openai_api_key')));
    check('exactly one test with the typed key', JSON.stringify(s.params('test_openai_key')) === '[{"api_key":"sk-test-123"}]', JSON.stringify(s.params('test_openai_key')));
    check('the warning is gone', !(await exists(s.page, '[data-key-required]')));
    await shots(s.page, 'key-valid');
    await s.page.click('[aria-label="Show value"]');
    check('the eye shows the key and turns into "Hide value"', (await s.page.getAttribute('#openaiApiKey', 'type')) === 'text' && (await exists(s.page, '[aria-label="Hide value"]')));
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

/** A stored (masked) key is tested with no parameters; the answers' wordings. */
async function maskedKeyAndResults(browser, dist) {
  const answers = [ok({ success: false }), fail('bridge gone'), ok({ success: false, error: 'Invalid API key (HTTP 401)', http_status: 401 })];
  const s = await openCloud(browser, dist, 'openai', {
    settings: { openai_api_key: '****abcd' },
    engine: { test_openai_key: () => answers.shift() },
  });
  try {
    for (const [what, expected, status] of [
      ['{success: false} without error', 'Key is invalid', 'invalid'],
      ['a thrown call', 'Test failed', 'error'],
      ['an error text', 'Invalid API key (HTTP 401)', 'invalid'],
    ]) {
      const before = s.params('test_openai_key').length;
      await s.page.click('[data-key-test="openai"]');
      const shown = await waitFor(async () => s.params('test_openai_key').length === before + 1 && (await textOf(s.page, `[data-key-result="${status}"]`)) === expected);
      check(`${what}: a red cross and "${expected}"`, shown && (await exists(s.page, '[data-key-result] svg')), await textOf(s.page, '[data-key-result]'));
    }
    check('the masked key is tested with params exactly {}', s.params('test_openai_key').every((p) => JSON.stringify(p) === '{}'), JSON.stringify(s.params('test_openai_key')));
    await shots(s.page, 'key-invalid');
    check('"Transcription model" lists the three models', await chooseOption(s.page, 'openaiModel', 'gpt-4o-transcribe'));
    check('choosing gpt-4o-transcribe writes openai_model', await waitFor(async () => s.settingWrites('openai_model').at(-1) === 'gpt-4o-transcribe'), JSON.stringify(s.settingWrites('openai_model')));
  } finally {
    await s.close();
  }
}

async function yandexKey(browser, dist) {
  const s = await openCloud(browser, dist, 'yandex', { settings: { yandex_api_key: '' } });
  try {
    check('yandex: the Yandex key with placeholder "..."', (await s.page.getAttribute('#yandexApiKey', 'placeholder')) === '...' && (await textOf(s.page, 'label[for="yandexApiKey"]')) === 'Yandex SpeechKit API Key');
    check('yandex: no OpenAI key and no model select', !(await exists(s.page, '#openaiApiKey')) && !(await exists(s.page, '#openaiModel')));
    await s.page.fill('#yandexApiKey', 'y-key');
    await s.page.press('#yandexApiKey', 'Tab');
    check('yandex: leaving the field tests the Yandex key', await waitFor(async () => JSON.stringify(s.params('test_yandex_key')) === '[{"api_key":"y-key"}]'), JSON.stringify(s.params('test_yandex_key')));
  } finally {
    await s.close();
  }
}

/** The health check's timing on a fake clock; typing goes through the debounced writer. */
async function healthCheckTiming(browser, dist) {
  const s = await openCloud(browser, dist, 'remote-server', {
    settings: { remote_server_url: '', remote_server_api_key: '' },
    engine: { test_remote_server: () => ok({ success: true, elapsed_ms: 8, model: 'large-v3', device: 'cuda' }) },
  });
  const { page } = s;
  try {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    check('empty URL: "Test Connection" is disabled', await page.isDisabled('[data-remote-test]'));
    await page.clock.runFor(35_000);
    check('empty URL: no test_remote_server in 35 s', s.params('test_remote_server').length === 0);
    const url = 'http://127.0.0.1:9011';
    await page.focus('#remoteServerUrl');
    for (const key of url) {
      await page.keyboard.type(key);
      await page.clock.runFor(200);
    }
    check('no test_remote_server while typing', s.params('test_remote_server').length === 0, JSON.stringify(s.params('test_remote_server')));
    await page.clock.runFor(799);
    check('…nor 999 ms after the last key', s.params('test_remote_server').length === 0);
    check('the URL is written once typing pauses, not per key', await waitFor(async () => JSON.stringify(s.settingWrites('remote_server_url')) === JSON.stringify([url])), JSON.stringify(s.settingWrites('remote_server_url')));
    await page.clock.runFor(1);
    check('one check 1000 ms after the last key', await waitFor(async () => JSON.stringify(s.params('test_remote_server')) === JSON.stringify([{ url }])), JSON.stringify(s.params('test_remote_server')));
    check('the check marks the server reachable with its box', await waitFor(async () => (await textOf(page, '[data-remote-status]')) === 'Server is reachable' && (await textOf(page, '[data-remote-model]')) === 'large-v3'));
    check('the health check gives no banner', !(await exists(page, '[data-banner]')));
    await page.clock.runFor(29_999);
    check('no second check before 30 s', s.params('test_remote_server').length === 1);
    await page.clock.runFor(1);
    check('a second check after 30 s', await waitFor(async () => s.params('test_remote_server').length === 2));
    await page.clock.runFor(30_000);
    check('a third check 30 s later', await waitFor(async () => s.params('test_remote_server').length === 3));
    // Leaving the remote service ends the checks.
    // The drop-down waits for frames, which the fake clock holds: the clock moves while it opens.
    await clickOn(page, '#model-service');
    for (let i = 0; i < 40 && !(await exists(page, '[role="listbox"]')); i++) await page.clock.runFor(50);
    await page.evaluate(() => [...document.querySelectorAll('[role="listbox"] [role="option"]')].find((o) => o.textContent.trim() === 'OpenAI Whisper API')?.click());
    for (let i = 0; i < 40 && (await exists(page, '#remoteServerUrl')); i++) await page.clock.runFor(50);
    check('the service switch removed the remote section', !(await exists(page, '#remoteServerUrl')));
    // The switch's calls are answered in real time: moving the page's clock
    // while one is open would time it out, and the page would roll the
    // service back to the remote server.
    check('the service switch ends', await waitFor(() => s.emits('bv:model_busy').at(-1)?.active === false), JSON.stringify(s.emits('bv:model_busy')));
    const before = s.params('test_remote_server').length;
    await page.clock.runFor(95_000);
    check('switching the service away ends the health check', s.params('test_remote_server').length === before, `${before} → ${s.params('test_remote_server').length}`);
  } finally {
    await s.close();
  }
}

async function connectionTest(browser, dist) {
  // The background check gets the same answer as the button.
  let reply = ok({ success: true, elapsed_ms: 2345, model: 'large-v3', device: 'cuda' });
  const s = await openCloud(browser, dist, 'remote-server', {
    settings: { remote_server_url: 'http://127.0.0.1:9012', remote_server_api_key: '' },
    engine: { test_remote_server: () => reply },
  });
  const { page } = s;
  try {
    await page.click('[data-remote-test]');
    check('"Connected (2.3s)" in the banner', await waitFor(async () => (await textOf(page, '[data-banner="success"]')) === 'Connected (2.3s)'), await textOf(page, '[data-banner]'));
    const box = await page.evaluate(() => [...document.querySelectorAll('[data-remote-info] dt, [data-remote-info] dd')].map((e) => e.textContent));
    check('"Server is reachable" and the box', (await textOf(page, '[data-remote-status="connected"]')) === 'Server is reachable' && JSON.stringify(box) === '["Model","large-v3","Device","cuda"]', JSON.stringify(box));
    check('the test carries no key when none is set', JSON.stringify(s.params('test_remote_server')[0]) === '{"url":"http://127.0.0.1:9012"}', JSON.stringify(s.params('test_remote_server')));
    await shots(page, 'remote-connected');
    for (const [what, answer, expected] of [['an error answer', ok({ success: false, error: 'Connection refused' }), 'Connection refused'], ['a thrown call', fail('bridge gone'), 'Connection Error']]) {
      reply = answer;
      await page.click('[data-remote-test]');
      check(`${what}: "Server unreachable" and the banner "${expected}"`, await waitFor(async () => (await textOf(page, '[data-banner="error"]')) === expected && (await textOf(page, '[data-remote-status]')) === 'Server unreachable'), await textOf(page, '[data-banner]'));
    }
    check('no box without a connection', !(await exists(page, '[data-remote-info]')));
    await page.click('[data-remote-local]');
    check('"This computer" writes http://127.0.0.1:9000 at once', await waitFor(async () => s.settingWrites('remote_server_url').at(-1) === 'http://127.0.0.1:9000') && (await page.inputValue('#remoteServerUrl')) === 'http://127.0.0.1:9000');
    check('…and resets the status', !(await exists(page, '[data-remote-status]')));
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

/** The note under the key when the back end withholds it from the address. */
async function keyWithheldNote(browser, dist) {
  const s = await openCloud(browser, dist, 'remote-server', { settings: { remote_server_url: '', remote_server_api_key: '****wxyz' } });
  const { page } = s;
  try {
    for (const [url, shown] of [
      ['http://192.0.2.10:9000', true],
      ['http://127.0.0.1:9000', false],
      ['https://192.0.2.10:9000', false],
    ]) {
      await page.fill('#remoteServerUrl', url);
      const note = await textOf(page, '[data-key-withheld]');
      check(`the key note for ${url}: ${shown ? 'shown' : 'absent'}`, shown ? note === 'The key is sent only over HTTPS or to this computer — this server gets no key.' : note === null, String(note));
    }
    await page.fill('#remoteServerApiKey', '');
    await page.fill('#remoteServerUrl', 'http://192.0.2.10:9000');
    check('no note without a key', !(await exists(page, '[data-key-withheld]')));
    check('the key field writes through the debounced writer', await waitFor(async () => s.settingWrites('remote_server_api_key').at(-1) === ''), JSON.stringify(s.settingWrites('remote_server_api_key')));
  } finally {
    await s.close();
  }
}

async function networkScan(browser, dist) {
  const found = {
    servers: [{ url: 'http://127.0.0.1:9000', ip: '127.0.0.1', port: 9000, is_local: true, gpu_available: true, model: '<b>m</b>', device: 'cpu' }],
    local_ip: '127.0.0.1',
  };
  const scans = [ok(found), ok({ servers: [], local_ip: '' }), fail('bridge gone')];
  const s = await openCloud(browser, dist, 'remote-server', {
    settings: { remote_server_url: '', remote_server_api_key: '' },
    engine: { scan_network_servers: () => scans.shift(), test_remote_server: () => ok({ success: true }) },
  });
  const { page } = s;
  try {
    await page.click('[data-remote-scan]');
    check('the scan opens "Servers on network"', await waitFor(() => exists(page, '[data-scan-dialog]')) && (await textOf(page, '#server-scan-title')) === 'Servers on network');
    check('the scan is sent with port 9000 and 0.5 s', JSON.stringify(s.params('scan_network_servers')) === '[{"port":9000,"timeout":0.5}]', JSON.stringify(s.params('scan_network_servers')));
    check('the row: IP, "This computer", "GPU"', (await textOf(page, '[data-scan-ip]')) === '127.0.0.1' && (await exists(page, '[data-badge="local"]')) && (await textOf(page, '[data-badge="gpu"]')) === 'GPU');
    check('the server texts are text, not markup', (await textOf(page, '[data-scan-meta]')) === '<b>m</b> · cpu' && !(await exists(page, '[data-scan-meta] b')), await textOf(page, '[data-scan-meta]'));
    check('footer "1 server(s) found" and "IP: 127.0.0.1"', (await textOf(page, '[data-scan-count]')) === '1 server(s) found' && (await textOf(page, '[data-scan-own-ip]')) === 'IP: 127.0.0.1');
    await shots(page, 'scan-one');
    await page.click('[data-scan-select="http://127.0.0.1:9000"]');
    check('"Select" closes the dialog', await waitFor(async () => !(await exists(page, '[data-scan-dialog]'))));
    check('"Select" writes the URL and tests it', await waitFor(async () => s.settingWrites('remote_server_url').at(-1) === 'http://127.0.0.1:9000' && s.params('test_remote_server').length >= 1), JSON.stringify(s.params('test_remote_server')));

    await page.click('[data-remote-scan]');
    check('nothing found: the dialog with "No servers found"', await waitFor(async () => (await textOf(page, '[data-scan-empty]')) === 'No servers found'));
    check('…the banner says so and the footer counts 0', (await textOf(page, '[data-banner="error"]')) === 'No servers found' && (await textOf(page, '[data-scan-count]')) === '0 server(s) found' && !(await exists(page, '[data-scan-own-ip]')));
    await shots(page, 'scan-none');
    await page.keyboard.press('Escape');
    await waitFor(async () => !(await exists(page, '[data-scan-dialog]')));
    await page.click('[data-remote-scan]');
    check('a failed scan: "Connection Error" and no dialog', await waitFor(async () => (await textOf(page, '[data-banner="error"]')) === 'Connection Error') && !(await exists(page, '[data-scan-dialog]')));
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

/** Both blocks in Russian: every text comes from the dictionary (no raw key shows). */
async function russian(browser, dist) {
  for (const service of ['openai', 'remote-server']) {
    const s = await openCloud(browser, dist, service, {
      settings: { language: 'ru', openai_api_key: '', remote_server_url: 'http://192.0.2.10:9000', remote_server_api_key: '****wxyz' },
      engine: { scan_network_servers: () => ok({ servers: [], local_ip: '10.0.0.5' }) },
    });
    try {
      if (service === 'remote-server') {
        await s.page.click('[data-remote-scan]');
        await waitFor(() => exists(s.page, '[data-scan-dialog]'));
      }
      const body = await s.page.evaluate(() => document.body.innerText);
      const raw = body.match(/\b(settings|common)\.[a-z_.]+/g) ?? [];
      check(`${service} in Russian: no raw text keys`, raw.length === 0 && /[а-я]/i.test(body), raw.join(', '));
      check(`${service} in Russian: no page errors`, s.errors.length === 0, s.errors.join('; '));
    } finally {
      await s.close();
    }
  }
}

await runBrowserSuite('cloud-keys', checks, async (browser, dist) => {
  await keyRequiredThenTyped(browser, dist);
  await maskedKeyAndResults(browser, dist);
  await yandexKey(browser, dist);
  await healthCheckTiming(browser, dist);
  await connectionTest(browser, dist);
  await keyWithheldNote(browser, dist);
  await networkScan(browser, dist);
  await russian(browser, dist);
});
