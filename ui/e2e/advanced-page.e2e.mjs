#!/usr/bin/env node
// The Advanced settings page in headless Chromium against the fake bridge:
// the clamped number fields, the SSL confirmation, the disk-usage text, the
// phrase error, the API-key section per service, the auto-unload programs,
// the logging level, the red notice and the live log viewer (colour codes,
// text-only messages, the level filter, clearing, the 2000-record limit,
// leaving and coming back, auto-scroll off). Writes screenshots per theme to
// BRIMVALE_UI_SHOTS_DIR (default <repository>/build/ui-shots). The last line
// is "advanced-page: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { advance, backEnd, createChecks, pauseClock, runBrowserSuite, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const VIEWPORT = { width: 900, height: 700 };
const WAIT_MS = 15000;

const checks = createChecks();
const { check } = checks;

const BASE_SETTINGS = { theme: 'dark', language: 'en', updater_auto_check_enabled: false, onboarding_completed: true };

async function openAdvanced(browser, dist, { settings = {}, overrides = {}, engine = {} } = {}) {
  const { calls, commands } = backEnd(
    { ...BASE_SETTINGS, ...settings },
    { 'plugin:app|version': () => ({ ok: true, value: '0.1.0' }), ...overrides },
    { get_history_stats: () => ({ ok: true, value: { disk_bytes: 0 } }), ...engine },
  );
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const context = await browser.newContext({ viewport: VIEWPORT, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://127.0.0.1:${bridge.port}` });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings&section=advanced#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page-view="advanced"]', { timeout: WAIT_MS });
  await waitFor(() => engineCalls(calls, 'get_history_stats').length > 0);
  await page.waitForTimeout(100);
  return {
    calls,
    bridge,
    page,
    errors,
    async close() {
      await context.close();
      await bridge.close();
    },
  };
}

async function waitFor(predicate, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  return false;
}

const engineCalls = (calls, command) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === command);
const writes = (calls, key) => engineCalls(calls, 'set_setting').filter((c) => c.args.params?.key === key).map((c) => c.args.params.value);
const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.trim() ?? null, selector);
const exists = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector);
const logLines = (page) => page.evaluate(() => [...document.querySelectorAll('[data-log-line]')].map((l) => l.textContent.replace(/\s+/g, ' ').trim()));

/** Types into a number field and fires its change event, as leaving the field does. */
async function enterNumber(page, field, value) {
  await page.evaluate(
    ([f, v]) => {
      const input = document.querySelector(`[data-number-field="${f}"]`);
      input.value = v;
      input.dispatchEvent(new Event('change', { bubbles: true }));
    },
    [field, value],
  );
}

async function choose(page, trigger, label) {
  await page.click(trigger);
  await page.locator('.dropdown-option', { hasText: label }).first().click();
}

async function numberFields(browser, dist) {
  const s = await openAdvanced(browser, dist, { settings: { openai_timeout: 120 } });
  try {
    for (const [field, entered, stored] of [
      ['openai_timeout', '2', 5],
      ['remote_server_timeout', '0', 1],
      ['log_max_size_mb', '2000', 500],
      ['history_max_entries', '60000', 50000],
    ]) {
      await enterNumber(s.page, field, entered);
      await waitFor(() => writes(s.calls, field).length > 0);
      const shown = await s.page.evaluate((f) => document.querySelector(`[data-number-field="${f}"]`).value, field);
      check(`${field} ${entered} is stored as ${stored}`, writes(s.calls, field).at(-1) === stored, JSON.stringify(writes(s.calls, field)));
      check(`${field} ${entered} shows ${stored}`, shown === String(stored), shown);
    }
    await choose(s.page, '#loggingLevel', 'WARN');
    await waitFor(() => writes(s.calls, 'logging_level').length > 0);
    check('logging level WARN writes "WARN"', writes(s.calls, 'logging_level').at(-1) === 'WARN', JSON.stringify(writes(s.calls, 'logging_level')));
    check('no page errors (number fields)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function sslConfirmation(browser, dist) {
  const s = await openAdvanced(browser, dist);
  try {
    await s.page.evaluate(() => document.querySelector('#sslRemoteServerDisabled').click());
    check('SSL on opens the confirmation', await waitFor(() => exists(s.page, '[data-component="confirm-dialog"]')));
    check('SSL confirmation has its title', (await textOf(s.page, '[data-component="confirm-dialog"]'))?.includes('Disable SSL for remote server'));
    check('the switch stays off while asking', (await s.page.evaluate(() => document.querySelector('#sslRemoteServerDisabled').checked)) === false);
    await s.page.click('[data-component="confirm-dialog"] [data-action="cancel"]');
    await waitFor(async () => !(await exists(s.page, '[data-component="confirm-dialog"]')));
    check('cancel writes nothing', writes(s.calls, 'disable_ssl_remote_server').length === 0, JSON.stringify(writes(s.calls, 'disable_ssl_remote_server')));
    check('cancel leaves the switch off', (await s.page.evaluate(() => document.querySelector('#sslRemoteServerDisabled').checked)) === false);
    await s.page.evaluate(() => document.querySelector('#sslRemoteServerDisabled').click());
    await waitFor(() => exists(s.page, '[data-component="confirm-dialog"]'));
    await s.page.click('[data-component="confirm-dialog"] [data-action="confirm"]');
    await waitFor(() => writes(s.calls, 'disable_ssl_remote_server').length > 0);
    check('OK writes true', JSON.stringify(writes(s.calls, 'disable_ssl_remote_server')) === '[true]', JSON.stringify(writes(s.calls, 'disable_ssl_remote_server')));
    check('the warning triangle shows while on', await waitFor(() => exists(s.page, '[data-ssl-warning]')));
    await s.page.evaluate(() => document.querySelector('#sslRemoteServerDisabled').click());
    await waitFor(() => writes(s.calls, 'disable_ssl_remote_server').length > 1);
    check('off writes false at once', writes(s.calls, 'disable_ssl_remote_server').at(-1) === false);
  } finally {
    await s.close();
  }
}

async function diskUsageAndHistory(browser, dist) {
  for (const [bytes, text] of [
    [5767168, 'Disk usage: 6 MB'],
    [2147483648, 'Disk usage: 2.0 GB'],
  ]) {
    const s = await openAdvanced(browser, dist, {
      settings: { history_retention_days: 14, recording_retention_days: 3 },
      engine: { get_history_stats: () => ({ ok: true, value: { disk_bytes: bytes } }) },
    });
    try {
      check(`${bytes} bytes read "${text}"`, await waitFor(async () => (await textOf(s.page, '[data-disk-usage]')) === text), await textOf(s.page, '[data-disk-usage]'));
      if (bytes === 5767168) {
        check('a stored retention of 14 shows as "14 days"', (await textOf(s.page, '#historyRetention')) === '14 days', await textOf(s.page, '#historyRetention'));
        check('the audio note names the recording retention', (await textOf(s.page, '[data-audio-note]'))?.startsWith('Audio is kept for 3 day(s)'));
        await s.page.click('[data-clear-history]');
        await waitFor(() => exists(s.page, '[data-component="confirm-dialog"]'));
        await s.page.click('[data-component="confirm-dialog"] [data-action="confirm"]');
        check('clearing history sends delete_files true', await waitFor(() => engineCalls(s.calls, 'clear_history').length === 1));
        check('clear_history carries delete_files: true', engineCalls(s.calls, 'clear_history')[0]?.args.params?.delete_files === true);
        check('the usage line disappears after clearing', await waitFor(async () => !(await exists(s.page, '[data-disk-usage]'))));
      }
    } finally {
      await s.close();
    }
  }
}

async function phraseErrors(browser, dist) {
  const s = await openAdvanced(browser, dist, {
    engine: {
      add_hallucination: (params) =>
        params.phrase === 'thanks for watching'
          ? { ok: true, value: { success: false, error: 'exists' } }
          : params.phrase === 'boom'
            ? { ok: false, error: 'engine down' }
            : { ok: true, value: { success: true } },
    },
  });
  try {
    check('Add is disabled while blank', await s.page.evaluate(() => document.querySelector('[data-phrase-add]').disabled));
    await s.page.fill('[data-phrase-input]', 'thanks for watching');
    await s.page.press('[data-phrase-input]', 'Enter');
    check('an existing phrase shows its error', await waitFor(async () => (await textOf(s.page, '[data-phrase-error]')) === 'This phrase already exists in the filter'));
    check('the typed text stays', (await s.page.inputValue('[data-phrase-input]')) === 'thanks for watching');
    await s.page.fill('[data-phrase-input]', 'boom');
    await s.page.click('[data-phrase-add]');
    check('a failed command shows "Failed to add phrase"', await waitFor(async () => (await textOf(s.page, '[data-phrase-error]')) === 'Failed to add phrase'));
    await s.page.fill('[data-phrase-input]', '  new phrase  ');
    await s.page.click('[data-phrase-add]');
    check('success clears the input and the error', await waitFor(async () => (await s.page.inputValue('[data-phrase-input]')) === '' && !(await exists(s.page, '[data-phrase-error]'))));
    check('the phrase is sent trimmed', engineCalls(s.calls, 'add_hallucination').at(-1)?.args.params?.phrase === 'new phrase');
  } finally {
    await s.close();
  }
}

async function apiKeysPerService(browser, dist) {
  for (const [service, expected] of [
    ['whisper-cpp', { section: false, openai: false, yandex: false }],
    ['yandex', { section: true, openai: false, yandex: true }],
    ['openai', { section: true, openai: true, yandex: false }],
  ]) {
    const s = await openAdvanced(browser, dist, { settings: { service } });
    try {
      const seen = {
        section: await exists(s.page, '[data-api-keys]'),
        openai: await exists(s.page, '#openaiApiKey'),
        yandex: await exists(s.page, '#yandexApiKey'),
      };
      check(`service ${service}: API keys ${JSON.stringify(expected)}`, JSON.stringify(seen) === JSON.stringify(expected), JSON.stringify(seen));
    } finally {
      await s.close();
    }
  }
}

async function autoUnloadPrograms(browser, dist) {
  const s = await openAdvanced(browser, dist, {
    settings: { auto_unload_enabled: true, auto_unload_programs: [] },
    overrides: { 'plugin:dialog|open': () => ({ ok: true, value: '/opt/tools/render-farm' }) },
  });
  try {
    check('an empty list reads "No programs configured"', (await textOf(s.page, '[data-no-programs]')) === 'No programs configured');
    await s.page.click('[data-add-program]');
    await waitFor(() => writes(s.calls, 'auto_unload_programs').length === 1);
    await s.page.click('[data-add-program]');
    await waitFor(() => s.calls.filter((c) => c.cmd === 'plugin:dialog|open').length === 2);
    await s.page.waitForTimeout(100);
    const dialog = s.calls.find((c) => c.cmd === 'plugin:dialog|open');
    check('the program dialog has no extension filter', JSON.stringify(dialog?.args.options?.filters) === '[]', JSON.stringify(dialog?.args));
    check('the same program twice gives one line', (await s.page.evaluate(() => document.querySelectorAll('[data-program]').length)) === 1);
    check('one write with the full path', JSON.stringify(writes(s.calls, 'auto_unload_programs')) === '[["/opt/tools/render-farm"]]', JSON.stringify(writes(s.calls, 'auto_unload_programs')));
    check('the line shows the file name', (await textOf(s.page, '[data-program] .program-name')) === 'render-farm');
    await s.page.click('[data-remove-program]');
    await waitFor(() => writes(s.calls, 'auto_unload_programs').length === 2);
    check('removing writes []', JSON.stringify(writes(s.calls, 'auto_unload_programs').at(-1)) === '[]');
  } finally {
    await s.close();
  }
}

async function redNotice(browser, dist) {
  const s = await openAdvanced(browser, dist, {
    engine: {
      open_logs_folder: () => ({ ok: false, error: 'no file manager' }),
      open_config_file: () => ({ ok: false, error: 'no editor' }),
    },
  });
  try {
    // The notices' 4 s run on a held page clock: a loaded machine's slow
    // polls cannot stretch or shorten what the check measures.
    await s.page.clock.install();
    await pauseClock(s.page);
    await s.page.click('[data-open-logs]');
    check('a failed logs folder shows the red notice', await waitFor(async () => (await textOf(s.page, '[data-red-notice]')) === 'Failed to open logs folder'));
    await advance(s.page, 1500, 100);
    await s.page.click('[data-open-config]');
    check('a new notice replaces the text', await waitFor(async () => (await textOf(s.page, '[data-red-notice]')) === 'Failed to open config file'));
    const style = await s.page.evaluate(() => {
      const c = getComputedStyle(document.querySelector('[data-red-notice]'));
      return { position: c.position, right: c.right, bottom: c.bottom, color: c.color };
    });
    check('the notice sits 16 px from the bottom right, white text', JSON.stringify(style) === JSON.stringify({ position: 'fixed', right: '16px', bottom: '16px', color: 'rgb(255, 255, 255)' }), JSON.stringify(style));
    let shownFor = 0;
    for (; shownFor < 8000 && (await exists(s.page, '[data-red-notice]')); shownFor += 100) await advance(s.page, 100, 100);
    check('the replaced notice lasts its own 4 s', shownFor > 3500 && shownFor < 5500, `${shownFor} ms`);
  } finally {
    await s.close();
  }
}

async function logViewer(browser, dist) {
  const s = await openAdvanced(browser, dist);
  const send = (level, message) => s.bridge.emit('log://log', { level, message });
  try {
    check('the empty viewer says so', (await textOf(s.page, '[data-log-empty]')) === 'No entries yet. Engine activity will appear here in real time.');
    send(3, 'Settings exported to /tmp/x.json');
    send(5, '\u001b[31mred\u001b[0m');
    send(3, '<img src=x onerror=alert(1)>');
    send(9, 'odd level');
    await waitFor(async () => (await logLines(s.page)).length === 4);
    const lines = await logLines(s.page);
    check('colour codes are removed', lines[1] === 'ERROR red', JSON.stringify(lines));
    check('markup shows as text', lines[2] === 'INFO <img src=x onerror=alert(1)>' && !(await exists(s.page, '[data-log-box] img')), JSON.stringify(lines));
    check('an unknown level shows no name', lines[3] === 'odd level', JSON.stringify(lines));
    await choose(s.page, '#logLevelFilter', 'WARN+');
    check('WARN+ hides INFO lines', await waitFor(async () => JSON.stringify(await logLines(s.page)) === JSON.stringify(['ERROR red', 'odd level'])), JSON.stringify(await logLines(s.page)));
    await choose(s.page, '#logLevelFilter', 'All levels');

    // Leaving the page and coming back keeps the lines; records sent meanwhile are not seen.
    await s.page.click('[data-section="about"]');
    await waitFor(async () => !(await exists(s.page, '[data-page-view="advanced"]')));
    send(3, 'while away');
    await s.page.waitForTimeout(200);
    await s.page.click('[data-section="advanced"]');
    await s.page.waitForSelector('[data-page-view="advanced"]');
    send(3, 'back again');
    await waitFor(async () => (await logLines(s.page)).length === 5);
    const after = await logLines(s.page);
    check('coming back keeps the earlier lines', after.length === 5 && after[0].includes('Settings exported to') && after[4] === 'INFO back again', JSON.stringify(after));

    await s.page.click('[data-log-clear]');
    check('Clear empties the box', await waitFor(() => exists(s.page, '[data-log-empty]')));

    for (let i = 1; i <= 2500; i++) send(3, `record ${i}`);
    check('2500 records keep the last 2000', await waitFor(async () => (await textOf(s.page, '[data-log-line]:last-child')) === 'INFO record 2500', 10000));
    const kept = await s.page.evaluate(() => ({
      count: document.querySelectorAll('[data-log-line]').length,
      first: document.querySelector('[data-log-line]')?.textContent.replace(/\s+/g, ' ').trim(),
    }));
    check('the oldest 500 are dropped', kept.count === 2000 && kept.first === 'INFO record 501', JSON.stringify(kept));
    const atBottom = await s.page.evaluate(() => {
      const box = document.querySelector('[data-log-box]');
      return box.scrollHeight - box.scrollTop - box.clientHeight < 4;
    });
    check('auto-scroll follows the newest line', atBottom);

    // Below the limit, so no line above the view is dropped while more arrive.
    await s.page.click('[data-log-clear]');
    for (let i = 0; i < 100; i++) send(3, `line ${i}`);
    await waitFor(async () => (await textOf(s.page, '[data-log-line]:last-child')) === 'INFO line 99');
    await s.page.click('[data-log-autoscroll]');
    await s.page.evaluate(() => (document.querySelector('[data-log-box]').scrollTop = 300));
    for (let i = 0; i < 20; i++) send(4, `more ${i}`);
    await waitFor(async () => (await textOf(s.page, '[data-log-line]:last-child')) === 'WARN more 19');
    const scrolled = await s.page.evaluate(() => document.querySelector('[data-log-box]').scrollTop);
    check('auto-scroll off keeps the position', scrolled === 300, `scrollTop ${scrolled}`);
    check('no page errors (log viewer)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function screenshots(browser, dist) {
  mkdirSync(shotsDir, { recursive: true });
  for (const theme of ['dark', 'light', 'cream']) {
    const s = await openAdvanced(browser, dist, {
      settings: {
        theme,
        service: 'openai',
        profiling_enabled: true,
        model_idle_unload_enabled: true,
        auto_unload_enabled: true,
        auto_unload_programs: ['/opt/tools/render-farm', '/usr/bin/blender'],
      },
      engine: {
        get_history_stats: () => ({ ok: true, value: { disk_bytes: 5767168 } }),
        open_config_file: () => ({ ok: false, error: 'no editor' }),
      },
    });
    try {
      for (const [level, message] of [
        [1, 'Trace detail'],
        [2, 'Debug detail'],
        [3, 'Settings exported to /home/user/brimvale-settings.json'],
        [4, 'Microphone fell back to the default device'],
        [5, 'Failed to reach the remote server'],
      ]) s.bridge.emit('log://log', { level, message });
      await waitFor(async () => (await logLines(s.page)).length === 5);
      await settledShot(s.page, { path: join(shotsDir, `advanced-page-${theme}.png`), fullPage: false });
      await s.page.evaluate(() => document.querySelector('[data-log-viewer]').scrollIntoView({ block: 'center' }));
      await s.page.click('[data-open-config]');
      await waitFor(() => exists(s.page, '[data-red-notice]'));
      await settledShot(s.page, { path: join(shotsDir, `advanced-logs-notice-${theme}.png`) });
      await s.page.evaluate(() => document.querySelector('#sslRemoteServerDisabled').click());
      await waitFor(() => exists(s.page, '[data-component="confirm-dialog"]'));
      await s.page.waitForTimeout(300);
      await settledShot(s.page, { path: join(shotsDir, `advanced-ssl-confirm-${theme}.png`) });
      check(`screenshots in ${theme}: no page errors`, s.errors.length === 0, s.errors.join('; '));
    } finally {
      await s.close();
    }
  }
}

await runBrowserSuite('advanced-page', checks, async (browser, dist) => {
  await numberFields(browser, dist);
  await sslConfirmation(browser, dist);
  await diskUsageAndHistory(browser, dist);
  await phraseErrors(browser, dist);
  await apiKeysPerService(browser, dist);
  await autoUnloadPrograms(browser, dist);
  await redNotice(browser, dist);
  await logViewer(browser, dist);
  await screenshots(browser, dist);
});
