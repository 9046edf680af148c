#!/usr/bin/env node
// The voice-commands settings page served by the running program through
// its loopback bridge, in headless Chromium on the simulation: the built-in
// list, the editor's save checks, its conflict check against the real
// matcher, a chain record as settings.json holds it, key capture through the
// simulated keyboard, a row switch and removal, the tester with Run once on
// the simulated keyboard, Open log and an import that renames. Needs BRIMVALE_BRIDGE_PORT,
// BRIMVALE_BRIDGE_TOKEN and VC_DATA_DIR (the program's data folder, whose
// settings.json starts as resources/settings.default.json). The last line is
// "voice-commands-bridge: N passed, N failed".

import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';

const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const dataDir = process.env.VC_DATA_DIR ?? '';
const WAIT_MS = 20000;
const failures = [];
let passed = 0;
function check(name, ok, detail = '') {
  if (ok) passed++;
  else failures.push(`${name}: ${detail}`);
}

const stored = () => JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8'));
const storedList = () => stored().voice_commands_list ?? [];

async function waitFor(predicate, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      if (await predicate()) return true;
    } catch {
      // settings.json may be mid-write
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.replace(/\s+/g, ' ').trim() ?? null, selector);
const click = (page, selector) => page.evaluate((s) => document.querySelector(s)?.click(), selector);
const cardTitle = (page) => textOf(page, '.vc-commands .settings-section-title');
const editorError = (page) => textOf(page, '[data-vc-error]');
const editorOpen = (page) => page.evaluate(() => document.querySelector('[data-vc-editor]') !== null);
const editorClosed = (page) => waitFor(async () => !(await editorOpen(page)));

async function addPhrase(page, language, text) {
  await page.fill(`[data-field="phrases-${language}"] .chip-entry`, text);
  await page.press(`[data-field="phrases-${language}"] .chip-entry`, 'Enter');
}
const setTarget = (page, value) => page.fill('[data-field="target"] input', value);
async function chooseType(page, label) {
  await click(page, '[data-field="type"] .bv-dropdown-trigger');
  await page.waitForSelector('.dropdown-layer [role="option"]', { state: 'attached' });
  await page.evaluate((l) => [...document.querySelectorAll('.dropdown-layer [role="option"]')].find((o) => o.textContent.trim() === l)?.click(), label);
  await page.waitForSelector('.dropdown-layer', { state: 'detached' });
}
async function openAdvanced(page) {
  if (!(await page.$('[data-field-input="id"]'))) await click(page, '[data-action="advanced"]');
  await page.waitForSelector('[data-field-input="id"]');
}
async function newEditor(page) {
  if (await editorOpen(page)) {
    await click(page, '[data-vc-editor] [data-action="cancel"]');
    await editorClosed(page);
  }
  await click(page, '[data-action="add"]');
  await page.waitForSelector('[data-vc-editor]');
}
async function save(page) {
  await click(page, '[data-vc-editor] [data-action="save"]');
  await page.waitForTimeout(100);
}

async function main() {
  const bridge = bridgeClient();
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  try {
    const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
    await context.addInitScript(() => window.localStorage.setItem('bv_settings_last_section', 'voice_commands'));
    const page = await context.newPage();
    const errors = [];
    const sent = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('request', (r) => {
      if (r.url().endsWith('/invoke') && r.method() === 'POST') sent.push(JSON.parse(r.postData() ?? '{}'));
    });
    // The commands whose answers have come back in full.
    const answered = [];
    page.on('requestfinished', (r) => {
      if (r.url().endsWith('/invoke') && r.method() === 'POST') answered.push(JSON.parse(r.postData() ?? '{}').cmd);
    });
    const captureStarts = () => answered.filter((c) => c === 'start_key_capture').length;
    let loaded = false;
    const open = async () => {
      // The same address again would only be a same-document jump: reload instead.
      if (loaded) await page.reload({ waitUntil: 'load' });
      else await page.goto(`${bridge.origin}/?mode=settings#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
      loaded = true;
      await page.waitForSelector('[data-vc-row]', { timeout: WAIT_MS });
    };
    await open();

    // The built-in list.
    check('the built-in list', (await cardTitle(page)) === 'Commands (25)', await cardTitle(page));
    const groups = await page.evaluate(() => [...document.querySelectorAll('[data-vc-group-title]')].map((e) => e.textContent.trim()));
    check('the built-in groups', JSON.stringify(groups) === JSON.stringify(['Keys (14)', 'Launches (7)', 'URLs (4)']), JSON.stringify(groups));
    await page.fill('[data-vc-search]', 'tab');
    check('the search "tab"', (await cardTitle(page)) === 'Commands (2/25)', await cardTitle(page));
    await page.fill('[data-vc-search]', '');
    const undo = await page.evaluate(() => {
      const row = document.querySelector('[data-vc-row="undo"]');
      return [row.querySelector('[data-vc-phrase]').textContent, row.querySelector('[data-vc-more]').textContent, row.querySelector('[data-vc-summary]').textContent];
    });
    check('the undo row', JSON.stringify(undo) === JSON.stringify(['«Undo»', '+2', 'Press Ctrl+Z']), JSON.stringify(undo));

    // A row switch, then Remove of the command in the editor.
    await click(page, '[data-vc-row="copy"] input[role="switch"]');
    check('a row switch writes enabled false', await waitFor(() => storedList().find((c) => c.id === 'copy')?.enabled === false), '');
    await click(page, '[data-vc-row="cut"] [data-action="edit"]');
    await page.waitForSelector('[data-vc-editor]');
    await click(page, '[data-vc-row="cut"] [data-action="remove"]');
    const removed = await waitFor(() => storedList().length === 24 && !storedList().some((c) => c.id === 'cut'));
    check('Remove leaves 24 commands and closes the editor', removed && (await editorClosed(page)), `${storedList().length}`);

    // The save checks, each alone.
    await newEditor(page);
    await addPhrase(page, 'en', 'hello');
    await openAdvanced(page);
    await page.fill('[data-field-input="id"]', '');
    await save(page);
    check('empty id and target', (await editorError(page)) === 'ID cannot be empty.', await editorError(page));
    await newEditor(page);
    await addPhrase(page, 'en', 'hello');
    await setTarget(page, 'F6');
    await openAdvanced(page);
    await page.fill('[data-field-input="id"]', 'undo');
    await save(page);
    check('a taken id', (await editorError(page)) === 'A command with this ID already exists.', await editorError(page));
    await newEditor(page);
    await addPhrase(page, 'en', 'hello');
    await chooseType(page, 'Chain');
    await click(page, '[data-action="add-step"]');
    await click(page, '[data-action="add-step"]');
    await page.fill('[data-step="1"] .step-target input', 'F6');
    await save(page);
    check('a chain step without a target', (await editorError(page)) === 'Step 2: target cannot be empty.', await editorError(page));
    await newEditor(page);
    await addPhrase(page, 'en', 'hello');
    await setTarget(page, 'Alt + ctrl');
    await save(page);
    check('the recording hotkey', (await editorError(page)) === 'This combination starts recording — choose another to avoid re-triggering it.', await editorError(page));
    await setTarget(page, 'Ctrl+Alt+Space');
    await save(page);
    check('a longer chord saves', (await editorClosed(page)) && (await waitFor(() => storedList().length === 25)), await editorError(page));
    await newEditor(page);
    await setTarget(page, 'F6');
    await save(page);
    check('no phrases', (await editorError(page)) === 'Add at least one phrase — Russian or English.', await editorError(page));

    // The conflict check against the real matcher.
    await newEditor(page);
    await addPhrase(page, 'ru', 'новая строка');
    await page.waitForSelector('[data-vc-conflict]', { timeout: WAIT_MS }).catch(() => {});
    const asked = sent.filter((b) => b.args?.command === 'try_voice_command_match').map((b) => b.args.params);
    check('the matcher is asked with the prefix', asked.some((p) => p.text === 'Zized новая строка' && p.language === 'ru'), JSON.stringify(asked));
    check(
      'the conflict warning',
      (await textOf(page, '[data-vc-conflict]')) === '⚠ The phrase "Zized новая строка" already matches command "new-line" at distance 0. Recognition may misfire.',
      await textOf(page, '[data-vc-conflict]'),
    );
    await setTarget(page, 'F5');
    await save(page);
    check('a command with a conflict saves', (await editorClosed(page)) && (await waitFor(() => storedList().some((c) => c.id === 'новая-строка'))), await editorError(page));

    // A chain as settings.json holds it.
    await newEditor(page);
    await addPhrase(page, 'en', 'copy and go');
    await chooseType(page, 'Chain');
    await click(page, '[data-action="add-step"]');
    await page.fill('[data-step="1"] .step-target input', 'Ctrl+C');
    await page.fill('[data-step="1"] [data-step-repeat]', '1');
    await page.fill('[data-step="1"] [data-step-delay]', '0');
    await save(page);
    const chainSaved = await waitFor(() => storedList().some((c) => c.id === 'copy-and-go'));
    const chain = storedList().find((c) => c.id === 'copy-and-go');
    const wanted = { action: { steps: [{ target: 'Ctrl+C', type: 'key' }], target: '', type: 'chain' }, enabled: true, id: 'copy-and-go', phrases: { en: ['copy and go'], ru: [] } };
    const sorted = (v) => JSON.stringify(v, (_k, x) => (x && typeof x === 'object' && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort()) : x));
    check('settings.json holds the chain with exactly the fields set', chainSaved && sorted(chain) === sorted(wanted), JSON.stringify(chain));

    // Key capture through the simulated keyboard.
    await newEditor(page);
    // The keys are pressed once the program has answered that its capture runs.
    const startsBefore = captureStarts();
    await click(page, '[data-action="record"]');
    await waitFor(() => sent.some((b) => b.cmd === 'start_key_capture') && captureStarts() > startsBefore);
    await page.waitForTimeout(300);
    for (const [key, down] of [['ctrl', true], ['z', true], ['z', false], ['ctrl', false]]) {
      await bridge.sim('key', { key, down });
      await page.waitForTimeout(150);
    }
    const targetOf = () => page.evaluate(() => document.querySelector('[data-field="target"] input')?.value);
    check('Record with Ctrl and Z sets "Ctrl+Z"', await waitFor(async () => (await targetOf()) === 'Ctrl+Z'), await targetOf());
    const startsAgain = captureStarts();
    await click(page, '[data-action="record"]');
    await waitFor(() => captureStarts() > startsAgain);
    await page.waitForTimeout(300);
    for (const [key, down] of [['ctrl', true], ['alt', true], ['alt', false], ['ctrl', false]]) {
      await bridge.sim('key', { key, down });
      await page.waitForTimeout(150);
    }
    const collision = await waitFor(async () => (await editorError(page)) === 'This combination starts recording — choose another to avoid re-triggering it.');
    check('capturing Ctrl+Alt shows the collision', collision, `${await targetOf()} ${await editorError(page)}`);

    // The tester on the real matcher, Run once on the simulated keyboard, Open log, an import.
    await click(page, '[data-vc-editor] [data-action="cancel"]');
    await editorClosed(page);
    const result = () => textOf(page, '[data-vc-test-result]');
    for (const [text, wanted] of [
      ['Ziviz', 'Prefix recognised but nothing after it.'],
      ['hello', 'No prefix — this would dictate as text.'],
      ['Ziviz new line', '✓ Would fire: Press Enter Run once'],
    ]) {
      await page.fill('[data-vc-test-input]', text);
      check(`tester: ${text}`, await waitFor(async () => (await result()) === wanted), await result());
    }
    check('the tester field turns the test mode on', await waitFor(() => stored().voice_commands_test_mode === true), '');
    await click(page, '[data-action="run-once"]');
    const ran = await waitFor(async () => (await textOf(page, '[data-action="run-once"]')) === 'Command executed');
    const injected = (await bridge.simState()).injected ?? [];
    check('Run once presses Enter', ran && injected.some((e) => e.kind === 'down' && /enter|return/i.test(e.key)) && injected.some((e) => e.kind === 'up' && /enter|return/i.test(e.key)), JSON.stringify(injected.slice(-4)));
    await page.evaluate(() => document.activeElement?.blur());
    check('leaving the field turns the test mode off', await waitFor(() => stored().voice_commands_test_mode === false), '');
    await click(page, '[data-tab="params"]');
    await page.waitForSelector('[data-action="open-log"]');
    // The day's audit file, named by its UTC date as the audit writer names it.
    const today = new Date().toISOString().slice(0, 10);
    mkdirSync(join(dataDir, 'logs'), { recursive: true });
    writeFileSync(join(dataDir, 'logs', `voice-commands.${today}.log`), '');
    await click(page, '[data-action="open-log"]');
    const opened = await waitFor(async () => JSON.stringify((await bridge.simState()).opened ?? []).includes(`voice-commands.${today}.log`));
    check('Open log opens the audit file of the UTC date', opened, JSON.stringify((await bridge.simState()).opened));
    await click(page, '[data-tab="commands"]');
    await page.waitForSelector('[data-vc-import-input]', { state: 'attached' });
    const listBefore = storedList().length;
    await page.setInputFiles('[data-vc-import-input]', { name: 'undo.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify([storedList().find((c) => c.id === 'undo')])) });
    await page.waitForSelector('[data-component="confirm-dialog"]', { timeout: WAIT_MS });
    await click(page, '[data-component="confirm-dialog"] .bv-btn-primary');
    const imported = await waitFor(() => storedList().length === listBefore + 1 && storedList().at(-1).id === 'undo-2');
    check('an import of "undo" adds "undo-2"', imported, JSON.stringify(storedList().slice(-2).map((c) => c.id)));

    // The cap, and the next free id, on lists written from outside.
    const builtins = storedList();
    const full = Array.from({ length: 200 }, (_, i) => ({ id: `c${i}`, enabled: true, phrases: { ru: [], en: [`c${i}`] }, action: { type: 'key', target: 'F5' } }));
    await bridge.invoke('engine_command', { command: 'set_setting', params: { key: 'voice_commands_list', value: full } }, 'settings');
    await open();
    await newEditor(page);
    await addPhrase(page, 'en', 'hello');
    await setTarget(page, 'F6');
    await save(page);
    check('a new command at the cap', (await editorError(page)) === 'Reached the 200-command cap. Remove unused entries before adding new ones.', await editorError(page));
    await click(page, '[data-vc-editor] [data-action="cancel"]');
    await editorClosed(page);
    await click(page, '[data-vc-row="c7"] [data-action="edit"]');
    await page.waitForSelector('[data-vc-editor]');
    await setTarget(page, 'F8');
    await save(page);
    check('editing one of 200 saves', await waitFor(() => storedList()[7]?.action.target === 'F8'), await editorError(page));
    const custom = [...builtins, ...['custom-command', 'custom-command-2'].map((id) => ({ ...full[0], id }))];
    await bridge.invoke('engine_command', { command: 'set_setting', params: { key: 'voice_commands_list', value: custom } }, 'settings');
    await open();
    await newEditor(page);
    await openAdvanced(page);
    const idOf = () => page.evaluate(() => document.querySelector('[data-field-input="id"]').value);
    check('Add offers custom-command-3', (await idOf()) === 'custom-command-3', await idOf());
    await addPhrase(page, 'ru', 'Новая строка!');
    check('the id follows the Russian phrase', (await idOf()) === 'новая-строка', await idOf());
    check('no page errors', errors.length === 0, errors.join('; '));
    await context.close();
  } finally {
    await browser.close();
  }
}

try {
  await main();
} catch (e) {
  failures.push(`unexpected error: ${e.stack ?? e}`);
}
for (const f of failures) console.error(`FAIL: ${f}`);
console.log(`voice-commands-bridge: ${passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
