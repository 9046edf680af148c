#!/usr/bin/env node
// The voice-commands settings page in headless Chromium against the fake
// bridge: the list (counts, groups, search, rows, empty states), the editor
// (new ids, the id following the phrases, the save checks, the records it
// writes, the conflict check and its stale answers, key capture and its
// stop when the window turns hidden), row switches and removal with a
// failing write, and texts from outside shown as text. Writes screenshots of
// the list and the editor per theme to BRIMVALE_UI_SHOTS_DIR (default
// <repository>/build/ui-shots). The last line is "voice-commands-page: N passed, N failed".

import { mkdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { backEnd, countBridgeEvents, createChecks, deliver, runBrowserSuite, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const DEFAULTS = JSON.parse(readFileSync(join(uiDir, '..', 'resources', 'settings.default.json'), 'utf8'));
const VIEWPORT = { width: 900, height: 700 };
// Generous: the suites share a loaded machine.
const WAIT_MS = 15000;
const THEMES = ['dark', 'light', 'cream'];

const checks = createChecks();
const { check } = checks;

const BASE = {
  theme: 'dark',
  language: 'en',
  updater_auto_check_enabled: false,
  onboarding_completed: true,
  hotkey_combination: ['ctrl', 'alt'],
  voice_commands_list: DEFAULTS.voice_commands_list,
};

const cmd = (id, type = 'key', target = 'F5', phrases = { ru: [], en: [id] }) => ({ id, enabled: true, phrases, action: { type, target } });

async function waitFor(predicate, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  return false;
}

/** The settings window on the voice-commands page; `engine` answers engine commands by name. */
async function openPage(browser, dist, { settings = {}, engine = {}, overrides = {}, theme = 'dark' } = {}) {
  const { calls, commands } = backEnd({ ...BASE, theme, ...settings }, { 'plugin:app|version': () => ({ ok: true, value: '0.1.0' }), ...overrides }, engine);
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const context = await browser.newContext({ viewport: VIEWPORT, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  await context.addInitScript(() => window.localStorage.setItem('bv_settings_last_section', 'voice_commands'));
  await context.addInitScript(countBridgeEvents);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="voice_commands"]', { timeout: 20000 });
  const list = (settings.voice_commands_list ?? BASE.voice_commands_list) || [];
  if (list.length > 0) await page.waitForSelector('[data-vc-row]', { timeout: WAIT_MS });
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

const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.replace(/\s+/g, ' ').trim() ?? null, selector);
const click = (page, selector) => page.evaluate((s) => document.querySelector(s)?.click(), selector);
const engineCalls = (calls, command) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === command);
const listWrites = (calls) => engineCalls(calls, 'set_setting').filter((c) => c.args.params.key === 'voice_commands_list');
const cardTitle = (page) => textOf(page, '.vc-commands .settings-section-title');
const editorError = (page) => textOf(page, '[data-vc-error]');
const editorOpen = (page) => page.evaluate(() => document.querySelector('[data-vc-editor]') !== null);
/** The editor gone (its fade included). */
const editorClosed = (page) => waitFor(async () => !(await editorOpen(page)));

/** Types `text` into the chip input of `language` and commits it with Enter. */
async function addPhrase(page, language, text) {
  await page.fill(`[data-field="phrases-${language}"] .chip-entry`, text);
  await page.press(`[data-field="phrases-${language}"] .chip-entry`, 'Enter');
}

async function setTarget(page, value) {
  // No Escape afterwards: with the suggestions closed it would close the editor.
  await page.fill('[data-field="target"] input', value);
}

async function chooseType(page, label, scope = '[data-field="type"]') {
  await click(page, `${scope} .bv-dropdown-trigger`);
  await page.waitForSelector('.dropdown-layer [role="option"]', { state: 'attached' });
  await page.evaluate((l) => [...document.querySelectorAll('.dropdown-layer [role="option"]')].find((o) => o.textContent.trim() === l)?.click(), label);
  await page.waitForSelector('.dropdown-layer', { state: 'detached' });
}

/**
 * Opens the drop-down in `scope` and answers whether its list lies inside the
 * dialog card that holds it; Escape then closes the list alone.
 */
async function listInsideDialog(page, scope) {
  await click(page, `${scope} .bv-dropdown-trigger`);
  await page.waitForSelector('.dropdown-layer [role="option"]', { state: 'attached' });
  const placed = await page.evaluate((sc) => {
    const card = document.querySelector(`${sc} .bv-dropdown-trigger`).closest('.bv-modal-panel').getBoundingClientRect();
    const list = document.querySelector('.dropdown-layer').getBoundingClientRect();
    return { inside: list.top >= card.top && list.bottom <= card.bottom, list: [list.top, list.bottom], card: [card.top, card.bottom] };
  }, scope);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.dropdown-layer', { state: 'detached' });
  return { ...placed, editorStays: await editorOpen(page) };
}

async function openAdvanced(page) {
  if (!(await page.$('[data-field-input="id"]'))) await click(page, '[data-action="advanced"]');
  await page.waitForSelector('[data-field-input="id"]');
}

/** The theme classes as the settings store puts them on the root. */
const setTheme = (page, theme) =>
  page.evaluate((t) => {
    const root = document.documentElement.classList;
    root.toggle('light', t !== 'dark');
    root.toggle('dark', t === 'dark');
    root.toggle('cream', t === 'cream');
  }, theme);

async function save(page) {
  await click(page, '[data-vc-editor] [data-action="save"]');
  await page.waitForTimeout(50);
}

async function listView(browser, dist) {
  const s = await openPage(browser, dist, {
    settings: { voice_commands_list: [...DEFAULTS.voice_commands_list, cmd('<img src=x onerror="window.__xss=1">', 'url', 'https://a', { ru: [], en: ['<b>bold</b>'] })] },
  });
  try {
    const { page } = s;
    check('the card counts every command', (await cardTitle(page)) === 'Commands (26)', await cardTitle(page));
    const groups = await page.evaluate(() => [...document.querySelectorAll('[data-vc-group-title]')].map((e) => e.textContent.trim()));
    check('groups in their order with counts', JSON.stringify(groups) === JSON.stringify(['Keys (14)', 'Launches (7)', 'URLs (5)']), JSON.stringify(groups));
    const undo = await page.evaluate(() => {
      const row = document.querySelector('[data-vc-row="undo"]');
      return [row.querySelector('[data-vc-phrase]').textContent, row.querySelector('[data-vc-more]').textContent, row.querySelector('[data-vc-summary]').textContent];
    });
    check('the undo row', JSON.stringify(undo) === JSON.stringify(['«Undo»', '+2', 'Press Ctrl+Z']), JSON.stringify(undo));
    const xss = await page.evaluate(() => ({
      fired: window.__xss === 1,
      bold: document.querySelectorAll('[data-vc-group="url"] b').length,
      shown: [...document.querySelectorAll('[data-vc-phrase]')].some((e) => e.textContent === '«<b>bold</b>»'),
    }));
    check('texts from outside are shown as text', !xss.fired && xss.bold === 0 && xss.shown, JSON.stringify(xss));
    await page.fill('[data-vc-search]', 'TAB');
    check('a search counts shown and total', (await cardTitle(page)) === 'Commands (2/26)', await cardTitle(page));
    await page.fill('[data-vc-search]', 'zzz');
    check('a search without hits', (await textOf(page, '[data-vc-empty="search"]')) === 'No matches. Clear the search or change the query.', await textOf(page, '[data-vc-empty]'));
    await click(page, '[data-action="clear-search"]');
    check('the clear button empties the search', (await cardTitle(page)) === 'Commands (26)', await cardTitle(page));
    await click(page, '[data-vc-group="key"] .group-head');
    check('a group collapses', (await page.$$('[data-vc-group="key"] [data-vc-row]')).length === 0, '');
    await click(page, '[data-vc-group="key"] .group-head');
    await click(page, '[data-vc-row="undo"] [data-action="edit-phrase"]');
    await page.waitForSelector('[data-vc-editor]');
    const marked = await page.evaluate(() => document.querySelector('[data-vc-row="undo"]').classList.contains('editing'));
    check('a click on the phrase opens the editor and marks the row', marked && (await textOf(page, '[data-vc-editor] h2')) === 'Edit command', await textOf(page, '[data-vc-editor] h2'));
    await page.mouse.click(5, 5);
    check('a backdrop click leaves the editor open', await editorOpen(page), '');
    await click(page, '[data-vc-editor] [data-action="cancel"]');
    await waitFor(async () => !(await editorOpen(page)));
    check('Cancel closes the editor', !(await editorOpen(page)), '');
    check('list view: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
  const empty = await openPage(browser, dist, { settings: { voice_commands_list: [] } });
  try {
    await empty.page.waitForSelector('[data-vc-empty="list"]');
    check('an empty list', (await textOf(empty.page, '[data-vc-empty="list"]')) === 'No commands. Click "Add" or "Reset to defaults".', '');
    check('Export is disabled for an empty list', await empty.page.evaluate(() => document.querySelector('[data-action="export"]').disabled), '');
  } finally {
    await empty.close();
  }
}

async function saveChecks(browser, dist) {
  const full = Array.from({ length: 200 }, (_, i) => cmd(`c${i}`));
  const cases = [
    ['empty id and target', { list: DEFAULTS.voice_commands_list }, async (page) => {
      await addPhrase(page, 'en', 'hello');
      await openAdvanced(page);
      await page.fill('[data-field-input="id"]', '');
    }, 'ID cannot be empty.'],
    ['a taken id', { list: DEFAULTS.voice_commands_list }, async (page) => {
      await addPhrase(page, 'en', 'hello');
      await setTarget(page, 'F6');
      await openAdvanced(page);
      await page.fill('[data-field-input="id"]', 'undo');
    }, 'A command with this ID already exists.'],
    ['a chain step without a target', { list: DEFAULTS.voice_commands_list }, async (page) => {
      await addPhrase(page, 'en', 'hello');
      await chooseType(page, 'Chain');
      await click(page, '[data-action="add-step"]');
      await click(page, '[data-action="add-step"]');
      await page.fill('[data-step="1"] .step-target input', 'F6');
    }, 'Step 2: target cannot be empty.'],
    ['the recording hotkey', { list: DEFAULTS.voice_commands_list }, async (page) => {
      await addPhrase(page, 'en', 'hello');
      await setTarget(page, 'Alt + ctrl');
    }, 'This combination starts recording — choose another to avoid re-triggering it.'],
    ['no phrases', { list: DEFAULTS.voice_commands_list }, async (page) => {
      await setTarget(page, 'F6');
    }, 'Add at least one phrase — Russian or English.'],
    ['a new command at the cap', { list: full }, async (page) => {
      await addPhrase(page, 'en', 'hello');
      await setTarget(page, 'F6');
    }, 'Reached the 200-command cap. Remove unused entries before adding new ones.'],
  ];
  for (const [name, { list }, fill, wanted] of cases) {
    const s = await openPage(browser, dist, { settings: { voice_commands_list: list } });
    try {
      await click(s.page, '[data-action="add"]');
      await s.page.waitForSelector('[data-vc-editor]');
      await fill(s.page);
      await save(s.page);
      const shown = await editorError(s.page);
      check(`save check: ${name}`, shown === wanted && listWrites(s.calls).length === 0, `${shown} writes=${listWrites(s.calls).length}`);
      if (name === 'the recording hotkey') {
        await setTarget(s.page, 'Ctrl+Alt+Space');
        await save(s.page);
        const ok = await waitFor(() => listWrites(s.calls).length === 1);
        check('a longer chord than the hotkey saves', ok && (await editorClosed(s.page)), await editorError(s.page));
      }
      if (name === 'a new command at the cap') {
        await click(s.page, '[data-vc-editor] [data-action="cancel"]');
        await click(s.page, '[data-vc-row="c5"] [data-action="edit"]');
        await s.page.waitForSelector('[data-vc-editor]');
        await setTarget(s.page, 'F7');
        await save(s.page);
        const ok = await waitFor(() => listWrites(s.calls).length === 1);
        const written = listWrites(s.calls)[0]?.args.params.value;
        check('editing one of 200 saves in place', ok && written.length === 200 && written[5].action.target === 'F7', JSON.stringify(written?.[5]));
      }
    } finally {
      await s.close();
    }
  }
}

async function newCommands(browser, dist) {
  const s = await openPage(browser, dist, { settings: { voice_commands_list: [...DEFAULTS.voice_commands_list, cmd('custom-command'), cmd('custom-command-2')] } });
  try {
    const { page } = s;
    await click(page, '[data-action="add"]');
    await page.waitForSelector('[data-vc-editor]');
    await openAdvanced(page);
    const idOf = () => page.evaluate(() => document.querySelector('[data-field-input="id"]').value);
    check('Add offers the first free id', (await idOf()) === 'custom-command-3', await idOf());
    check('the editor of a new command', (await textOf(page, '[data-vc-editor] h2')) === 'New command', '');
    await addPhrase(page, 'ru', 'Новая строка!');
    check('the id follows the first Russian phrase', (await idOf()) === 'новая-строка', await idOf());
    await page.fill('[data-field-input="id"]', 'mine');
    await addPhrase(page, 'en', 'other phrase');
    check('an id edited by hand stays', (await idOf()) === 'mine', await idOf());
    await chooseType(page, 'Chain');
    check('Chain starts without steps', (await textOf(page, '.empty-steps')) === 'No steps yet. Click "Add step" below.', '');
    await click(page, '[data-action="add-step"]');
    await click(page, '[data-action="add-step"]');
    const stepList = await listInsideDialog(page, '[data-step="2"] .step-type');
    check('a step\'s type list stays inside the editor, and Escape closes only the list', stepList.inside && stepList.editorStays, JSON.stringify(stepList));
    await page.fill('[data-step="1"] .step-target input', 'Ctrl+C');
    await page.fill('[data-step="1"] [data-step-repeat]', '1');
    await page.fill('[data-step="1"] [data-step-delay]', '0');
    await page.fill('[data-step="2"] .step-target input', 'https://example.com/');
    await chooseType(page, 'URL', '[data-step="2"] .step-type');
    await page.fill('[data-step="2"] [data-step-repeat]', '3');
    await page.fill('[data-step="2"] [data-step-delay]', '250');
    await page.keyboard.press('Tab');
    await page.waitForTimeout(50);
    for (const theme of THEMES) {
      await setTheme(page, theme);
      await settledShot(page, { path: join(shotsDir, `voice-commands-editor-chain-${theme}.png`) });
    }
    await setTheme(page, 'dark');
    await save(page);
    await waitFor(() => listWrites(s.calls).length === 1);
    const written = listWrites(s.calls)[0]?.args.params.value.at(-1);
    const wanted = {
      id: 'mine',
      enabled: true,
      phrases: { ru: ['Новая строка!'], en: ['other phrase'] },
      action: { type: 'chain', target: '', steps: [{ type: 'key', target: 'Ctrl+C' }, { type: 'url', target: 'https://example.com/', repeat: 3, delay_ms: 250 }] },
    };
    check('a chain is written with only the fields set', JSON.stringify(written) === JSON.stringify(wanted), JSON.stringify(written));
    check('new commands: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function conflictCheck(browser, dist) {
  // The first check's answer comes last: only the newest check may warn.
  let release;
  const held = new Promise((r) => (release = r));
  const engine = {
    try_voice_command_match: async ({ text }) => {
      if (text === 'Zized первая') {
        await held;
        return { ok: true, value: { outcome: 'matched', command_id: 'undo', distance: 2 } };
      }
      if (text === 'Zized новая строка') return { ok: true, value: { outcome: 'matched', command_id: 'new-line' } };
      return { ok: true, value: { outcome: 'no_match' } };
    },
  };
  const s = await openPage(browser, dist, { engine });
  try {
    const { page } = s;
    await click(page, '[data-action="add"]');
    await page.waitForSelector('[data-vc-editor]');
    await addPhrase(page, 'ru', 'первая');
    await waitFor(() => engineCalls(s.calls, 'try_voice_command_match').length === 1);
    await page.click('[data-field="phrases-ru"] .chip-remove');
    await addPhrase(page, 'ru', 'новая строка');
    const asked = await waitFor(() => engineCalls(s.calls, 'try_voice_command_match').length === 2);
    const sent = engineCalls(s.calls, 'try_voice_command_match').map((c) => c.args.params);
    check('the check asks the matcher with the prefix and language', asked && sent[1].text === 'Zized новая строка' && sent[1].language === 'ru', JSON.stringify(sent));
    await page.waitForSelector('[data-vc-conflict]', { timeout: WAIT_MS }).catch(() => {});
    // Once the page has the stale answer's whole body, it gets the time it would take to show it.
    const staleArrived = page.waitForEvent('requestfinished', { predicate: (r) => (r.postData() ?? '').includes('Zized первая'), timeout: WAIT_MS }).then(() => true, () => false);
    release();
    const arrived = await staleArrived;
    await page.waitForTimeout(100);
    const warning = await textOf(page, '[data-vc-conflict]');
    check(
      'the newest check warns, the stale answer is dropped',
      arrived && warning === '⚠ The phrase "Zized новая строка" already matches command "new-line" at distance 0. Recognition may misfire.',
      JSON.stringify({ arrived, warning }),
    );
    await setTarget(page, '');
    await save(page);
    for (const theme of THEMES) {
      await setTheme(page, theme);
      await settledShot(page, { path: join(shotsDir, `voice-commands-editor-warning-${theme}.png`) });
    }
    await setTheme(page, 'dark');
    await setTarget(page, 'F9');
    await save(page);
    const saved = await waitFor(() => listWrites(s.calls).length === 1);
    check('a command with a conflict still saves', saved && (await editorClosed(page)), await editorError(page));
  } finally {
    release();
    await s.close();
  }
}

async function keyCapture(browser, dist) {
  const s = await openPage(browser, dist);
  try {
    const { page, bridge, calls } = s;
    await click(page, '[data-action="add"]');
    await page.waitForSelector('[data-vc-editor]');
    for (const theme of THEMES) {
      await setTheme(page, theme);
      await settledShot(page, { path: join(shotsDir, `voice-commands-editor-key-${theme}.png`) });
    }
    await setTheme(page, 'dark');
    const typeList = await listInsideDialog(page, '[data-field="type"]');
    check('the action list stays inside the editor, and Escape closes only the list', typeList.inside && typeList.editorStays, JSON.stringify(typeList));
    const ipc = (name) => calls.filter((c) => c.cmd === name).length;

    // Escape during a capture ends the capture only; the next one closes the editor.
    await click(page, '[data-action="record"]');
    await waitFor(() => ipc('start_key_capture') === 1);
    await page.keyboard.press('Escape');
    const escaped = await waitFor(() => ipc('cancel_key_capture') === 1);
    check('Escape during a capture cancels it and leaves the editor open', escaped && (await editorOpen(page)) && (await textOf(page, '[data-action="record"]')) === 'Record',
      JSON.stringify({ cancels: ipc('cancel_key_capture'), open: await editorOpen(page) }));
    await page.keyboard.press('Escape');
    check('a second Escape closes the editor', await waitFor(async () => !(await editorOpen(page))), '');
    await click(page, '[data-action="add"]');
    await page.waitForSelector('[data-vc-editor]');
    const cancelsBefore = ipc('cancel_key_capture');

    await click(page, '[data-action="record"]');
    await waitFor(() => ipc('start_key_capture') === 2);
    check('Record shows the waiting text and the hint', (await textOf(page, '[data-action="record"]')) === 'Press keys…' && (await textOf(page, '.capture-hint')) !== null, '');
    bridge.emit('hotkey-capture-progress', ['Ctrl', 'Alt']);
    await waitFor(async () => (await textOf(page, '[data-action="record"]')) === 'Ctrl+Alt');
    check('progress shows the held keys', (await textOf(page, '[data-action="record"]')) === 'Ctrl+Alt', await textOf(page, '[data-action="record"]'));
    bridge.emit('hotkey-capture-result', { keys: ['Ctrl', 'Alt'], hotkey: 'Ctrl+Alt', cancelled: false });
    await waitFor(async () => (await editorError(page)) !== null);
    const target = await page.evaluate(() => document.querySelector('[data-field="target"] input').value);
    check('a captured hotkey chord shows the collision', target === 'Ctrl+Alt' && (await editorError(page)) === 'This combination starts recording — choose another to avoid re-triggering it.', `${target} ${await editorError(page)}`);
    await click(page, '[data-action="record"]');
    await waitFor(() => ipc('start_key_capture') === 3);
    check('a new capture clears the error', (await editorError(page)) === null, '');
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    const cancelled = await waitFor(() => ipc('cancel_key_capture') === cancelsBefore + 1);
    check('the window turning hidden cancels the capture', cancelled && (await textOf(page, '[data-action="record"]')) === 'Record', await textOf(page, '[data-action="record"]'));
    await deliver(page, bridge, 'hotkey-capture-result', { keys: ['F5'], hotkey: 'F5', cancelled: false });
    await page.waitForTimeout(100);
    const after = await page.evaluate(() => document.querySelector('[data-field="target"] input').value);
    check('a result after the stop is ignored', after === 'Ctrl+Alt', after);
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
    });
    await click(page, '[data-action="record"]');
    await waitFor(() => ipc('start_key_capture') === 4);
    await click(page, '[data-vc-editor] [data-action="cancel"]');
    check('closing the editor cancels the capture', await waitFor(() => ipc('cancel_key_capture') === cancelsBefore + 2), '');
    bridge.emit('hotkey-capture-result', { keys: ['Ctrl', 'Z'], hotkey: 'Ctrl+Z', cancelled: false });
    check('key capture: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function switchesAndRemoval(browser, dist) {
  let failWrites = false;
  const engine = {
    set_setting: ({ key }) => (failWrites && key === 'voice_commands_list' ? { ok: false, error: 'Failed to write settings: disk full' } : { ok: true, value: null }),
  };
  const s = await openPage(browser, dist, { engine });
  try {
    const { page, calls } = s;
    for (const theme of THEMES) {
      await setTheme(page, theme);
      await settledShot(page, { path: join(shotsDir, `voice-commands-list-${theme}.png`) });
    }
    await setTheme(page, 'dark');
    const switchOf = (id) => `[data-vc-row="${id}"] input[role="switch"]`;
    const checked = (id) => page.evaluate((s) => document.querySelector(s).checked, switchOf(id));
    await click(page, switchOf('copy'));
    await waitFor(() => listWrites(calls).length === 1);
    const written = listWrites(calls)[0]?.args.params.value;
    check('a switch writes the list with that command off', written?.length === 25 && written.find((c) => c.id === 'copy').enabled === false && written.filter((c) => !c.enabled).length === 1, '');
    failWrites = true;
    await click(page, switchOf('paste'));
    await waitFor(() => listWrites(calls).length === 2);
    await waitFor(async () => (await checked('paste')) === true);
    check('a failed write puts the switch back', (await checked('paste')) === true && (await checked('copy')) === false, '');
    await click(page, '[data-vc-row="cut"] [data-action="remove"]');
    await waitFor(() => listWrites(calls).length === 3);
    // The row leaves at once and comes back when the write's failure arrives.
    const kept = await waitFor(async () => (await page.$('[data-vc-row="cut"]')) !== null);
    check('a failed remove keeps the command', kept, '');
    failWrites = false;
    await click(page, '[data-vc-row="cut"] [data-action="edit"]');
    await page.waitForSelector('[data-vc-editor]');
    await click(page, '[data-vc-row="cut"] [data-action="remove"]');
    await waitFor(() => listWrites(calls).length === 4);
    const closed = await waitFor(async () => !(await editorOpen(page)));
    check('Remove saves without the command and closes its editor', closed && listWrites(calls)[3].args.params.value.length === 24 && (await cardTitle(page)) === 'Commands (24)', await cardTitle(page));
    failWrites = true;
    await click(page, '[data-vc-row="save"] [data-action="edit"]');
    await page.waitForSelector('[data-vc-editor]');
    await setTarget(page, 'Ctrl+Shift+S');
    await save(page);
    await waitFor(async () => (await editorError(page)) !== null);
    check('a failed save keeps the editor open with the mapped error', (await editorOpen(page)) && (await editorError(page)) === 'Unexpected error. See the logs for details (Settings → Advanced)', await editorError(page));
    check('switches and removal: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function subtabs(browser, dist) {
  const s = await openPage(browser, dist);
  try {
    const { page } = s;
    const marks = await page.evaluate(() => ['vc-enable', 'vc-commands'].every((m) => document.querySelector(`[data-tour="${m}"]`)));
    check('the tour markers of the list are there', marks && (await page.$('#vcEnableRow')) !== null, '');
    await click(page, '[data-tab="params"]');
    check('the Options tab opens', (await page.$('[data-vc-tab="params"]')) !== null, '');
    await click(page, '#vc-enabled');
    const written = await waitFor(() => engineCalls(s.calls, 'set_setting').some((c) => c.args.params.key === 'voice_commands_enabled' && c.args.params.value === true));
    check('the master switch writes at once', written, '');
  } finally {
    await s.close();
  }
}

// The window list of the Options tab says when the desktop does not tell
// which window is focused, and only then.
async function focusUnknown(browser, dist) {
  for (const known of [false, true]) {
    const info = { platform: 'linux', desktop_session: { type: 'wayland', desktop: 'GNOME', xwayland: true, focused_window_known: known } };
    const s = await openPage(browser, dist, { engine: { get_system_info: () => ({ ok: true, value: info }) } });
    try {
      await click(s.page, '[data-tab="params"]');
      await s.page.waitForSelector('[data-vc-tab="params"]', { timeout: WAIT_MS });
      if (known) {
        await waitFor(() => engineCalls(s.calls, 'get_system_info').length > 0);
        await s.page.waitForTimeout(200);
        check('no focus note where the desktop tells', (await s.page.$('[data-focus=unknown]')) === null, '');
      } else {
        const shown = await waitFor(async () => (await textOf(s.page, '[data-vc-tab="params"] [data-focus=unknown]'))?.startsWith('This desktop does not tell which window is focused'));
        check('the window list says the focus is unknown', shown, String(await textOf(s.page, '[data-focus=unknown]')));
      }
      check('focus note: no page errors', s.errors.length === 0, s.errors.join('; '));
    } finally {
      await s.close();
    }
  }
}

await runBrowserSuite('voice-commands-page', checks, async (browser, dist) => {
  mkdirSync(shotsDir, { recursive: true });
  await listView(browser, dist);
  await saveChecks(browser, dist);
  await newCommands(browser, dist);
  await conflictCheck(browser, dist);
  await keyCapture(browser, dist);
  await switchesAndRemoval(browser, dist);
  await subtabs(browser, dist);
  await focusUnknown(browser, dist);
});
