#!/usr/bin/env node
// The voice-commands page's list tools and Options tab in headless Chromium
// against the fake bridge: the undo banner (delete, switch, undo, 30 s on
// the page clock), reset, export, import (refusals, renames, the targets it
// lists, the same file twice), drag reordering, the tester (results, stale
// answers, Run once, test mode on focus) and the Options tab (status line,
// pipeline, jumps, prefixes, Open log). Writes screenshots per theme to
// BRIMVALE_UI_SHOTS_DIR. The last line is "voice-commands-tools: N passed, N failed".

import { mkdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { backEnd, createChecks, pauseClock, runBrowserSuite, settledShot } from './page-session.mjs';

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
  voice_commands_enabled: true,
  voice_commands_prefix_en: 'Ziviz',
  voice_commands_prefix_ru: 'Zized',
  voice_commands_action_verbs_en: [],
  voice_commands_action_verbs_ru: [],
  voice_commands_list: DEFAULTS.voice_commands_list,
};
const cmd = (id, type = 'key', target = 'F5') => ({ id, enabled: true, phrases: { ru: [], en: [id] }, action: { type, target } });

async function waitFor(predicate, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  return false;
}

async function openPage(browser, dist, { settings = {}, engine = {}, overrides = {}, clock = false } = {}) {
  const { calls, commands } = backEnd({ ...BASE, ...settings }, { 'plugin:app|version': () => ({ ok: true, value: '0.1.0' }), ...overrides }, engine);
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const context = await browser.newContext({ viewport: VIEWPORT, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  await context.addInitScript(() => window.localStorage.setItem('bv_settings_last_section', 'voice_commands'));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  if (clock) await page.clock.install();
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  if (clock) {
    for (let i = 0; i < 200 && !(await page.$('[data-vc-row]')); i++) {
      await page.clock.runFor(50);
      await page.waitForTimeout(20);
    }
  } else {
    await page.waitForSelector('[data-vc-row]', { timeout: 20000 });
  }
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
const settingWrites = (calls, key) => engineCalls(calls, 'set_setting').filter((c) => c.args.params.key === key);
const listWrites = (calls) => settingWrites(calls, 'voice_commands_list');
const lastList = (calls) => listWrites(calls).at(-1)?.args.params.value.map((c) => c.id) ?? null;
const banner = (page) => textOf(page, '[data-vc-undo-banner] span');
const setTheme = (page, theme) =>
  page.evaluate((t) => {
    const root = document.documentElement.classList;
    root.toggle('light', t !== 'dark');
    root.toggle('dark', t === 'dark');
    root.toggle('cream', t === 'cream');
  }, theme);
async function shots(page, name) {
  for (const theme of THEMES) {
    await setTheme(page, theme);
    await settledShot(page, { path: join(shotsDir, `voice-commands-${name}-${theme}.png`) });
  }
  await setTheme(page, 'dark');
}
const confirmText = (page) => page.evaluate(() => document.querySelector('[data-component="confirm-dialog"] .confirm-message')?.innerText ?? null);
const confirmDialog = (page) => click(page, '[data-component="confirm-dialog"] .bv-btn-primary, [data-component="confirm-dialog"] .bv-btn-danger');
/** Escape, then the dialog's closing (its fade included) waited for, so a later dialog is not taken for it. */
async function escapeDialog(page) {
  await page.keyboard.press('Escape');
  return waitFor(async () => (await page.$('[role="alertdialog"]')) === null);
}
const errorText = (page) => textOf(page, '[role="alertdialog"] .message, .error-message, [data-component="error-dialog"] p');

async function undoBanner(browser, dist) {
  const s = await openPage(browser, dist, { clock: true });
  try {
    const { page, calls } = s;
    const step = async (ms) => {
      for (let done = 0; done < ms; done += 50) {
        await page.clock.runFor(50);
        await page.waitForTimeout(5);
      }
    };
    await click(page, '[data-vc-row="cut"] [data-action="remove"]');
    await step(300);
    check('a delete shows the banner', (await banner(page)) === 'List has been reset to defaults.', await banner(page));
    await shots(page, 'banner');
    await click(page, '[data-vc-row="copy"] input[role="switch"]');
    await step(300);
    check('a switch removes the banner', (await banner(page)) === null, await banner(page));
    await click(page, '[data-vc-row="paste"] [data-action="remove"]');
    await step(300);
    await click(page, '[data-action="undo"]');
    await step(300);
    check('Undo writes the list back', (lastList(calls) ?? []).includes('paste') && (await banner(page)) === null, JSON.stringify(lastList(calls)));
    // Page time stands still from this delete on: the banner's 30 s are
    // counted on the page's clock alone, never on a slow machine's real
    // seconds between the steps.
    await pauseClock(page);
    await click(page, '[data-vc-row="save"] [data-action="remove"]');
    await waitFor(async () => (await banner(page)) !== null);
    await step(29_000);
    check('the banner stays within 30 s', (await banner(page)) !== null, '');
    await step(1_200);
    check('the banner goes after 30 s', (await banner(page)) === null, await banner(page));
    check('undo banner: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
  // A failing undo says so in the error dialog.
  let fail = false;
  const f = await openPage(browser, dist, { engine: { set_setting: () => (fail ? { ok: false, error: 'disk full' } : { ok: true, value: null }) } });
  try {
    await click(f.page, '[data-vc-row="cut"] [data-action="remove"]');
    await f.page.waitForSelector('[data-vc-undo-banner]');
    fail = true;
    await click(f.page, '[data-action="undo"]');
    const shown = await waitFor(async () => (await f.page.evaluate(() => document.body.innerText)).includes('Could not undo the reset. Please try again.'));
    check('a failed undo shows its text', shown, '');
  } finally {
    await f.close();
  }
}

async function resetAndExport(browser, dist) {
  let saveAnswer = { ok: true, value: { success: true } };
  const s = await openPage(browser, dist, {
    settings: { voice_commands_list: [cmd('mine')] },
    engine: { save_text_file: () => saveAnswer },
  });
  try {
    const { page, calls } = s;
    await click(page, '[data-action="export"]');
    await waitFor(() => engineCalls(calls, 'save_text_file').length === 1);
    const params = engineCalls(calls, 'save_text_file')[0]?.args.params;
    const today = new Date().toISOString().slice(0, 10);
    check(
      'Export sends the list, its name and the JSON filter',
      params?.default_name === `brimvale-voice-commands-${today}.json` &&
        JSON.stringify(params?.filetypes) === JSON.stringify([['JSON', '*.json']]) &&
        params?.content === JSON.stringify([cmd('mine')], null, 2),
      JSON.stringify(params),
    );
    saveAnswer = { ok: false, error: 'Permission denied' };
    await click(page, '[data-action="export"]');
    const failed = await waitFor(async () => (await page.evaluate(() => document.body.innerText)).includes('Could not save the file. Try a different location.'));
    check('a failed export says so', failed, '');
    await escapeDialog(page);
    await click(page, '[data-action="reset"]');
    await page.waitForSelector('[data-component="confirm-dialog"]');
    check('Reset asks first', (await confirmText(page)) === 'Replace the current command list with the default set? Manual edits will be lost.', await confirmText(page));
    await confirmDialog(page);
    await waitFor(() => listWrites(calls).length === 1);
    check('Reset writes the 25 built-ins and shows the banner', lastList(calls)?.length === 25 && (await waitFor(async () => (await banner(page)) !== null)), JSON.stringify(lastList(calls)));
    await click(page, '[data-action="undo"]');
    await waitFor(() => listWrites(calls).length === 2);
    check('Undo restores the list before the reset', JSON.stringify(lastList(calls)) === JSON.stringify(['mine']), JSON.stringify(lastList(calls)));
  } finally {
    await s.close();
  }
}

async function importFiles(browser, dist) {
  const s = await openPage(browser, dist);
  try {
    const { page, calls } = s;
    const choose = async (name, content) => {
      await page.setInputFiles('[data-vc-import-input]', { name, mimeType: 'application/json', buffer: Buffer.from(content) });
      await page.waitForTimeout(150);
    };
    const bodyHas = (text) => waitFor(async () => (await page.evaluate(() => document.body.innerText)).includes(text));
    const closeError = () => escapeDialog(page);
    await choose('object.json', '{"id":"undo"}');
    check('an object is refused', await bodyHas('Could not parse JSON. Expected an array of commands from the export.'), '');
    await closeError();
    await choose('junk.json', '[{"id": 3}, "x"]');
    check('only invalid entries are refused', await bodyHas('No valid commands in the file.'), '');
    await closeError();
    await choose('many.json', JSON.stringify(Array.from({ length: 190 }, (_, i) => cmd(`imp-${i}`))));
    check('190 into 25 is refused with the cap', await bodyHas('Reached the 200-command cap. Remove unused entries before adding new ones.'), '');
    await closeError();
    const risky = JSON.stringify([cmd('term', 'launch', '/usr/bin/xterm'), cmd('site', 'url', 'https://example.org/<b>x</b>')]);
    await choose('risky.json', risky);
    await page.waitForSelector('[data-component="confirm-dialog"]');
    const asked = await confirmText(page);
    check(
      'the confirmation lists the programs and addresses',
      asked?.startsWith('Import 2 commands?') && asked.includes('/usr/bin/xterm') && asked.includes('https://example.org/<b>x</b>'),
      asked,
    );
    await shots(page, 'import-confirm');
    await page.keyboard.press('Escape');
    // The first confirmation has to be gone, or it would pass for the second;
    // the second comes once the page has read the file, later on a busy machine.
    const dialogShown = async () => (await page.$('[data-component="confirm-dialog"]')) !== null;
    const firstClosed = await waitFor(async () => !(await dialogShown()));
    await choose('risky.json', risky);
    check('the same file chosen again asks again', firstClosed && (await waitFor(dialogShown)), firstClosed ? 'no dialog' : 'the first stayed open');
    await escapeDialog(page);
    await choose('undo.json', JSON.stringify([cmd('undo', 'key', 'Ctrl+Z')]));
    await page.waitForSelector('[data-component="confirm-dialog"]');
    await confirmDialog(page);
    await waitFor(() => listWrites(calls).length === 1);
    check('a clashing id is imported renamed', lastList(calls)?.at(-1) === 'undo-2' && lastList(calls).length === 26, JSON.stringify(lastList(calls)));
    check('the toast counts the renames', await bodyHas('Imported commands: 1 · renamed to avoid conflicts: 1'), '');
    check('an import shows the banner', (await banner(page)) === 'List has been reset to defaults.', await banner(page));
    check('import: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function reorder(browser, dist) {
  const s = await openPage(browser, dist);
  try {
    const { page, calls } = s;
    // The page marks the target after the dragover's update, so the mark is read before the drop.
    const drag = async (from, to) => {
      const text = await page.evaluate(
        ([a, b]) => {
          window.__drag = new DataTransfer();
          const handle = document.querySelector(`[data-vc-row="${a}"] [data-vc-handle]`);
          handle.dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: window.__drag }));
          const target = document.querySelector(`[data-vc-row="${b}"]`);
          target.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: window.__drag }));
          return window.__drag.getData('text/plain');
        },
        [from, to],
      );
      await page.waitForTimeout(50);
      const marked = await page.evaluate((b) => document.querySelector(`[data-vc-row="${b}"]`).classList.contains('drop-target'), to);
      await page.evaluate(
        ([a, b]) => {
          document.querySelector(`[data-vc-row="${b}"]`).dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: window.__drag }));
          document.querySelector(`[data-vc-row="${a}"] [data-vc-handle]`)?.dispatchEvent(new DragEvent('dragend', { bubbles: true, dataTransfer: window.__drag }));
        },
        [from, to],
      );
      return { marked, text };
    };
    const refused = await drag('undo', 'launch-browser');
    await page.waitForTimeout(200);
    check('a key command onto a launch command is refused', !refused.marked && listWrites(calls).length === 0, JSON.stringify(refused));
    const down = await drag('new-line', 'redo');
    await waitFor(() => listWrites(calls).length === 1);
    check('dragging down puts it after the target', down.marked && down.text === 'new-line' && JSON.stringify(lastList(calls)?.slice(0, 3)) === '["undo","redo","new-line"]', JSON.stringify(lastList(calls)?.slice(0, 3)));
    await drag('copy', 'undo');
    await waitFor(() => listWrites(calls).length === 2);
    check('dragging up puts it before the target', JSON.stringify(lastList(calls)?.slice(0, 2)) === '["copy","undo"]', JSON.stringify(lastList(calls)?.slice(0, 3)));
    check('the marks clear when the drag ends', (await page.$$('.drop-target')).length === 0, '');
  } finally {
    await s.close();
  }
}

async function tester(browser, dist) {
  let release;
  const held = new Promise((r) => (release = r));
  let runFails = false;
  const engine = {
    try_voice_command_match: async ({ text }) => {
      if (text === 'Ziviz slow') {
        await held;
        return { ok: true, value: { outcome: 'matched', command_id: 'undo' } };
      }
      if (text === 'Ziviz new line') return { ok: true, value: { outcome: 'matched', command_id: 'new-line', distance: 0 } };
      if (text === 'Ziviz') return { ok: true, value: { outcome: 'prefix_only' } };
      if (text.startsWith('Ziviz ')) return { ok: true, value: { outcome: 'no_match', normalised_tail: text.slice(6) } };
      return { ok: true, value: { outcome: 'no_prefix' } };
    },
    get_last_transcript: () => ({ ok: true, value: { text: 'Ziviz new line' } }),
  };
  const s = await openPage(browser, dist, {
    engine,
    overrides: { run_voice_command: () => (runFails ? { ok: false, error: 'No voice command with id new-line' } : { ok: true, value: null }) },
  });
  try {
    const { page, calls } = s;
    const field = '[data-vc-test-input]';
    const matches = () => engineCalls(calls, 'try_voice_command_match');
    const result = () => textOf(page, '[data-vc-test-result]');
    const typeAndWait = async (text) => {
      const before = matches().length;
      await page.fill(field, text);
      await waitFor(() => matches().length > before);
      await page.waitForTimeout(150);
    };
    await page.focus(field);
    check('focus turns the test mode on', await waitFor(() => settingWrites(calls, 'voice_commands_test_mode').at(-1)?.args.params.value === true), '');
    const cases = [
      ['Ziviz new line', '✓ Would fire: Press Enter Run once', 'matched'],
      ['Ziviz', 'Prefix recognised but nothing after it.', 'prefix-only'],
      ['Ziviz <i>zzz</i>', 'Prefix present, but no command matched. "<i>zzz</i>"', 'no-match'],
      ['hello', 'No prefix — this would dictate as text.', 'no-prefix'],
    ];
    for (const [text, wanted, shot] of cases) {
      await typeAndWait(text);
      check(`tester: ${text}`, await waitFor(async () => (await result()) === wanted), await result());
      await shots(page, `tester-${shot}`);
    }
    await page.waitForTimeout(400);
    const sentBefore = matches().length;
    await page.fill(field, '');
    await page.waitForTimeout(500);
    check('an empty field sends nothing and shows nothing', matches().length === sentBefore && (await result()) === null, JSON.stringify(matches().slice(sentBefore - 2).map((c) => c.args.params)));
    // The slow text has to be sent (its answer held) before the next one is
    // typed, or the two would be one request and nothing would be stale.
    await page.fill(field, 'Ziviz slow');
    await waitFor(() => matches().some((c) => c.args.params.text === 'Ziviz slow'));
    await page.fill(field, 'Ziviz new line');
    await waitFor(() => matches().some((c) => c.args.params.text === 'Ziviz new line' && matches().indexOf(c) >= sentBefore + 1));
    // The fresh answer is shown before the held one goes out, so the stale
    // one is the last to arrive; once the page has its whole body, it gets
    // the time it would take to show it.
    await waitFor(async () => (await result()) === '✓ Would fire: Press Enter Run once');
    const staleArrived = page.waitForEvent('requestfinished', { predicate: (r) => (r.postData() ?? '').includes('Ziviz slow'), timeout: WAIT_MS }).then(() => true, () => false);
    release();
    const arrived = await staleArrived;
    check('a stale answer is dropped', await waitFor(async () => (await result()) === '✓ Would fire: Press Enter Run once'), await result());
    await page.waitForTimeout(300);
    check('a stale answer stays dropped', arrived && (await result()) === '✓ Would fire: Press Enter Run once', JSON.stringify({ arrived, result: await result() }));
    await click(page, '[data-action="run-once"]');
    await waitFor(async () => (await textOf(page, '[data-action="run-once"]')) === 'Command executed');
    const run = calls.filter((c) => c.cmd === 'run_voice_command');
    check('Run once runs the matched command', run.length === 1 && run[0].args.id === 'new-line' && (await textOf(page, '[data-action="run-once"]')) === 'Command executed', JSON.stringify(run));
    runFails = true;
    // The button says "Command executed" for a while; the next run is clicked once it is back.
    await waitFor(async () => (await textOf(page, '[data-action="run-once"]')) !== 'Command executed');
    await click(page, '[data-action="run-once"]');
    check('a failed run says so', await waitFor(async () => (await page.evaluate(() => document.body.innerText)).includes('Could not run:')), '');
    await escapeDialog(page);
    await page.fill(field, '');
    await page.waitForTimeout(400);
    await click(page, '[data-action="use-last"]');
    check('Use last fills the last transcript', await waitFor(async () => (await page.inputValue(field)) === 'Ziviz new line'), await page.inputValue(field));
    await page.focus(field);
    await page.evaluate(() => document.activeElement.blur());
    check('blur turns the test mode off', await waitFor(() => settingWrites(calls, 'voice_commands_test_mode').at(-1)?.args.params.value === false), '');
    check('tester: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    release();
    await s.close();
  }
}

async function options(browser, dist) {
  const s = await openPage(browser, dist);
  try {
    const { page, calls } = s;
    await click(page, '[data-tab="params"]');
    await page.waitForSelector('[data-vc-hero]');
    const marks = await page.evaluate(() => ['vc-enable', 'vc-hero', 'vc-sec-wake', 'vc-sec-verbs', 'vc-sec-safety'].every((m) => document.querySelector(`[data-tour="${m}"]`)));
    check('the Options markers are there', marks, '');
    check('the status line counts the 18 default verbs', (await textOf(page, '[data-vc-status]')) === 'action verbs: 18 · quiet during calls · audit log on', await textOf(page, '[data-vc-status]'));
    check('the title names the prefix', (await textOf(page, '[data-vc-hero-title]')) === 'Listening for “Ziviz”', await textOf(page, '[data-vc-hero-title]'));
    check('the pipeline shows «Ziviz»', (await textOf(page, '[data-vc-block="prefix"] .val')) === '«Ziviz»', await textOf(page, '[data-vc-block="prefix"] .val'));
    await shots(page, 'options');
    await click(page, '[data-vc-block="prefix"]');
    check('the prefix block flashes the wake section', await page.evaluate(() => document.getElementById('vc-sec-wake').classList.contains('search-highlight')), '');
    await page.fill('#vc-prefix-en', '   ');
    const stored = await waitFor(() => settingWrites(calls, 'voice_commands_prefix_en').at(-1)?.args.params.value === 'Ziviz');
    check('a blank English prefix stores "Ziviz"', stored && (await page.inputValue('#vc-prefix-en')) === '   ', '');
    await page.$eval('#vc-cooldown', (e) => {
      e.value = '250';
      e.dispatchEvent(new Event('input', { bubbles: true }));
    });
    check('the cooldown is written rounded', await waitFor(() => settingWrites(calls, 'voice_commands_cooldown_ms').at(-1)?.args.params.value === 300), JSON.stringify(settingWrites(calls, 'voice_commands_cooldown_ms').map((c) => c.args.params.value)));
    await click(page, '[data-action="open-log"]');
    check('Open log asks the back end', await waitFor(() => engineCalls(calls, 'open_voice_commands_log').length === 1), '');
    await click(page, '[data-vc-block="command"]');
    check('the command block shows the Commands tab', await waitFor(async () => (await page.$('[data-vc-tab="commands"]')) !== null), '');
    check('options: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

await runBrowserSuite('voice-commands-tools', checks, async (browser, dist) => {
  mkdirSync(shotsDir, { recursive: true });
  await undoBanner(browser, dist);
  await resetAndExport(browser, dist);
  await importFiles(browser, dist);
  await reorder(browser, dist);
  await tester(browser, dist);
  await options(browser, dist);
});
