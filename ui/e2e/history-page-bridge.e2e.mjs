#!/usr/bin/env node
// The History page served by the running program (the simulation with the
// tiny Whisper model) in headless Chromium: dictations appear without a
// reload, the retention field, export through the simulated save dialog,
// editing, starring, the starred filter during a search, the replacement
// rule form, inserting again into the remembered window and the armed
// delete. Needs BRIMVALE_BRIDGE_PORT, BRIMVALE_BRIDGE_TOKEN, BRIMVALE_TEST_WAV
// (a speech recording) and BRIMVALE_TEST_EXPORT_DIR (a writable folder).
// The last line is "history-page-bridge: N passed, N failed".

import { existsSync, unlinkSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';
import { createChecks } from './page-session.mjs';

const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const WAV = process.env.BRIMVALE_TEST_WAV ?? '';
const EXPORT_DIR = process.env.BRIMVALE_TEST_EXPORT_DIR ?? '';
const WAIT_MS = 15_000;
/** The simulated microphone plays the recording this long before the stop. */
const DICTATION_MS = 3500;
const MODEL_LOADING = 'Model loading error: Model is loading, please wait';
const LONG_TEXT = 'The quick brown fox jumps over the lazy dog near the river bank today.';

const checks = createChecks();
const { check } = checks;
const bridge = bridgeClient();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(predicate, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return true;
    await sleep(50);
  }
  return false;
}

const engine = (command, params = {}) => bridge.invoke('engine_command', { command, params });

async function dictate() {
  const end = Date.now() + 240_000;
  for (;;) {
    try {
      await engine('start_recording', {});
      break;
    } catch (e) {
      if (!String(e.message).startsWith(MODEL_LOADING) || Date.now() > end) throw e;
      await sleep(200);
    }
  }
  await bridge.sim('mic', { wav: WAV });
  await sleep(DICTATION_MS);
  await engine('stop_recording', {});
}

async function main() {
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  try {
    const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: bridge.origin });
    await context.addInitScript(() => window.localStorage.setItem('bv_settings_last_section', 'history'));
    const page = await context.newPage();
    const errors = [];
    const sent = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('request', (r) => {
      if (r.url().endsWith('/invoke') && r.method() === 'POST') sent.push(JSON.parse(r.postData() ?? '{}'));
    });
    const engineSent = (command) => sent.filter((b) => b.cmd === 'engine_command' && b.args?.command === command).map((b) => b.args.params);
    const textOf = (selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.trim() ?? null, selector);
    const texts = (selector) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent.trim()), selector);
    const countOf = (selector) => page.evaluate((s) => document.querySelectorAll(s).length, selector);
    const toastShown = (message) => waitFor(async () => (await texts('.toast .message')).includes(message));

    await page.goto(`${bridge.origin}/?mode=settings#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
    await page.waitForSelector('[data-page="history"]', { timeout: WAIT_MS, state: 'attached' });

    // The empty page.
    const empty = await waitFor(async () => (await textOf('[data-history-empty-hint]')) === 'Hold Ctrl + Alt and speak — the recording will appear here');
    check('the empty page names the hotkey', empty && (await textOf('[data-history-empty-title]')) === 'No transcriptions yet', await textOf('[data-history-empty]'));

    // Two dictations arrive through bv:history_entry_added.
    const loadsBefore = engineSent('get_history').length;
    await dictate();
    check('the first dictation appears', await waitFor(async () => (await countOf('[data-history-entry]')) === 1, 120_000), String(await countOf('[data-history-entry]')));
    await dictate();
    check('the second dictation appears', await waitFor(async () => (await countOf('[data-history-entry]')) === 2, 120_000), String(await countOf('[data-history-entry]')));
    check('both under "Today"', JSON.stringify(await texts('[data-history-day]')) === '["Today"]', JSON.stringify(await texts('[data-history-day]')));
    check('"Total entries: 2"', await waitFor(async () => (await textOf('[data-history-total]')) === 'Total entries: 2'), await textOf('[data-history-total]'));
    const stat = (name) => textOf(`[data-stat="${name}"] [data-stat-value]`);
    check('the statistics count both dictations today', await waitFor(async () => (await stat('today')) === '2' && (await stat('all-time')) === '2'), `${await stat('today')} ${await stat('all-time')}`);
    check('merged, not reloaded', engineSent('get_history').every((p, i) => i < loadsBefore || p.cursor === undefined), JSON.stringify(engineSent('get_history')));

    // The retention field.
    for (const [input, stored] of [
      ['500', 365],
      ['-3', 0],
      ['2.6', 3],
      ['0', 0],
    ]) {
      await page.fill('[data-history-retention]', input);
      await page.dispatchEvent('[data-history-retention]', 'change');
      const kept = await waitFor(async () => (await engine('get_setting', { key: 'history_retention_days' })) === stored);
      const shown = await page.inputValue('[data-history-retention]');
      check(`retention ${input} stores ${stored}`, kept && shown === String(stored), `${await engine('get_setting', { key: 'history_retention_days' })} shown ${shown}`);
    }
    check('0 days shows ∞', (await textOf('[data-retention-unit]')) === '∞', await textOf('[data-retention-unit]'));

    // Export through the simulated save dialog.
    const today = new Date().toISOString().slice(0, 10);
    for (const [name, format] of [
      ['notes.TXT', 'txt'],
      ['notes.doc', 'md'],
    ]) {
      const path = join(EXPORT_DIR, name);
      await bridge.sim('dialog', { choose: path });
      await page.click('[data-history-export]');
      const done = await waitFor(() => engineSent('export_history').some((p) => p.path === path));
      const params = engineSent('export_history').find((p) => p.path === path);
      check(`export to ${name} sends ${format}`, done && params.format === format, JSON.stringify(params));
      check(`export to ${name} writes the file`, await waitFor(() => existsSync(path)), path);
    }
    const requests = (await bridge.simState()).dialogs.requests.filter((r) => r.kind === 'save');
    check('the save dialog proposes the dated name', requests.length === 2 && requests.every((r) => r.proposed_name === `brimvale-history-${today}.md`), JSON.stringify(requests));
    check('the filters are Markdown, CSV, Text and JSON', JSON.stringify(requests[0]?.filters.map((f) => [f.name, f.extensions])) === '[["Markdown",["md"]],["CSV",["csv"]],["Text",["txt"]],["JSON",["json"]]]', JSON.stringify(requests[0]?.filters));
    check('"Exported 2 entries"', await toastShown('Exported 2 entries'), JSON.stringify(await texts('.toast .message')));

    const ids = await page.evaluate(() => [...document.querySelectorAll('[data-history-entry]')].map((e) => Number(e.getAttribute('data-history-entry'))));
    const [newest, older] = ids;
    const entrySel = (id, inner) => `[data-history-entry="${id}"] ${inner}`;

    // Editing with Ctrl+Enter.
    await page.click(entrySel(newest, '[data-action="edit"]'));
    await page.fill(entrySel(newest, '[data-entry-editor]'), LONG_TEXT);
    await page.keyboard.press('Control+Enter');
    check('Ctrl+Enter sends update_history_text', await waitFor(() => engineSent('update_history_text').some((p) => p.id === newest && p.text === LONG_TEXT)), JSON.stringify(engineSent('update_history_text')));
    check('and shows "Saved"', await waitFor(async () => (await textOf(entrySel(newest, '[data-entry-saved]'))) === 'Saved'), '');

    // The rule form: a selection of 61 characters gives no phrase.
    const select = (count) =>
      page.evaluate(
        ([s, n]) => {
          const node = document.querySelector(s).firstChild;
          const range = document.createRange();
          range.setStart(node, 0);
          range.setEnd(node, n);
          const selection = window.getSelection();
          selection.removeAllRanges();
          selection.addRange(range);
        },
        [entrySel(newest, '[data-entry-text]'), count],
      );
    await select(61);
    await page.click(entrySel(newest, '[data-action="rule"]'));
    check('61 selected characters give an empty phrase', (await page.inputValue(entrySel(newest, '[data-rule-from]'))) === '', await page.inputValue(entrySel(newest, '[data-rule-from]')));
    await page.click(entrySel(newest, '[data-action="rule-cancel"]'));
    await select(9);
    await page.click(entrySel(newest, '[data-action="rule"]'));
    check('9 selected characters give the phrase', (await page.inputValue(entrySel(newest, '[data-rule-from]'))) === 'The quick', await page.inputValue(entrySel(newest, '[data-rule-from]')));
    await page.click(entrySel(newest, '[data-action="rule-cancel"]'));

    await engine('set_setting', { key: 'text_replacements', value: 'foo => bar' });
    const writesBefore = engineSent('set_setting').filter((p) => p.key === 'text_replacements').length;
    await page.click(entrySel(newest, '[data-action="rule"]'));
    await page.fill(entrySel(newest, '[data-rule-from]'), 'Foo');
    await page.fill(entrySel(newest, '[data-rule-to]'), 'Bar');
    await page.click(entrySel(newest, '[data-action="rule-save"]'));
    check('"Foo => Bar" already exists', await toastShown('This rule already exists'), JSON.stringify(await texts('.toast .message')));
    check('and nothing is written', engineSent('set_setting').filter((p) => p.key === 'text_replacements').length === writesBefore, '');
    check('the form closes', await waitFor(async () => (await countOf(entrySel(newest, '[data-entry-rule]'))) === 0), '');
    await page.click(entrySel(newest, '[data-action="rule"]'));
    await page.fill(entrySel(newest, '[data-rule-from]'), 'qwick => ');
    await page.fill(entrySel(newest, '[data-rule-to]'), 'quick');
    await page.keyboard.press('Enter');
    check('a new rule is appended', await waitFor(async () => (await engine('get_setting', { key: 'text_replacements' })) === 'foo => bar\nqwick => quick'), String(await engine('get_setting', { key: 'text_replacements' })));
    check('"Replacement rule added"', await toastShown('Replacement rule added'), JSON.stringify(await texts('.toast .message')));

    // Star, then "Starred only" during a search.
    await page.click(entrySel(older, '[data-action="star"]'));
    const starred = async () => (await engine('get_history', { limit: 50 })).entries.find((e) => e.id === older)?.is_starred;
    check('Star sets is_starred', await waitFor(async () => (await starred()) === true), String(await starred()));
    await page.fill('[data-history-search]', 'quick');
    await waitFor(() => engineSent('search_history').length === 1);
    await page.click('[data-history-starred]');
    check('"Starred only" repeats the search with the filter', await waitFor(() => engineSent('search_history').some((p) => p.query === 'quick' && p.starred_only === true)), JSON.stringify(engineSent('search_history')));
    await page.click('[data-history-starred]');
    await page.click('[data-history-search-clear]');
    await waitFor(async () => (await countOf('[data-history-entry]')) === 2);

    // Insert again into the window remembered from the dictation.
    await page.click(entrySel(newest, '[data-action="insert"]'));
    check('"Inserted" shows', await waitFor(async () => (await textOf(entrySel(newest, '[data-inserted]'))) === 'Inserted'), JSON.stringify(await texts('.toast .message')));
    const insert = sent.find((b) => b.cmd === 'insert_text');
    check('insert_text carries the remembered handle', typeof insert?.args.targetHwnd === 'number' && insert.args.method === 'auto' && insert.args.text === LONG_TEXT, JSON.stringify(insert));
    const typed = async () => (await bridge.simState()).windows.find((w) => w.id === insert?.args.targetHwnd)?.typed ?? '';
    check('the text reaches that window', await waitFor(async () => (await typed()).includes(LONG_TEXT)), await typed());

    // The player: the real recording is read, drawn and played.
    await page.click(entrySel(newest, '[data-action="play"]'));
    check('"Play audio" sends read_history_audio', await waitFor(() => engineSent('read_history_audio').some((p) => p.id === newest)), JSON.stringify(engineSent('read_history_audio')));
    const ready = await waitFor(async () => (await page.getAttribute(entrySel(newest, '[data-audio-player]'), 'data-state')) === 'ready');
    check('the recording loads', ready, await page.getAttribute(entrySel(newest, '[data-audio-player]'), 'data-state'));
    const painted = await page.evaluate((s) => {
      const canvas = document.querySelector(s);
      const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let n = 0;
      for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) n++;
      return n;
    }, entrySel(newest, '[data-player-wave]'));
    check('the waveform is drawn', painted > 200, String(painted));
    await page.click(entrySel(newest, '[data-player-toggle]'));
    check('the button turns to "Pause"', await waitFor(async () => (await page.getAttribute(entrySel(newest, '[data-player-toggle]'), 'aria-label')) === 'Pause'), '');
    await page.click(entrySel(newest, '[data-player-close]'));
    const olderEntry = (await engine('get_history', { limit: 50 })).entries.find((e) => e.id === older);
    unlinkSync(olderEntry.audio_path);
    await page.click(entrySel(older, '[data-action="play"]'));
    check('a deleted recording shows "Failed to load audio"', await waitFor(async () => (await textOf(entrySel(older, '[data-player-error]'))) === 'Failed to load audio'), '');
    check('with the button disabled', await page.evaluate((s) => document.querySelector(s).disabled, entrySel(older, '[data-player-toggle]')), '');

    // Delete: two clicks within 3 s; after 3 s the first click counts again.
    await page.click(entrySel(older, '[data-action="delete"]'));
    check('the first click arms Delete', (await textOf(entrySel(older, '[data-action="delete"]'))) === '?', await textOf(entrySel(older, '[data-action="delete"]')));
    await sleep(3300);
    check('the arm ends after 3 s', (await page.getAttribute(entrySel(older, '[data-action="delete"]'), 'data-armed')) === 'false', '');
    await page.click(entrySel(older, '[data-action="delete"]'));
    check('a click after that only arms again', engineSent('delete_history_entry').length === 0 && (await countOf('[data-history-entry]')) === 2, '');
    await page.click(entrySel(older, '[data-action="delete"]'));
    check('the second click deletes', await waitFor(async () => (await countOf('[data-history-entry]')) === 1), '');
    check('delete_history_entry was sent once', JSON.stringify(engineSent('delete_history_entry')) === JSON.stringify([{ id: older }]), JSON.stringify(engineSent('delete_history_entry')));
    // Clearing the statistics: the totals read 0 and the block hides.
    await page.click('[data-stats-clear]');
    await page.click('[data-component="confirm-dialog"] [data-action="confirm"]');
    check('Clear sends clear_stats', await waitFor(() => engineSent('clear_stats').length === 1), '');
    check('the block hides with the totals at 0', await waitFor(async () => (await countOf('[data-history-stats]')) === 0 && (await engine('get_history_stats', {})).total_count === 0), JSON.stringify(await engine('get_history_stats', {})));
    check('no page errors', errors.length === 0, errors.join('; '));
    await context.close();
  } finally {
    await browser.close();
  }
}

try {
  await main();
} catch (e) {
  checks.failures.push(`unexpected error: ${e.stack ?? e}`);
}
for (const f of checks.failures) console.error(`FAIL: ${f}`);
console.log(`history-page-bridge: ${checks.passed} passed, ${checks.failures.length} failed`);
process.exit(checks.failures.length > 0 ? 1 : 0);
