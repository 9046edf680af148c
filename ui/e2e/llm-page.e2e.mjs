#!/usr/bin/env node
// The Text enhancement page (settings section "llm") in headless Chromium
// against the fake bridge: the strip and tabs, the provider select, the
// advanced numbers, the model list's order, badges and filters, the key
// field, the connection test's lines, the local server's status and
// mismatch banner, the spend panel, the modes and the translation, the
// processing counter, and no missing text in either language. Writes the
// three own tabs per theme to BRIMVALE_UI_SHOTS_DIR (default
// <repository>/build/ui-shots). Needs a built interface in
// BRIMVALE_UI_OUT_DIR or dist/. The last line is "llm-page: N passed, N failed".

import { mkdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { backEnd, countBridgeEvents, createChecks, deliver, runBrowserSuite, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const VIEWPORT = { width: 900, height: 700 };
const WAIT_MS = 30_000;
/** How often the page asks a local server which models it has loaded. */
const WATCH_INTERVAL_MS = 4000;
const THEMES = ['dark', 'light', 'cream'];
const DEFAULTS = JSON.parse(readFileSync(join(uiDir, '..', 'resources', 'settings.default.json'), 'utf8'));

const BUILTIN_MODES = [
  { id: 'improve', name: 'Improve', prompt: 'Fix the text.', builtin: true },
  { id: 'formal', name: 'Formal', prompt: 'Make it formal.', builtin: true },
];
const BASE = { theme: 'dark', language: 'en', updater_auto_check_enabled: false, onboarding_completed: true, llm_modes: BUILTIN_MODES, llm_mode: 'improve' };

const checks = createChecks();
const { check } = checks;

const ok = (value) => ({ ok: true, value });
const fail = (error) => ({ ok: false, error });

// The cases take one tab in turn instead of a browser context each: every
// case has a fake bridge of its own, so the tab opens the page at a new origin
// (a new port) and meets storage nobody has written yet. The language a case
// starts with is set only at its own origin.
const tabs = new WeakMap();
async function sharedTab(browser) {
  if (!tabs.has(browser)) {
    const context = await browser.newContext();
    await context.addInitScript(countBridgeEvents);
    // A clock that runs in real time, so that the local server's watch timer
    // and the processing counter can be moved on where a case waits for them.
    await context.clock.install();
    tabs.set(browser, { context, page: await context.newPage(), busy: false });
  }
  const tab = tabs.get(browser);
  if (tab.busy) throw new Error('the shared tab is still open on another case');
  tab.busy = true;
  return tab;
}

/** Opens the settings window on the llm page (sub-tab optional) against a fresh fake back end. */
async function openLlm(browser, dist, { settings = {}, engine = {}, subtab = null, language = 'en', viewport = VIEWPORT } = {}) {
  const all = { ...BASE, language, ...settings };
  const answers = { get_llm_prompt: () => ok({ guard: 'GUARD TEXT', default_body: 'Default body.' }), ...engine };
  const { calls, commands } = backEnd(all, { 'plugin:app|version': () => ok('0.1.0') }, answers);
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const tab = await sharedTab(browser);
  const { page } = tab;
  await page.setExtraHTTPHeaders({ Authorization: `Bearer ${bridge.token}` });
  await page.setViewportSize(viewport);
  await page.addInitScript(
    ([port, lang]) => window.location.port === port && window.localStorage.setItem('bv_language', lang),
    [String(bridge.port), language],
  );
  const errors = [];
  const warnings = [];
  const onError = (e) => errors.push(e.message);
  const onConsole = (m) => /Missing translation|not a string/.test(m.text()) && warnings.push(m.text());
  page.on('pageerror', onError);
  page.on('console', onConsole);
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings&section=llm#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="llm"]', { timeout: WAIT_MS });
  await waitFor(() => calls.some((c) => c.cmd === 'engine_command' && c.args.command === 'get_audio_devices'));
  await page.waitForTimeout(150);
  if (subtab) {
    await page.click(`[data-tab="${subtab}"]`);
    await page.waitForSelector(`[data-llm-tab="${subtab}"]`, { timeout: WAIT_MS });
  }
  return {
    calls,
    bridge,
    page,
    errors,
    warnings,
    engine: (command) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === command).map((c) => c.args.params),
    writes: (key) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === 'set_setting' && c.args.params.key === key).map((c) => c.args.params.value),
    async close() {
      // The tab leaves the page before its bridge closes; what it logs on the way out counts for no case.
      page.off('pageerror', onError);
      page.off('console', onConsole);
      await page.goto('about:blank');
      tab.busy = false;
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

/**
 * Waits until `predicate()` holds after the page's next local-server watch:
 * the page may open before its settings have arrived, and then it first asks
 * the server on its repeating timer, which the fake clock moves on at once.
 */
async function afterNextWatch(page, predicate, ms = WAIT_MS) {
  await page.clock.fastForward(WATCH_INTERVAL_MS);
  return waitFor(predicate, ms);
}

const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.replace(/\s+/g, ' ').trim() ?? null, selector);
const shown = (page, selector) => page.evaluate((s) => document.querySelector(s) !== null, selector);

/** Opens a dropdown by its trigger id and picks the option with `label`. */
async function pick(page, id, label) {
  await page.click(`#${id}`);
  await page.locator('.dropdown-layer .dropdown-option', { hasText: label }).first().click();
}
const dropdownLabels = async (page, id) => {
  await page.click(`#${id}`);
  const labels = await page.evaluate(() => [...document.querySelectorAll('.dropdown-layer .dropdown-option')].map((o) => o.textContent.trim()));
  await page.keyboard.press('Escape');
  return labels;
};

async function strip(browser, dist) {
  let s = await openLlm(browser, dist, { settings: { llm_provider: 'ollama', llm_model: '' } });
  try {
    check('the page opens on "Vocabulary & replacements"', (await textOf(s.page, '[role="tab"][aria-selected="true"]')) === 'Vocabulary & replacements', await textOf(s.page, '[role="tab"][aria-selected="true"]'));
    const tabs = await s.page.evaluate(() => [...document.querySelectorAll('[role="tab"]')].map((t) => t.textContent.trim()));
    check('four tabs in order', tabs.join('|') === 'Vocabulary & replacements|AI model|Modes & translation|Per-app', tabs.join('|'));
    check('strip without a model', (await textOf(s.page, '[data-llm-configured]')) === 'No model configured → Set up', await textOf(s.page, '[data-llm-configured]'));
    check('strip markers', await shown(s.page, '#llmEnableRow[data-tour="llm-enable"] #llmAuto'), '');

    await s.page.click('[data-llm-configured="false"]');
    check('"Set up" shows "AI model"', await waitFor(() => shown(s.page, '[data-llm-tab="connection"] [data-tour="llm-connect"]')), '');
    await s.page.click('label[for="llmAuto"]');
    check('the switch writes llm_auto_postprocess', await waitFor(() => s.writes('llm_auto_postprocess').includes(true)), JSON.stringify(s.writes('llm_auto_postprocess')));

    const providers = await dropdownLabels(s.page, 'llmProvider');
    const wanted = ['In-app — no server', 'Ollama (local)', 'LM Studio (local)', 'OpenAI (cloud)', 'Anthropic (cloud)', 'Google Gemini (cloud)', 'DeepSeek (cloud)', 'OpenRouter (cloud)', 'Custom'];
    check('the provider select lists the nine labels in order', providers.join('|') === wanted.join('|'), providers.join('|'));

    // The tab is remembered while the window's page lives.
    await s.page.click('[data-tab="modes"]');
    await s.page.click('[data-section="general"]');
    await s.page.click('[data-section="llm"]');
    check('the last tab shows again when the page reopens', await waitFor(() => shown(s.page, '[data-llm-tab="modes"]')), await s.page.evaluate(() => document.querySelector('[data-llm-tab]')?.getAttribute('data-llm-tab')));
    // A requested sub-tab wins over the remembered one (the frame subscribes a moment after loading).
    const asked = await waitFor(async () => {
      s.bridge.emit('bv:navigate_settings_section', 'llm:apps');
      return waitFor(() => shown(s.page, '[data-llm-tab="apps"] #llmAppsTop[data-tour="llm-apps"]'), 500);
    });
    check('"llm:apps" shows the Per-app tab in its block', asked, '');
    check('strip: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
  // The real-shell case (tests/integration/real_shell_llm_test.py, SWITCH_AT) clicks the switch here:
  // its 900 x 700 window shows the page at zoom 0.75, which lays it out on 1200 x 933 CSS pixels.
  s = await openLlm(browser, dist, { settings: { llm_provider: 'ollama', llm_model: 'qwen' }, viewport: { width: 1200, height: 933 } });
  try {
    const at = await s.page.evaluate(() => {
      const r = document.getElementById('llmAuto').closest('.toggle').getBoundingClientRect();
      return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
    });
    check('the switch lies where the real-shell case clicks it', Math.abs(at[0] - 373) <= 2 && Math.abs(at[1] - 150) <= 2, JSON.stringify(at));
    check('strip with a model', (await textOf(s.page, '[data-llm-configured]')) === 'Model configured', await textOf(s.page, '[data-llm-configured]'));
  } finally {
    await s.close();
  }
}

async function advancedFields(browser, dist) {
  const { llm_timeout: _missing, ...withoutTimeout } = DEFAULTS;
  let s = await openLlm(browser, dist, { settings: { ...withoutTimeout, llm_provider: 'openai' }, subtab: 'connection' });
  try {
    check('no llm_timeout: Timeout shows 60', (await s.page.inputValue('#llmTimeout')) === '60', await s.page.inputValue('#llmTimeout'));
    const enter = async (id, value) => {
      await s.page.evaluate(([i, v]) => {
        const field = document.getElementById(i);
        field.value = v;
        field.dispatchEvent(new Event('change', { bubbles: true }));
      }, [id, value]);
      await s.page.waitForTimeout(100);
    };
    await enter('llmTemp', 'abc');
    await enter('llmTemp', '');
    check('"abc" and a cleared field write nothing', s.writes('llm_temperature').length === 0, JSON.stringify(s.writes('llm_temperature')));
    await enter('llmTemp', '5');
    await waitFor(() => s.writes('llm_temperature').length > 0);
    const temp = s.calls.filter((c) => c.cmd === 'engine_command' && c.args.command === 'set_setting' && c.args.params.key === 'llm_temperature').map((c) => c.args.params);
    check('Temperature 5 writes 2', JSON.stringify(temp) === JSON.stringify([{ key: 'llm_temperature', value: 2 }]), JSON.stringify(temp));
    await enter('llmMaxTokens', '8');
    await enter('llmTimeout', '1000');
    await waitFor(() => s.writes('llm_max_tokens').length > 0 && s.writes('llm_timeout').length > 0);
    check('Max tokens 8 writes 16, Timeout 1000 writes 600', JSON.stringify([s.writes('llm_max_tokens'), s.writes('llm_timeout')]) === '[[16],[600]]', JSON.stringify([s.writes('llm_max_tokens'), s.writes('llm_timeout')]));
  } finally {
    await s.close();
  }
  s = await openLlm(browser, dist, { settings: { ...DEFAULTS, llm_provider: 'openai' }, subtab: 'connection' });
  try {
    check('the default settings: Timeout shows 30', (await s.page.inputValue('#llmTimeout')) === '30', await s.page.inputValue('#llmTimeout'));
  } finally {
    await s.close();
  }
}

const LIST = [
  { id: 'z-free', is_free: true },
  { id: 'a-priced', prompt_price: 0.5 },
  { id: 'openai/gpt-4o-mini', prompt_price: 0.15 },
  { id: 'r-think', is_reasoning: true, prompt_price: 2 },
  { id: 'no-price' },
  { id: 'a-priced', prompt_price: 9 },
  { id: '<img src=x onerror=window.__hit=1>' },
];

const comboRows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.combobox-panel .combobox-option')].map((o) => {
      const badge = o.querySelector('.combobox-badge');
      return `${o.querySelector('.option-label').textContent}${badge ? ` [${badge.textContent}]` : ''}`;
    }),
  );

async function modelList(browser, dist) {
  const s = await openLlm(browser, dist, {
    settings: { llm_provider: 'openrouter', llm_model: '', llm_api_key_openrouter: '****abcd' },
    engine: { list_llm_models_meta: () => ok({ models: LIST }) },
    subtab: 'connection',
  });
  try {
    check('a cloud provider with a key loads the list by itself', await waitFor(() => s.engine('list_llm_models_meta').length === 1), String(s.engine('list_llm_models_meta').length));
    await s.page.waitForSelector('#llmFreeOnly', { state: 'attached' });
    await s.page.click('#llmModel');
    await s.page.waitForSelector('.combobox-panel');
    const byPrice = await comboRows(s.page);
    check(
      'by price: recommended, free, priced, reasoning, no price; the duplicate dropped',
      byPrice.slice(0, 5).join('|') === 'openai/gpt-4o-mini [recommended]|z-free [free]|a-priced [$0.50/1M]|r-think [reasoning]|no-price' && byPrice.length === 6,
      byPrice.join('|'),
    );
    check('an id with markup shows as text', byPrice.includes('<img src=x onerror=window.__hit=1>'), byPrice.join('|'));
    check('nothing of the id ran', (await s.page.evaluate(() => window.__hit)) === undefined, 'window.__hit set');
    await s.page.keyboard.press('Escape');
    await s.page.click('[data-sort="name"]');
    await s.page.click('#llmModel');
    const byName = await comboRows(s.page);
    check('by name: recommended first, then by id', byName.join('|').startsWith('openai/gpt-4o-mini [recommended]|<img src=x onerror=window.__hit=1>|a-priced [$0.50/1M]|no-price|r-think [reasoning]|z-free [free]'), byName.join('|'));
    await s.page.keyboard.press('Escape');
    await s.page.click('label[for="llmFreeOnly"]');
    await s.page.click('#llmModel');
    const free = await comboRows(s.page);
    check('"Free only" leaves z-free', free.join('|') === 'z-free [free]', free.join('|'));
    await s.page.keyboard.press('Escape');
    await s.page.click('label[for="llmFreeOnly"]');
    check('no reasoning note before', !(await shown(s.page, '[data-llm-reasoning-note]')), '');
    await s.page.fill('#llmModel', 'r-think');
    check('typing writes llm_model', await waitFor(() => s.writes('llm_model').at(-1) === 'r-think'), JSON.stringify(s.writes('llm_model')));
    check('choosing r-think shows the reasoning note', await waitFor(() => shown(s.page, '[data-llm-reasoning-note]')), '');
    check('model list: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function keysAndEmptyLists(browser, dist) {
  const s = await openLlm(browser, dist, {
    settings: { llm_provider: 'openai', llm_model: 'gpt-4o-mini', llm_api_key_openai: '****abcd', llm_api_key_anthropic: '' },
    engine: { list_llm_models_meta: () => ok({ models: [{ id: 'gpt-4o-mini' }] }) },
    subtab: 'connection',
  });
  try {
    await waitFor(() => s.engine('list_llm_models_meta').length === 1);
    check('the key field shows the masked key', (await s.page.inputValue('#llmApiKey')) === '****abcd', await s.page.inputValue('#llmApiKey'));
    check('the key field is a password field', (await s.page.getAttribute('#llmApiKey', 'type')) === 'password', '');
    await s.page.evaluate(() => document.getElementById('llmApiKey').dispatchEvent(new Event('change', { bubbles: true })));
    await s.page.waitForTimeout(100);
    check('a masked key left unchanged writes nothing', s.writes('llm_api_key_openai').length === 0, JSON.stringify(s.writes('llm_api_key_openai')));

    await pick(s.page, 'llmProvider', 'Anthropic (cloud)');
    await waitFor(async () => !(await shown(s.page, '#llmFreeOnly')) && (await s.page.inputValue('#llmApiKey')) === '');
    // A list load would follow the switch: give it the time it had before.
    await s.page.waitForTimeout(200);
    check('switching to Anthropic without a key clears the list and loads nothing', !(await shown(s.page, '#llmFreeOnly')) && s.engine('list_llm_models_meta').length === 1, String(s.engine('list_llm_models_meta').length));
    check('the key field takes the new provider\'s (empty) key', (await s.page.inputValue('#llmApiKey')) === '', await s.page.inputValue('#llmApiKey'));
    check('"Anthropic needs an API key." and the placeholder', (await s.page.textContent('.hint'))?.includes('Anthropic needs an API key.') && (await s.page.getAttribute('#llmApiKey', 'placeholder')) === 'sk-ant-...', await s.page.textContent('.hint'));
    await s.page.fill('#llmApiKey', 'sk-ant-123');
    await s.page.press('#llmApiKey', 'Tab');
    check('typing a key and leaving writes llm_api_key_anthropic', await waitFor(() => s.writes('llm_api_key_anthropic').includes('sk-ant-123')), JSON.stringify(s.writes('llm_api_key_anthropic')));
    check('... and loads the list once', await waitFor(() => s.engine('list_llm_models_meta').length === 2), String(s.engine('list_llm_models_meta').length));
    await s.page.waitForTimeout(300);
    check('... only once', s.engine('list_llm_models_meta').length === 2, String(s.engine('list_llm_models_meta').length));

    await s.page.click('[data-llm-clear-key]');
    await s.page.waitForSelector('[data-component="confirm-dialog"]');
    const dialog = await textOf(s.page, '[data-component="confirm-dialog"]');
    check('"Clear key" asks first', dialog.includes('Remove the saved API key? This cannot be undone.'), dialog);
    await s.page.click('[data-component="confirm-dialog"] [data-action="confirm"]');
    check('confirming writes ""', await waitFor(() => s.writes('llm_api_key_anthropic').at(-1) === ''), JSON.stringify(s.writes('llm_api_key_anthropic')));
    check('the field is empty and "Clear key" gone', (await s.page.inputValue('#llmApiKey')) === '' && !(await shown(s.page, '[data-llm-clear-key]')), '');
  } finally {
    await s.close();
  }

  // An empty list: the text depends on the provider.
  for (const [provider, extra, wanted] of [
    ['openai', { llm_api_key_openai: 'k' }, "Couldn't load the list — you can enter the model ID manually."],
    ['lmstudio', {}, 'LM Studio server not running'],
    ['custom', {}, 'No models found (is the service running?)'],
  ]) {
    const e = await openLlm(browser, dist, {
      settings: { llm_provider: provider, llm_model: 'm', ...extra },
      engine: { list_llm_models_meta: () => ok({ models: [] }), list_loaded_llm_models: () => ok({ supported: true, reachable: false }) },
      subtab: 'connection',
    });
    try {
      if (!(await waitFor(() => shown(e.page, '[data-llm-list-empty]'), 500))) await e.page.click('[data-llm-load-models]');
      await waitFor(() => shown(e.page, '[data-llm-list-empty]'));
      check(`${provider}: empty list text`, (await textOf(e.page, '[data-llm-list-empty]')) === wanted, await textOf(e.page, '[data-llm-list-empty]'));
    } finally {
      await e.close();
    }
  }
  const f = await openLlm(browser, dist, { settings: { llm_provider: 'custom', llm_model: 'm' }, engine: { list_llm_models_meta: () => fail('HTTP 401 Unauthorized') }, subtab: 'connection' });
  try {
    await f.page.click('[data-llm-load-models]');
    await waitFor(() => shown(f.page, '[data-llm-list-error]'));
    check('a failed load shows the mapped message', (await textOf(f.page, '[data-llm-list-error]')) === 'LLM API key is wrong or missing. Check the key in Settings → LLM.', await textOf(f.page, '[data-llm-list-error]'));
    check('custom: Base URL description and Protocol', (await textOf(f.page, '#llmBaseUrl-desc')) === 'Required for the "custom" provider.' && (await shown(f.page, '#llmProtocol')), '');
    await pick(f.page, 'llmProtocol', 'Anthropic');
    check('Protocol writes llm_custom_protocol', await waitFor(() => f.writes('llm_custom_protocol').includes('anthropic')), JSON.stringify(f.writes('llm_custom_protocol')));
  } finally {
    await f.close();
  }
}

async function connectionTest(browser, dist) {
  for (const [provider, name] of [
    ['lmstudio', 'LM Studio'],
    ['ollama', 'Ollama'],
  ]) {
    const s = await openLlm(browser, dist, {
      settings: { llm_provider: provider, llm_model: 'qwen' },
      engine: {
        test_llm: () => ok({ success: true, elapsed_ms: 4321, warning: 'not_loaded' }),
        list_loaded_llm_models: () => ok({ supported: true, reachable: true, models: ['qwen'] }),
      },
      subtab: 'connection',
    });
    try {
      await s.page.click('[data-llm-test]');
      await waitFor(() => shown(s.page, '[data-llm-test-ok]'));
      check(`${provider}: "Connection OK (4.3s)"`, (await textOf(s.page, '[data-llm-test-ok]')) === 'Connection OK (4.3s)', await textOf(s.page, '[data-llm-test-ok]'));
      const warning = await textOf(s.page, '[data-llm-test-warning]');
      check(`${provider}: the not_loaded warning names ${name}`, warning === `The model wasn't loaded — this test loaded it (4.3s); it's loaded now. To avoid waiting on the first dictation after idle, keep the model loaded in ${name}.`, warning);
      check(`${provider}: test_llm {}`, JSON.stringify(s.engine('test_llm')) === '[{}]', JSON.stringify(s.engine('test_llm')));
    } finally {
      await s.close();
    }
  }
  const s = await openLlm(browser, dist, {
    settings: { llm_provider: 'openrouter', llm_model: 'm', llm_api_key_openrouter: '' },
    engine: { test_llm: () => ok({ success: false, error: 'HTTP 429 Too Many Requests' }) },
    subtab: 'connection',
  });
  try {
    await s.page.click('[data-llm-test]');
    await waitFor(() => shown(s.page, '[data-llm-test-failed]'));
    const line = await textOf(s.page, '[data-llm-test-failed]');
    check('429: the rate-limit message with "Change model"', line === 'OpenRouter rate limit hit. Wait a moment, switch model, or top up your balance for higher limits. Change model', line);
    await s.page.click('[data-llm-test-failed] [data-llm-change-model]');
    check('"Change model" focuses the model field', await waitFor(() => s.page.evaluate(() => document.activeElement?.id === 'llmModel')), '');
    // Once the page has read the event, a second line would show in the next frames.
    await deliver(s.page, s.bridge, 'bv:llm_error', { error: 'HTTP 429 Too Many Requests' });
    await s.page.waitForTimeout(100);
    const count = await s.page.evaluate(() => [...document.querySelectorAll('[data-llm-status] .error')].filter((e) => e.textContent.includes('rate limit')).length);
    check('the same text as bv:llm_error is not shown twice', count === 1, String(count));
    // The back end's own failure is worded by its reason, whatever its text.
    s.bridge.emit('bv:llm_error', { error: 'Engine error: LLM response contained no text content', code: 'service', reason: 'llm_no_content' });
    await waitFor(() => shown(s.page, '[data-llm-last-error]'));
    check('another last error shows its own line', (await textOf(s.page, '[data-llm-last-error]'))?.startsWith('The model returned no text'), await textOf(s.page, '[data-llm-last-error]'));

    s.bridge.emit('bv:llm_processing', { active: true });
    await waitFor(() => shown(s.page, '[data-llm-processing]'));
    // The counter's seconds pass on the page's clock, moved on by 100 ms after each look.
    const seen = new Set();
    await waitFor(async () => {
      seen.add(await textOf(s.page, '[data-llm-processing]'));
      if (seen.has('Processing request… (2s)')) return true;
      await s.page.clock.runFor(100);
      return false;
    }, 4000);
    check('processing counts (0s), (1s), (2s)', ['Processing request… (0s)', 'Processing request… (1s)', 'Processing request… (2s)'].every((t) => seen.has(t)), [...seen].join('|'));
    s.bridge.emit('bv:llm_processing', { active: false });
    check('inactive stops it', await waitFor(() => s.page.evaluate(() => document.querySelector('[data-llm-processing]') === null)), '');
    check('test: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
  const t = await openLlm(browser, dist, { settings: { llm_provider: 'openai', llm_model: 'm', llm_api_key_openai: '' }, engine: { test_llm: () => fail('boom') }, subtab: 'connection' });
  try {
    await t.page.click('[data-llm-test]');
    await waitFor(() => shown(t.page, '[data-llm-test-failed]'));
    check('a thrown test reads "Connection failed"', (await textOf(t.page, '[data-llm-test-failed]')) === 'Connection failed', await textOf(t.page, '[data-llm-test-failed]'));
  } finally {
    await t.close();
  }
}

async function localServer(browser, dist) {
  let loaded = ['qwen2.5'];
  const s = await openLlm(browser, dist, {
    settings: { llm_provider: 'ollama', llm_model: 'qwen', llm_model_strategy: 'configured', llm_base_url: '' },
    engine: { list_loaded_llm_models: () => ok({ supported: true, reachable: true, models: loaded }) },
    subtab: 'connection',
  });
  try {
    await afterNextWatch(s.page, () => shown(s.page, '[data-llm-mismatch]'));
    check('"Connected to Ollama"', (await textOf(s.page, '[data-llm-reachable]')) === 'Connected to Ollama', await textOf(s.page, '[data-llm-reachable]'));
    check('"Loaded in the service:" with a neutral badge', (await textOf(s.page, '[data-llm-loaded]')) === 'Loaded in the service: qwen2.5' && (await shown(s.page, '[data-llm-loaded] .badge-neutral')), await textOf(s.page, '[data-llm-loaded]'));
    const banner = await textOf(s.page, '[data-llm-mismatch] p');
    check('the banner names Ollama', banner === "Ollama has 'qwen2.5' loaded, but settings use 'qwen'. Which one to use?", banner);
    check('the install link and the no-key note', (await shown(s.page, '[data-llm-local-hint]')) && (await textOf(s.page, '[data-llm-no-key]')) === 'Local providers (Ollama, LM Studio) need no key.', '');
    await s.page.click('[data-llm-use-loaded]');
    check('"Use the loaded one (qwen2.5)" writes loaded and hides the banner', await waitFor(() => s.writes('llm_model_strategy').includes('loaded')) && !(await shown(s.page, '[data-llm-mismatch]')), '');
  } finally {
    await s.close();
  }
  const k = await openLlm(browser, dist, {
    settings: { llm_provider: 'ollama', llm_model: 'qwen', llm_model_strategy: 'configured' },
    engine: { list_loaded_llm_models: () => ok({ supported: true, reachable: true, models: loaded }) },
    subtab: 'connection',
  });
  try {
    await afterNextWatch(k.page, () => shown(k.page, '[data-llm-mismatch]'));
    await k.page.click('[data-llm-keep-mine]');
    check('"Keep mine" writes configured and hides the banner', await waitFor(() => k.writes('llm_model_strategy').includes('configured')) && !(await shown(k.page, '[data-llm-mismatch]')), '');
    await k.page.fill('#llmModel', 'qwen3');
    check('the banner comes back once the model changes', await waitFor(() => shown(k.page, '[data-llm-mismatch]')), '');
    loaded = ['llama3:8b'];
    await k.page.fill('#llmModel', 'llama3');
    await afterNextWatch(k.page, () => shown(k.page, '[data-llm-loaded] .badge-green'), 6000);
    check('llama3:8b loaded, llama3 configured: no banner, a green badge', !(await shown(k.page, '[data-llm-mismatch]')) && (await shown(k.page, '[data-llm-loaded] .badge-green')), '');
    const watches = k.engine('list_loaded_llm_models').length;
    k.bridge.emit('bv:llm_processing', { active: false });
    check('a processing event runs the watch', await waitFor(() => k.engine('list_loaded_llm_models').length === watches + 1), `${watches} -> ${k.engine('list_loaded_llm_models').length}`);
  } finally {
    await k.close();
  }
  const d = await openLlm(browser, dist, {
    settings: { llm_provider: 'lmstudio', llm_model: 'm', llm_base_url: ' http://127.0.0.1:9 ' },
    engine: { list_loaded_llm_models: () => ok({ supported: true, reachable: false }) },
    subtab: 'connection',
  });
  try {
    await waitFor(() => shown(d.page, '[data-llm-unreachable]'));
    check('unreachable: the trimmed address and "Retry"', (await textOf(d.page, '[data-llm-unreachable]')) === 'Cannot reach LM Studio (http://127.0.0.1:9) — is the server running? Retry', await textOf(d.page, '[data-llm-unreachable]'));
    const before = d.engine('list_loaded_llm_models').length;
    await d.page.click('[data-llm-retry]');
    check('"Retry" runs the watch', await waitFor(() => d.engine('list_loaded_llm_models').length > before), '');
  } finally {
    await d.close();
  }
}

async function spend(browser, dist) {
  const usage = { usage: [{ provider: 'openai', today_cost_usd: 0.00004, today_prompt_tokens: 1234, today_completion_tokens: 10, month_cost_usd: 0, cost_usd: 1.5, prompt_tokens: 2000, completion_tokens: 500 }] };
  const s = await openLlm(browser, dist, {
    settings: { llm_provider: 'openai', llm_model: 'gpt-4o-mini', llm_api_key_openai: '', llm_api_key_openrouter: '****abcd' },
    engine: { get_llm_usage: () => ok(usage), get_openrouter_balance: () => ok({ remaining: 3.456, low: true }) },
    subtab: 'connection',
  });
  try {
    await waitFor(async () => (await textOf(s.page, '[data-llm-spend-cell="today"] .cost')) === '$0.0000');
    const today = await textOf(s.page, '[data-llm-spend-cell="today"]');
    check('today: $0.0000 and 1,244 tokens', today === 'Today $0.0000 1,244 tokens', today);
    check('month cost 0 shows —', (await textOf(s.page, '[data-llm-spend-cell="month"] .cost')) === '—', await textOf(s.page, '[data-llm-spend-cell="month"] .cost'));
    const usageCalls = s.engine('get_llm_usage').length;
    await s.page.click('[data-llm-spend-refresh]');
    check('"Refresh" sends get_llm_usage', await waitFor(() => s.engine('get_llm_usage').length > usageCalls), '');
    await s.page.click('[data-llm-spend-reset]');
    check('"Reset" sends reset_llm_usage at once', await waitFor(() => s.engine('reset_llm_usage').length === 1) && !(await shown(s.page, '[data-component="confirm-dialog"]')), '');
    await settledShot(s.page, { path: join(shotsDir, 'llm-page-cloud-dark.png') });

    await pick(s.page, 'llmProvider', 'OpenRouter (cloud)');
    await waitFor(() => shown(s.page, '[data-llm-balance] .amount'));
    const balance = await textOf(s.page, '[data-llm-balance]');
    check('OpenRouter balance $3.46, amber, "low balance"', balance === 'OpenRouter balance: $3.46 low balance' && (await s.page.getAttribute('[data-llm-balance] .amount', 'data-low')) === 'true', balance);
    const balances = s.engine('get_openrouter_balance').length;
    await s.page.click('[data-llm-spend-refresh]');
    check('"Refresh" sends get_openrouter_balance', await waitFor(() => s.engine('get_openrouter_balance').length > balances), '');
  } finally {
    await s.close();
  }
}

async function modes(browser, dist) {
  const s = await openLlm(browser, dist, { settings: { llm_provider: 'ollama', llm_model: '' }, subtab: 'modes' });
  try {
    await pick(s.page, 'llmMode', 'Formal');
    check('choosing formal writes llm_mode', await waitFor(() => s.writes('llm_mode').includes('formal')), JSON.stringify(s.writes('llm_mode')));
    check('... and asks for its prompt parts', await waitFor(() => s.engine('get_llm_prompt').some((p) => p.mode === 'formal' && p.language === 'en')), JSON.stringify(s.engine('get_llm_prompt')));
    check('a built-in mode cannot be deleted', (await s.page.isDisabled('[data-llm-delete-mode]')) && (await s.page.getAttribute('[data-llm-delete-mode]', 'title')) === "Built-in modes can't be deleted", '');

    await s.page.fill('#llmModePrompt', 'Changed instruction.');
    await s.page.press('#llmModePrompt', 'Tab');
    check('an edited built-in instruction is written and "Saved" flashes', await waitFor(() => s.writes('llm_modes').some((m) => m.find((x) => x.id === 'formal')?.prompt === 'Changed instruction.')) && (await shown(s.page, '[data-llm-saved]')), '');
    await waitFor(() => shown(s.page, '[data-llm-reset-prompt]'));
    await s.page.click('[data-llm-reset-prompt]');
    check('"Reset to default" restores the default', await waitFor(async () => (await s.page.inputValue('#llmModePrompt')) === 'Default body.') && s.writes('llm_modes').at(-1).find((x) => x.id === 'formal')?.prompt === 'Default body.', await s.page.inputValue('#llmModePrompt'));
    await s.page.click('[data-llm-toggle-guard]');
    check('"Show system part" shows the guard', (await s.page.inputValue('#llmGuard')) === 'GUARD TEXT' && (await textOf(s.page, '[data-llm-toggle-guard]')) === 'Hide system part', '');

    await s.page.click('[data-llm-add-mode]');
    await waitFor(() => s.page.evaluate(() => document.activeElement?.id === 'llmMode' && document.activeElement.tagName === 'INPUT'));
    const added = s.writes('llm_modes').at(-1).at(-1);
    check('"Add mode" appends "New mode" with a UUID id', added?.name === 'New mode' && /^[0-9a-f-]{36}$/.test(added?.id) && added.builtin === false && added.prompt === '', JSON.stringify(added));
    check('... chooses it and starts renaming with the name selected', s.writes('llm_mode').at(-1) === added.id && (await s.page.evaluate(() => document.activeElement.selectionEnd - document.activeElement.selectionStart)) === 'New mode'.length, '');
    await s.page.keyboard.type('Mail');
    await s.page.keyboard.press('Enter');
    check('Enter writes the name and flashes "Saved"', await waitFor(() => s.writes('llm_modes').at(-1).at(-1)?.name === 'Mail') && (await shown(s.page, '[data-llm-saved]')), JSON.stringify(s.writes('llm_modes').at(-1)));
    const writesBefore = s.writes('llm_modes').length;
    await s.page.click('[data-llm-rename]');
    await s.page.keyboard.type('Nope');
    await s.page.keyboard.press('Escape');
    await s.page.waitForTimeout(150);
    check('Escape ends renaming without saving (the window stays)', s.writes('llm_modes').length === writesBefore && (await shown(s.page, '[data-page="llm"]')), '');
    check('the custom mode can be deleted', !(await s.page.isDisabled('[data-llm-delete-mode]')), '');
    await s.page.click('[data-llm-delete-mode]');
    check('deleting the active custom mode chooses the first', await waitFor(() => s.writes('llm_mode').at(-1) === 'improve') && s.writes('llm_modes').at(-1).length === 2, JSON.stringify(s.writes('llm_mode')));

    await pick(s.page, 'llmTranslate', 'German');
    check('"German" writes translate_target_language', await waitFor(() => s.writes('translate_target_language').includes('German')), '');
    check('the amber note and the dimmed modes card', (await textOf(s.page, '[data-llm-modes-overridden]')) === 'While translation is on, processing modes are not applied.' && (await s.page.evaluate(() => getComputedStyle(document.querySelector('.modes-wrap')).opacity)) === '0.5', '');
    await pick(s.page, 'llmMode', 'Formal');
    check('the dimmed card stays usable', await waitFor(() => s.writes('llm_mode').at(-1) === 'formal'), '');
    await settledShot(s.page, { path: join(shotsDir, 'llm-page-modes-dark.png') });
    await s.page.click('[data-llm-translate-setup]');
    check('"Set up an AI model →" shows "AI model"', await waitFor(() => shown(s.page, '[data-llm-tab="connection"]')), '');
    check('modes: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

/** Each own tab in each theme, and no missing text in either language. */
async function shotsAndLanguages(browser, dist) {
  const engine = {
    list_loaded_llm_models: () => ok({ supported: true, reachable: true, models: ['qwen2.5', 'llama3:8b'] }),
    get_llm_usage: () => ok({ usage: [{ provider: 'openrouter', today_cost_usd: 0.0123, today_prompt_tokens: 5400, today_completion_tokens: 800, cost_usd: 1.2, prompt_tokens: 120000, completion_tokens: 30000 }] }),
    get_openrouter_balance: () => ok({ remaining: 12.5, low: false }),
  };
  for (const theme of THEMES) {
    for (const [name, settings, tab] of [
      ['local', { llm_provider: 'ollama', llm_model: 'qwen', llm_model_strategy: 'configured' }, 'connection'],
      ['cloud', { llm_provider: 'openrouter', llm_model: 'openai/gpt-4o-mini', llm_api_key_openrouter: '****abcd' }, 'connection'],
      ['modes', { llm_provider: 'ollama', llm_model: 'qwen', translate_target_language: 'German' }, 'modes'],
    ]) {
      const s = await openLlm(browser, dist, { settings: { theme, ...settings }, engine, subtab: tab });
      try {
        if (name === 'local') await afterNextWatch(s.page, () => shown(s.page, '[data-llm-mismatch]'));
        if (name === 'cloud') await waitFor(() => shown(s.page, '[data-llm-balance] .amount'));
        await s.page.waitForTimeout(200);
        await settledShot(s.page, { path: join(shotsDir, `llm-page-${name}-${theme}.png`) });
        check(`${theme} ${name}: no page errors`, s.errors.length === 0, s.errors.join('; '));
      } finally {
        await s.close();
      }
    }
  }
  for (const language of ['en', 'ru']) {
    for (const [settings, tab] of [
      [{ llm_provider: 'ollama', llm_model: 'qwen' }, 'connection'],
      [{ llm_provider: 'openrouter', llm_model: 'x', llm_api_key_openrouter: '****abcd' }, 'connection'],
      [{ llm_provider: 'local' }, 'connection'],
      [{ translate_target_language: 'German' }, 'modes'],
    ]) {
      const s = await openLlm(browser, dist, { settings, engine, subtab: tab, language });
      try {
        await s.page.waitForTimeout(300);
        check(`${language} ${tab} ${settings.llm_provider ?? ''}: no missing text`, s.warnings.length === 0 && s.errors.length === 0, [...s.warnings, ...s.errors].join(' | '));
      } finally {
        await s.close();
      }
    }
  }
}

mkdirSync(shotsDir, { recursive: true });
await runBrowserSuite('llm-page', checks, async (browser, dist) => {
  const only = process.env.BRIMVALE_LLM_CASES?.split(',') ?? null;
  const cases = { strip, advancedFields, modelList, keysAndEmptyLists, connectionTest, localServer, spend, modes, shotsAndLanguages };
  for (const [name, run] of Object.entries(cases)) if (!only || only.includes(name)) await run(browser, dist);
});
