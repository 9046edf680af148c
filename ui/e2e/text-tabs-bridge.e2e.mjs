#!/usr/bin/env node
// The Text enhancement page's first and last tabs against the running back
// end on the simulation:
//   - vocabulary: a words file chosen through /sim/dialog is merged into the
//     vocabulary; a rules file whose rules all exist writes nothing;
//   - profiles: two "Mail" profiles and "!!!" get mail, mail-2 and profile;
//     the picker finds a simulated window by "CODE" (program under it) and
//     the process only by its program name, a click adds it as "Added";
//     "Capture active window" counts down and adds the focused window's
//     program once.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_FILES_DIR=<dir> node e2e/text-tabs-bridge.e2e.mjs
//
// The last line is "text-tabs-bridge: N passed, N failed".

import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';
import { createChecks } from './page-session.mjs';

const { origin, token, invoke, sim } = bridgeClient();
const filesDir = process.env.BRIMVALE_FILES_DIR ?? '';
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

const checks = createChecks();
const { failures, check } = checks;

async function waitFor(predicate, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate().catch(() => false);
    if (value) return value;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 100));
  }
}

const engine = (command, params = {}) => invoke('engine_command', { command, params }, 'settings');
const setting = (key) => engine('get_setting', { key });
const set = (key, value) => engine('set_setting', { key, value });
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast .message')].map((m) => m.textContent)).catch(() => []);

async function openPage(context, tab) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const sent = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/invoke')) sent.push(request.postDataJSON());
  });
  await page.goto(`${origin}/?mode=settings&section=llm#token=${token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="llm"]', { timeout: 30_000 });
  await page.click(`[data-tab="${tab}"]`);
  return { page, errors, writes: (key) => sent.filter((b) => b?.args?.command === 'set_setting' && b.args.params?.key === key).map((b) => b.args.params.value) };
}

async function vocabulary(context) {
  await set('custom_words', 'Alpha');
  await set('text_replacements', 'a => b');
  const words = join(filesDir, 'words.txt');
  const rules = join(filesDir, 'rules.txt');
  writeFileSync(words, 'alpha\nBeta\nbeta');
  writeFileSync(rules, 'a => b\nA => B\n');
  const { page, errors, writes } = await openPage(context, 'basic');
  try {
    await page.waitForSelector('[data-import-words]');
    await sim('dialog', { choose: words });
    await page.click('[data-import-words]');
    check('the words file writes "Alpha, Beta"', Boolean(await waitFor(async () => (await setting('custom_words')) === 'Alpha, Beta')), String(await setting('custom_words')));
    check('... and toasts "Imported 1 new entries"', Boolean(await waitFor(async () => (await toasts(page)).includes('Imported 1 new entries'))), JSON.stringify(await toasts(page)));
    await sim('dialog', { choose: rules });
    await page.click('[data-import-rules]');
    check('existing rules: "Nothing new to import"', Boolean(await waitFor(async () => (await toasts(page)).includes('Nothing new to import'))), JSON.stringify(await toasts(page)));
    check('... and no write', writes('text_replacements').length === 0 && (await setting('text_replacements')) === 'a => b', JSON.stringify(writes('text_replacements')));
    check('vocabulary: no page errors', errors.length === 0, errors.join('; '));
  } finally {
    await page.close();
  }
}

async function profiles(context) {
  await set('profiles_list', []);
  const started = await sim('process', { exe: '/usr/bin/code-editor', running: true });
  const pid = started?.value?.pid ?? started?.pid;
  const made = await sim('window', { title: 'main.rs - Code Editor', class: 'code-editor', pid });
  check('the simulation has the program and its window', Number.isInteger(pid) && made?.ok !== false, JSON.stringify([started, made]));
  const { page, errors } = await openPage(context, 'apps');
  try {
    await page.waitForSelector('[data-profile-add]');
    for (const name of ['Mail', 'Mail', '!!!']) {
      await page.click('[data-profile-add]');
      await page.fill('#profileName', name);
      await page.click('[data-profile-save]');
      await waitFor(async () => !(await page.$('[data-profile-new]')));
    }
    const ids = await waitFor(async () => {
      const list = await setting('profiles_list');
      return Array.isArray(list) && list.length === 3 ? list.map((p) => p.id) : null;
    });
    check('Mail, Mail and !!! get mail, mail-2 and profile', JSON.stringify(ids) === '["mail","mail-2","profile"]', JSON.stringify(ids));

    await page.click('[data-profile-row="mail"] [data-profile-open]');
    await page.click('[data-profile-pick]');
    await page.waitForSelector('[data-picker-search]');
    await page.fill('[data-picker-search]', 'CODE');
    const row = await waitFor(async () => {
      const rows = await page.evaluate(() => [...document.querySelectorAll('[data-picker-row]')].map((r) => r.innerText.replace(/\s+/g, ' ').trim()));
      return rows.includes('main.rs - Code Editor code-editor') ? rows : null;
    });
    check('"CODE" finds the window with its program under it', Boolean(row), JSON.stringify(await engine('list_capturable_targets').catch((e) => String(e))).slice(0, 600));
    await page.click('[data-picker-tab="processes"]');
    await page.fill('[data-picker-search]', 'main.rs');
    check('the process is not found by the window title', Boolean(await waitFor(async () => (await page.$('[data-picker-empty]')) !== null, 3000)), '');
    await page.fill('[data-picker-search]', 'code-ed');
    check('... but by its program name', Boolean(await waitFor(async () => (await page.$('[data-picker-row="code-editor"]')) !== null, 3000)), '');
    await page.click('[data-picker-row="code-editor"]');
    check('a click adds it and marks it "Added"', Boolean(await waitFor(async () => (await page.$('[data-picker-row="code-editor"] [data-picker-added]')) !== null)), '');
    await page.click('[data-picker-close]');
    await page.click('[data-profile-cancel]');

    await page.click('[data-profile-row="mail-2"] [data-profile-open]');
    await sim('focus', { window: 'main.rs - Code Editor' });
    for (let round = 0; round < 2; round++) {
      await page.click('[data-profile-capture]');
      const seen = new Set();
      await waitFor(async () => {
        const label = (await page.textContent('[data-profile-capture]')).trim();
        seen.add(label);
        return label === 'Capture active window' && seen.size > 1;
      }, 8000);
      if (round === 0) check('the capture counts 3, 2, 1', ['3', '2', '1'].every((n) => seen.has(`Switch to the target window… ${n}`)), [...seen].join('|'));
      await page.waitForTimeout(500);
    }
    await page.click('[data-profile-save]');
    const exes = await waitFor(async () => (await setting('profiles_list'))?.find((p) => p.id === 'mail-2')?.match_exes?.length > 0 && (await setting('profiles_list')).find((p) => p.id === 'mail-2').match_exes);
    check('two captures add "code-editor" once', JSON.stringify(exes) === '["code-editor"]', JSON.stringify([exes, await engine('capture_foreground_exe').catch((e) => String(e))]));
    check('profiles: no page errors', errors.length === 0, errors.join('; '));
  } finally {
    await page.close();
  }
}

async function main() {
  await set('language', 'en');
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
  try {
    await vocabulary(context);
    await profiles(context);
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
console.log(`text-tabs-bridge: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
