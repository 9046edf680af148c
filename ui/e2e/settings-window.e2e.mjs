#!/usr/bin/env node
// The settings window's frame (label "settings") in headless Chromium against
// the fake bridge: the remembered page, the navigation events and deep links,
// Escape and the close buttons, the search, the status strip's chips, the
// sidebar (order, version, feedback, portable update button) and the page
// change log. Writes the frame's screenshots (General stub, search results,
// collapsed sidebar, About) per theme to BRIMVALE_UI_SHOTS_DIR (default
// <repository>/build/ui-shots). Needs a built interface in
// BRIMVALE_UI_OUT_DIR or dist/. The last line is "settings-window: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { advance, backEnd, countBridgeEvents, createChecks, deliver, pauseClock, runBrowserSuite, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const VIEWPORT = { width: 900, height: 700 };
const WAIT_MS = 30_000;
const THEMES = ['dark', 'light', 'cream'];
const OFFER = { rid: 7, available: true, version: '0.2.0', currentVersion: '0.1.0', date: '2026-12-20T10:00:00Z', body: 'Fixes' };
const SIGNATURE_ERROR = 'Signature verification failed: the signature was made with another key (key id mismatch)';

const checks = createChecks();
const { check } = checks;

const BASE_SETTINGS = { theme: 'dark', language: 'en', updater_auto_check_enabled: false, onboarding_completed: true };

/**
 * Opens the settings page on a fresh fake bridge. `stored` presets the last
 * page (undefined: nothing stored; 'throw': a storage that throws).
 */
async function openSettings(browser, dist, { settings = {}, overrides = {}, engine = {}, stored, query = '' } = {}) {
  const { calls, commands } = backEnd({ ...BASE_SETTINGS, ...settings }, { 'plugin:app|version': () => ({ ok: true, value: '0.1.0' }), ...overrides }, engine);
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const context = await browser.newContext({ viewport: VIEWPORT, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  await context.addInitScript(countBridgeEvents);
  await context.addInitScript((value) => {
    if (value === 'throw') {
      Object.defineProperty(window, 'localStorage', {
        get() {
          throw new Error('storage denied');
        },
      });
    } else if (value !== null) {
      window.localStorage.setItem('bv_settings_last_section', value);
    }
  }, stored ?? null);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings${query}#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-settings-page]', { timeout: WAIT_MS });
  // The window announces itself once its event stream listens; the frame subscribes after loading the devices.
  await waitFor(
    () =>
      calls.some((c) => c.cmd === 'plugin:event|emit' && c.args.event === 'bv:settings_window_ready') &&
      calls.some((c) => c.cmd === 'engine_command' && c.args.command === 'get_audio_devices'),
  );
  await page.waitForTimeout(150);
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

const frameState = (page) =>
  page.evaluate(() => {
    const content = document.querySelector('[data-settings-page]');
    return {
      page: content?.getAttribute('data-settings-page') ?? null,
      subtab: content?.getAttribute('data-subtab') ?? null,
      title: document.querySelector('[data-page-title]')?.textContent ?? null,
    };
  });
const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.trim() ?? null, selector);
const attrOf = (page, selector, name) => page.evaluate(([s, n]) => document.querySelector(s)?.getAttribute(n) ?? null, [selector, name]);
const stored = (page) => page.evaluate(() => window.localStorage.getItem('bv_settings_last_section'));
const engineCalls = (calls, command) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === command);
const logged = (calls, text) => calls.some((c) => c.cmd === 'plugin:log|log' && String(c.args.message ?? '').includes(text));
const waitState = (page, wanted) =>
  waitFor(async () => {
    const state = await frameState(page);
    return Object.entries(wanted).every(([k, v]) => state[k] === v);
  });

async function rememberedPage(browser, dist) {
  for (const [value, page, title] of [
    ['text', 'llm', 'Text enhancement'],
    ['foo', 'general', 'General'],
    ['throw', 'general', 'General'],
    [undefined, 'general', 'General'],
  ]) {
    const s = await openSettings(browser, dist, { stored: value });
    try {
      const state = await frameState(s.page);
      check(`stored ${value} opens ${page}`, state.page === page && state.title === title, JSON.stringify(state));
      check(`stored ${value}: no page errors`, s.errors.length === 0, s.errors.join('; '));
    } finally {
      await s.close();
    }
  }
  const s = await openSettings(browser, dist);
  try {
    await s.page.click('[data-section="audio"]');
    check('a page change writes the key', (await stored(s.page)) === 'audio', await stored(s.page));
    check('a page change is logged', await waitFor(() => logged(s.calls, 'Settings page shown: audio')), 'no log line');
    await s.page.click('[data-section="history"]');
    check('every page change writes the key', (await stored(s.page)) === 'history', await stored(s.page));
    const stub = await s.page.evaluate(() => document.querySelector('[data-page-stub]')?.textContent ?? null);
    check('a built page shows its view, not the stub card', stub === null, stub);
  } finally {
    await s.close();
  }
  const unknown = await openSettings(browser, dist, { query: '&section=nowhere' });
  try {
    const state = await frameState(unknown.page);
    const children = await unknown.page.evaluate(() => document.querySelector('[data-settings-page]')?.children.length ?? -1);
    check('an unknown URL section shows an empty content area', state.page === 'nowhere' && children === 0, JSON.stringify({ state, children }));
  } finally {
    await unknown.close();
  }
}

async function navigationEvents(browser, dist) {
  const s = await openSettings(browser, dist);
  const { page, bridge, calls } = s;
  try {
    bridge.emit('bv:navigate_settings_section', 'llm:modes');
    check('llm:modes', await waitState(page, { page: 'llm', subtab: 'modes' }), JSON.stringify(await frameState(page)));
    bridge.emit('bv:navigate_settings_section', 'llm:nope');
    check('llm:nope opens llm without a sub-tab', await waitState(page, { page: 'llm', subtab: '' }), JSON.stringify(await frameState(page)));

    // A long content area, scrolled down, with the element far below.
    await page.evaluate(() => {
      const content = document.querySelector('[data-settings-page]');
      const spacer = document.createElement('div');
      spacer.style.height = '3000px';
      const target = document.createElement('div');
      target.id = 'x';
      target.textContent = 'target';
      content.append(spacer, target);
    });
    // From here to the dropped link, page time moves only with the test: the
    // link's frame-by-frame search and the flash's 1.7 s are counted on the
    // page's clock, not on a loaded machine's real seconds between the steps.
    await page.clock.install();
    await pauseClock(page);
    const flashing = (id) => page.evaluate((i) => document.getElementById(i)?.classList.contains('bv-deeplink-flash') === true, id);
    // The link looks for its element once a frame, 30 frames at most; the flash starts on the frame that finds it.
    const flashesWithin = async (id, frames = 40) => {
      for (let i = 0; i < frames && !(await flashing(id)); i++) await advance(page, 16, 16);
      return flashing(id);
    };
    await deliver(page, bridge, 'bv:navigate_settings_section', 'voice_commands:params#x');
    check('voice_commands:params#x opens params', await waitState(page, { page: 'voice_commands', subtab: 'params' }), JSON.stringify(await frameState(page)));
    // The test's element lives in the content area, which stays across pages.
    check('x flashes', await flashesWithin('x'), 'no bv-deeplink-flash');
    await page.clock.runFor(1250);
    check('x still flashes at 1.3 s', await flashing('x'), 'flash ended early');
    await page.clock.runFor(500);
    check('x flash ends after 1.7 s', !(await flashing('x')), 'flash stays');

    await deliver(page, bridge, 'bv:navigate_settings_section', 'general#a#b');
    check('general#a#b opens general', await waitState(page, { page: 'general', subtab: '' }), JSON.stringify(await frameState(page)));
    await page.evaluate(() => {
      const content = document.querySelector('[data-settings-page]');
      const a = document.createElement('div');
      a.id = 'a';
      content.append(a);
    });
    check('general#a#b links to "a"', await flashesWithin('a'), 'a not flashed');

    await deliver(page, bridge, 'bv:navigate_settings_section', 'foo:params');
    await advance(page, 300);
    check('foo:params changes nothing', JSON.stringify(await frameState(page)) === JSON.stringify({ page: 'general', subtab: '', title: 'General' }), JSON.stringify(await frameState(page)));

    // A deep link whose element never appears: dropped, the scroll stays.
    await page.evaluate(() => {
      const content = document.querySelector('[data-settings-page]');
      const spacer = document.createElement('div');
      spacer.style.height = '3000px';
      spacer.id = 'spacer';
      content.append(spacer);
    });
    await deliver(page, bridge, 'bv:navigate_settings_section', 'voice_commands');
    await waitState(page, { page: 'voice_commands' });
    await page.evaluate(() => {
      const content = document.querySelector('[data-settings-page]');
      const spacer = document.createElement('div');
      spacer.style.height = '3000px';
      content.append(spacer);
      content.scrollTop = 500;
    });
    await deliver(page, bridge, 'bv:navigate_settings_section', 'voice_commands#never');
    // Well past its 30 frames.
    await advance(page, 2000);
    const scroll = await page.evaluate(() => document.querySelector('[data-settings-page]').scrollTop);
    check('a deep link never found keeps the scroll', scroll === 500, String(scroll));
    await page.clock.resume();
    // Once dropped, the next page change scrolls to the top again.
    await page.click('[data-section="audio"]');
    const scrollTop = () => page.evaluate(() => document.querySelector('[data-settings-page]').scrollTop);
    await waitFor(async () => (await scrollTop()) === 0);
    const top = await scrollTop();
    check('a page change without a deep link scrolls to the top', top === 0, String(top));

    bridge.emit('bv:open_history_tab', null);
    check('bv:open_history_tab opens history', await waitState(page, { page: 'history' }), JSON.stringify(await frameState(page)));

    // The settings window is made hidden in advance: it never asks the update
    // server itself, neither on opening nor on the tray's request.
    const before = calls.filter((c) => c.cmd === 'plugin:updater|check').length;
    bridge.emit('bv:check_for_updates', null);
    await page.waitForTimeout(300);
    const after = calls.filter((c) => c.cmd === 'plugin:updater|check').length;
    check('bv:check_for_updates asks the server nothing here', after === before && before === 0, `${before} then ${after}`);

    bridge.emit('bv:start_section_tour', 'audio');
    check('bv:start_section_tour shows the page', await waitState(page, { page: 'audio' }), JSON.stringify(await frameState(page)));
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function modelCatalog(browser, dist) {
  const s = await openSettings(browser, dist, { stored: 'model' });
  const emitted = () => s.calls.filter((c) => c.cmd === 'plugin:event|emit' && c.args.event === 'bv:show_download_dialog').length;
  try {
    s.bridge.emit('bv:open_model_catalog', null);
    check('on the model page: bv:show_download_dialog', await waitFor(() => emitted() === 1), String(emitted()));
    check('on the model page: stays', (await frameState(s.page)).page === 'model', JSON.stringify(await frameState(s.page)));
    await s.page.click('[data-section="general"]');
    s.bridge.emit('bv:open_model_catalog', null);
    check('elsewhere: switches to model', await waitState(s.page, { page: 'model' }), JSON.stringify(await frameState(s.page)));
    // The Recognition page opens its catalogue once started and clears the request.
    check('elsewhere: the model page opens its catalogue', await waitFor(async () => (await attrOf(s.page, '[data-page="model"]', 'data-catalog-opens')) === '1'),
      await attrOf(s.page, '[data-page="model"]', 'data-catalog-opens'));
    check('elsewhere: the request is cleared', await waitFor(async () => (await attrOf(s.page, '[data-settings-page]', 'data-auto-open-catalog')) === 'false'),
      await attrOf(s.page, '[data-settings-page]', 'data-auto-open-catalog'));
    await s.page.waitForTimeout(200);
    check('elsewhere: no download dialog event', emitted() === 1, String(emitted()));
  } finally {
    await s.close();
  }
}

async function escapeAndClose(browser, dist) {
  const closeCalls = (calls) => ({
    testMode: engineCalls(calls, 'set_setting').filter((c) => c.args.params?.key === 'voice_commands_test_mode' && c.args.params?.value === false).length,
    hide: calls.filter((c) => c.cmd === 'plugin:window|hide').length,
  });
  const s = await openSettings(browser, dist);
  try {
    await s.page.fill('[data-settings-search]', 'abc');
    await s.page.keyboard.press('Escape');
    // Cleared once the key is handled; a close it wrongly asked for gets the time to reach the back end.
    await waitFor(async () => (await s.page.inputValue('[data-settings-search]')) === '');
    await s.page.waitForTimeout(150);
    check('first Escape clears the search', (await s.page.inputValue('[data-settings-search]')) === '', await s.page.inputValue('[data-settings-search]'));
    check('first Escape keeps the window', closeCalls(s.calls).hide === 0, JSON.stringify(closeCalls(s.calls)));
    await s.page.keyboard.press('Escape');
    check('second Escape closes', await waitFor(() => closeCalls(s.calls).hide === 1 && closeCalls(s.calls).testMode === 1), JSON.stringify(closeCalls(s.calls)));

    // A prevented Escape (an open dropdown or dialog handled it) does nothing.
    await s.page.evaluate(() => {
      const input = document.querySelector('[data-settings-search]');
      input.addEventListener('keydown', (e) => e.preventDefault(), { once: true });
    });
    await s.page.focus('[data-settings-search]');
    await s.page.keyboard.press('Escape');
    await s.page.waitForTimeout(200);
    check('a prevented Escape does nothing', closeCalls(s.calls).hide === 1, JSON.stringify(closeCalls(s.calls)));

    await s.page.click('.title-bar-button.close');
    check('the title bar close resets the tester and hides', await waitFor(() => closeCalls(s.calls).hide === 2 && closeCalls(s.calls).testMode === 2), JSON.stringify(closeCalls(s.calls)));
    await s.page.click('[data-settings-close]');
    check('the floating Close resets the tester and hides', await waitFor(() => closeCalls(s.calls).hide === 3 && closeCalls(s.calls).testMode === 3), JSON.stringify(closeCalls(s.calls)));
  } finally {
    await s.close();
  }
}

async function search(browser, dist) {
  const s = await openSettings(browser, dist);
  const results = () => s.page.evaluate(() => [...document.querySelectorAll('[data-search-result]')].map((e) => e.innerText.replace(/\s*\n\s*/g, ' | ')));
  try {
    await s.page.fill('[data-settings-search]', 'Paste delay');
    await s.page.waitForTimeout(100);
    check('"Paste delay": one result under General', JSON.stringify(await results()) === JSON.stringify(['Paste delay | General']), JSON.stringify(await results()));
    await s.page.fill('[data-settings-search]', 'zzz');
    await s.page.waitForTimeout(100);
    check('"zzz": No matches', (await textOf(s.page, '[data-search-empty]')) === 'No matches', await textOf(s.page, '.list'));
    await s.page.fill('[data-settings-search]', '');
    await s.page.click('[data-section="audio"]');
    await s.page.fill('[data-settings-search]', 'paste');
    await s.page.waitForTimeout(100);
    await s.page.press('[data-settings-search]', 'Enter');
    check('Enter opens General', await waitState(s.page, { page: 'general' }), JSON.stringify(await frameState(s.page)));
    check('Enter clears the query', (await s.page.inputValue('[data-settings-search]')) === '', await s.page.inputValue('[data-settings-search]'));
    check('the page list is back', (await s.page.locator('[data-section]').count()) === 10, String(await s.page.locator('[data-section]').count()));
    check('Enter sets the highlight target to the first result', (await attrOf(s.page, '[data-settings-page]', 'data-highlight-target')) === 'Clipboard paste', await attrOf(s.page, '[data-settings-page]', 'data-highlight-target'));
  } finally {
    await s.close();
  }
  const ru = await openSettings(browser, dist, { settings: { language: 'ru' } });
  try {
    await ru.page.fill('[data-settings-search]', 'задержка');
    await ru.page.waitForTimeout(100);
    const first = await ru.page.evaluate(() => document.querySelector('[data-search-result] .result-label')?.textContent ?? null);
    check('Russian: "задержка" lists "Задержка вставки" first', first === 'Задержка вставки', first);
  } finally {
    await ru.close();
  }
}

/** The model chip's text and tooltip once `wanted` shows. */
async function modelChipCase(browser, dist, name, options, wanted, tooltip, after) {
  const s = await openSettings(browser, dist, options);
  try {
    if (after) await after(s);
    const shown = await waitFor(async () => (await textOf(s.page, '[data-chip="model"]')) === wanted);
    check(`model chip: ${name}`, shown, await textOf(s.page, '[data-chip="model"]'));
    if (tooltip !== undefined) check(`model chip tooltip: ${name}`, (await attrOf(s.page, '[data-chip="model"]', 'title')) === tooltip, await attrOf(s.page, '[data-chip="model"]', 'title'));
  } finally {
    await s.close();
  }
}

async function statusStrip(browser, dist) {
  const tinyLoaded = { get_models: () => ({ ok: true, value: { models: [{ id: 'tiny', is_loaded: true }] } }) };
  await modelChipCase(browser, dist, 'load error', {}, 'Model error', 'bad file', (s) =>
    s.bridge.emit('bv:model_load_error', { model: 'base', error: 'bad file' }),
  );
  await modelChipCase(browser, dist, 'loading', {}, 'Loading model… 42%', undefined, (s) => s.bridge.emit('bv:model_loading', { model: 'base', percent: 42 }));
  await modelChipCase(
    browser,
    dist,
    'GPU fallback',
    { engine: { ...tinyLoaded, get_gpu_status: () => ({ ok: true, value: { on_gpu: false, fallback_reason: 'no Vulkan device' } }) } },
    'CPU (GPU unavailable) · tiny',
    'no Vulkan device',
  );
  await modelChipCase(browser, dist, 'ready', { engine: tinyLoaded }, 'Ready · tiny', 'tiny');
  let release;
  const held = new Promise((r) => (release = r));
  await modelChipCase(browser, dist, 'refresh pending', { engine: { get_models: () => held.then(() => ({ ok: true, value: { models: [] } })) } }, 'Checking…');
  release();
  await modelChipCase(browser, dist, 'refresh failed', { engine: { get_models: () => ({ ok: false, error: 'engine down' }) } }, 'No model loaded');

  // A chip that should be missing gets the time its settings or stats
  // would take to show it; one that should show is waited for.
  const chips = async (settings, engine = {}) => {
    const s = await openSettings(browser, dist, { settings, engine });
    await s.page.waitForTimeout(200);
    return s;
  };
  const shows = (selector, wanted) => waitFor(async () => (await textOf(s.page, selector)) === wanted);
  let s = await chips({ llm_auto_postprocess: true, llm_provider: 'ollama', llm_model: '' });
  try {
    check('no LLM chip without a model', (await s.page.locator('[data-chip="llm"]').count()) === 0, 'LLM chip shown');
  } finally {
    await s.close();
  }
  s = await chips({ llm_auto_postprocess: true, llm_provider: 'ollama', llm_model: 'qwen', translate_target_language: 'German' });
  try {
    check('LLM chip with a model', await shows('[data-chip="llm"]', 'LLM'), await textOf(s.page, '[data-chip="llm"]'));
    check('LLM chip tooltip', (await attrOf(s.page, '[data-chip="llm"]', 'title')) === 'LLM post-processing enabled', await attrOf(s.page, '[data-chip="llm"]', 'title'));
    check('translation chip', await shows('[data-chip="translate"]', '→ German'), await textOf(s.page, '[data-chip="translate"]'));
    await s.page.click('[data-chip="llm"]');
    check('LLM chip opens llm/connection', await waitState(s.page, { page: 'llm', subtab: 'connection' }), JSON.stringify(await frameState(s.page)));
    await s.page.click('[data-chip="translate"]');
    check('translation chip opens llm/modes', await waitState(s.page, { page: 'llm', subtab: 'modes' }), JSON.stringify(await frameState(s.page)));
  } finally {
    await s.close();
  }
  s = await chips({ llm_auto_postprocess: true, llm_provider: 'local', llm_local_model_path: '/m.gguf', translate_target_language: 'Klingon' });
  try {
    check('LLM chip with a local model file', await shows('[data-chip="llm"]', 'LLM'), await textOf(s.page, '[data-chip="llm"]'));
    check('translation chip keeps an unknown language', await shows('[data-chip="translate"]', '→ Klingon'), await textOf(s.page, '[data-chip="translate"]'));
  } finally {
    await s.close();
  }
  s = await chips({ language: 'ru', llm_provider: 'ollama', llm_model: 'qwen', translate_target_language: 'German' });
  try {
    check('translation chip in Russian', await shows('[data-chip="translate"]', '→ Немецкий'), await textOf(s.page, '[data-chip="translate"]'));
  } finally {
    await s.close();
  }
  s = await chips({}, { get_history_stats: () => ({ ok: true, value: { today_words: 12 } }) });
  try {
    check('words chip', await shows('[data-chip="words"]', '12 words today'), await textOf(s.page, '[data-chip="words"]'));
  } finally {
    await s.close();
  }
  let words = 0;
  s = await chips({}, { get_history_stats: () => ({ ok: true, value: { today_words: words } }) });
  try {
    // The stats were asked for; their answer gets the helper's pause to show a chip.
    await waitFor(() => s.calls.some((c) => c.cmd === 'engine_command' && c.args.command === 'get_history_stats'));
    await s.page.waitForTimeout(200);
    check('no words chip at 0', (await s.page.locator('[data-chip="words"]').count()) === 0, 'chip shown');
    words = 2;
    s.bridge.emit('bv:history_entry_added', { id: 1 });
    check('a new entry asks again', await waitFor(async () => (await textOf(s.page, '[data-chip="words"]')) === '2 words today'), await textOf(s.page, '[data-chip="words"]'));
  } finally {
    await s.close();
  }
}

async function updates(browser, dist) {
  const s = await openSettings(browser, dist, {
    settings: { updater_auto_check_enabled: true },
    overrides: {
      'plugin:updater|check': () => ({ ok: true, value: OFFER }),
      'plugin:updater|download': () => ({ ok: false, error: SIGNATURE_ERROR, code: 'service', reason: 'update_signature' }),
    },
  });
  try {
    // The offer comes from another window's check, shared between the windows.
    s.bridge.emit('bv:updater_state_changed', OFFER);
    check('update chip', await waitFor(async () => (await textOf(s.page, '[data-chip="update"]')) === 'Update available'), await textOf(s.page, '[data-chip="update"]'));
    check('update chip tooltip', (await attrOf(s.page, '[data-chip="update"]', 'title')) === 'Update available: v0.2.0', await attrOf(s.page, '[data-chip="update"]', 'title'));
    check('general dot', (await attrOf(s.page, '[data-section="general"] [data-dot]', 'title')) === 'Update available', await attrOf(s.page, '[data-section="general"] [data-dot]', 'title'));
    await s.page.click('[data-section="audio"]');
    await s.page.evaluate(() => {
      // The General page will carry the updates section; the test puts one in the content area.
      const content = document.querySelector('[data-settings-page]');
      const section = document.createElement('div');
      section.id = 'bv-updates-section';
      content.append(section);
    });
    await s.page.click('[data-chip="update"]');
    check('update chip opens general', await waitState(s.page, { page: 'general' }), JSON.stringify(await frameState(s.page)));
    check('update chip links to the updates section', await waitFor(() => s.page.evaluate(() => document.getElementById('bv-updates-section')?.classList.contains('bv-deeplink-flash') === true), 1000), 'no flash');
    check('foot button takes the portable branch', (await textOf(s.page, '[data-update-button]')) === 'Download portable ZIP', await textOf(s.page, '[data-update-button]'));
    // The toast's time is counted on a held page clock from the click on.
    await s.page.clock.install();
    await pauseClock(s.page);
    await s.page.click('[data-update-button]');
    const toast = '.toast-error';
    check('download failure: error toast', await waitFor(async () => ((await textOf(s.page, toast)) ?? '').includes('Update signature did not verify — install refused')), await textOf(s.page, toast));
    await advance(s.page, 5000, 100);
    check('error toast still there at 5 s', await s.page.evaluate(() => document.querySelector('.toast-error:not(.hidden)') !== null), 'gone early');
    await advance(s.page, 2000, 100);
    check('error toast gone after 6 s', await s.page.evaluate(() => document.querySelector('.toast-error:not(.hidden)') === null), 'still shown');
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function sidebar(browser, dist) {
  const s = await openSettings(browser, dist);
  try {
    const order = await s.page.evaluate(() => [...document.querySelectorAll('[data-section]')].map((e) => e.getAttribute('data-section')));
    check('page order', order.join() === 'general,appearance,model,audio,voice_commands,llm,performance,advanced,history,about', order.join());
    check('foot version', (await textOf(s.page, '[data-settings-version]')) === 'Brimvale v0.1.0', await textOf(s.page, '[data-settings-version]'));
    check('title bar title', (await textOf(s.page, '.title-bar-title')) === 'Brimvale - Settings', await textOf(s.page, '.title-bar-title'));
    const width = () => s.page.evaluate(() => document.querySelector('[data-sidebar]').getBoundingClientRect().width);
    check('expanded sidebar is 232 px', (await width()) === 232, String(await width()));
    await s.page.click('[data-sidebar-toggle]');
    check('collapsed foot version', (await textOf(s.page, '[data-settings-version]')) === 'v0.1.0', await textOf(s.page, '[data-settings-version]'));
    check('collapsed sidebar is 64 px', (await width()) === 64, String(await width()));
    check('collapsed entries carry their title as tooltip', (await attrOf(s.page, '[data-section="model"]', 'title')) === 'Recognition', await attrOf(s.page, '[data-section="model"]', 'title'));
    check('collapsed: no search field', (await s.page.locator('[data-settings-search]').count()) === 0, 'search shown');
    await s.page.click('[data-sidebar-toggle]');
    await s.page.click('[data-feedback]');
    check('feedback button opens Help & Feedback', await waitFor(async () => ((await textOf(s.page, '[role=dialog]')) ?? '').includes('Help & Feedback')), await textOf(s.page, 'body'));
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function screenshots(browser, dist) {
  for (const theme of THEMES) {
    const s = await openSettings(browser, dist, { settings: { theme }, engine: { get_models: () => ({ ok: true, value: { models: [{ id: 'tiny', is_loaded: true }] } }) } });
    try {
      await s.page.waitForTimeout(300);
      await settledShot(s.page, { path: join(shotsDir, `settings-frame-general-${theme}.png`) });
      await s.page.fill('[data-settings-search]', 'paste');
      await s.page.waitForTimeout(100);
      await settledShot(s.page, { path: join(shotsDir, `settings-frame-search-${theme}.png`) });
      await s.page.fill('[data-settings-search]', '');
      await s.page.click('[data-sidebar-toggle]');
      await s.page.waitForTimeout(100);
      await settledShot(s.page, { path: join(shotsDir, `settings-frame-collapsed-${theme}.png`) });
      await s.page.click('[data-sidebar-toggle]');
      await s.page.click('[data-section="about"]');
      const about = await waitFor(() => s.page.evaluate(() => document.querySelector('[data-testid=about-content]') !== null));
      check(`${theme}: the About page mounts the About content`, about, 'no about content');
      await s.page.waitForTimeout(300);
      await settledShot(s.page, { path: join(shotsDir, `settings-frame-about-${theme}.png`) });
      check(`${theme}: no page errors`, s.errors.length === 0, s.errors.join('; '));
    } finally {
      await s.close();
    }
  }
}

mkdirSync(shotsDir, { recursive: true });
await runBrowserSuite('settings-window', checks, async (browser, dist) => {
  await rememberedPage(browser, dist);
  await navigationEvents(browser, dist);
  await modelCatalog(browser, dist);
  await escapeAndClose(browser, dist);
  await search(browser, dist);
  await statusStrip(browser, dist);
  await updates(browser, dist);
  await sidebar(browser, dist);
  await screenshots(browser, dist);
});
