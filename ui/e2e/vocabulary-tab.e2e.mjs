#!/usr/bin/env node
// The "Vocabulary & replacements" tab of the Text enhancement page in
// headless Chromium against the fake bridge: the stored rules read as rows,
// the separator taken out of a typed phrase, the filter from six rows, the
// duplicate and half-filled marks, the debounced write of complete rows, the
// vocabulary and rules imports through the open dialog, and the toast of a
// failed rules write. Writes the tab per theme to BRIMVALE_UI_SHOTS_DIR
// (default <repository>/build/ui-shots). Needs a built interface in
// BRIMVALE_UI_OUT_DIR or dist/. The last line is "vocabulary-tab: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { backEnd, createChecks, runBrowserSuite, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const WAIT_MS = 30_000;
const THEMES = ['dark', 'light', 'cream'];
const BASE = { theme: 'dark', language: 'en', updater_auto_check_enabled: false, onboarding_completed: true };

const checks = createChecks();
const { check } = checks;
const ok = (value) => ({ ok: true, value });

async function waitFor(predicate, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  return false;
}

/** The page on its first tab; `files` answers the open dialog in turn, `engine` engine commands. */
async function openTab(browser, dist, { settings = {}, engine = {}, files = [] } = {}) {
  const dialog = [...files];
  const { calls, commands } = backEnd(
    { ...BASE, ...settings },
    { 'plugin:app|version': () => ok('0.1.0'), 'plugin:dialog|open': () => ok(dialog.shift() ?? null) },
    engine,
  );
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const context = await (await browser).newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings&section=llm#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-tour="text-replace"]', { timeout: WAIT_MS });
  await page.waitForTimeout(300);
  const writes = (key) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === 'set_setting' && c.args.params.key === key).map((c) => c.args.params.value);
  return {
    page,
    errors,
    calls,
    writes,
    toasts: () => page.evaluate(() => [...document.querySelectorAll('.toast .message')].map((m) => m.textContent)),
    rows: () =>
      page.evaluate(() =>
        [...document.querySelectorAll('[data-rule-row]')].map((row) => ({
          phrase: row.querySelector('[data-rule-phrase]').value,
          replacement: row.querySelector('[data-rule-replacement]').value,
          marked: [row.querySelector('[data-rule-phrase]').dataset.marked === 'true', row.querySelector('[data-rule-replacement]').dataset.marked === 'true'],
          title: row.querySelector('[data-rule-phrase]').getAttribute('title'),
        })),
      ),
    async close() {
      await context.close();
      await bridge.close();
    },
  };
}

async function rules(browser, dist) {
  const s = await openTab(browser, dist, { settings: { text_replacements: 'a => b\njunk\nc=>d=>e', custom_words: 'Alpha' } });
  try {
    const loaded = await s.rows();
    check('stored rules load as two rows', JSON.stringify(loaded.map((r) => [r.phrase, r.replacement])) === JSON.stringify([['a', 'b'], ['c', 'd=>e']]), JSON.stringify(loaded));
    check('five rows or fewer: no filter', !(await s.page.$('[data-rules-filter]')), '');

    await s.page.click('[data-rule-add]');
    check('"Add replacement" focuses the new phrase field', await s.page.evaluate(() => document.activeElement?.matches('[data-rule-row]:last-child [data-rule-phrase]')), '');
    await s.page.keyboard.type('x => y');
    check('typing "x => y" leaves "x  y"', (await s.rows())[2].phrase === 'x  y', JSON.stringify((await s.rows())[2]));
    check('a phrase without a replacement is marked', JSON.stringify((await s.rows())[2].marked) === '[false,true]', JSON.stringify((await s.rows())[2].marked));
    check('... and not written', await waitFor(() => s.writes('text_replacements').length > 0) && s.writes('text_replacements').at(-1) === 'a => b\nc => d=>e', JSON.stringify(s.writes('text_replacements')));
    check('"Saved" flashes after the write', await waitFor(async () => (await s.page.$('[data-rules-saved]')) !== null), '');

    await s.page.fill('[data-rule-row]:last-child [data-rule-phrase]', 'Hello');
    await s.page.fill('[data-rule-row]:last-child [data-rule-replacement]', 'Hi');
    for (const [phrase, replacement] of [['hello', 'hey'], ['d', 'e'], ['f', 'g']]) {
      await s.page.click('[data-rule-add]');
      await s.page.keyboard.type(phrase);
      await s.page.fill('[data-rule-row]:last-child [data-rule-replacement]', replacement);
    }
    const marked = await s.rows();
    check('"Hello" and "hello" are both marked with the title', marked[2].marked[0] && marked[3].marked[0] && marked[3].title === 'This phrase already appears above — only the first rule runs.' && !marked[0].marked[0], JSON.stringify(marked));
    check('six rows show the filter', (await s.page.$('[data-rules-filter]')) !== null, '');
    await waitFor(() => s.writes('text_replacements').at(-1)?.split('\n').length === 6);
    check('one debounced write of the complete rows', s.writes('text_replacements').at(-1) === 'a => b\nc => d=>e\nHello => Hi\nhello => hey\nd => e\nf => g', JSON.stringify(s.writes('text_replacements').at(-1)));
    await s.page.fill('[data-rules-filter]', ' HEL ');
    check('the filter shows matching rows', (await s.rows()).length === 2, JSON.stringify(await s.rows()));
    await s.page.fill('[data-rules-filter]', 'zzz');
    check('"No matches."', (await s.page.textContent('[data-rules-no-match]')) === 'No matches.', '');
    await s.page.fill('[data-rules-filter]', '');
    await s.page.locator('[data-rule-remove]').first().click();
    check('a removal writes the rest', await waitFor(() => s.writes('text_replacements').at(-1)?.startsWith('c => d=>e')), JSON.stringify(s.writes('text_replacements').at(-1)));
    for (const theme of THEMES) {
      await s.page.evaluate((th) => {
        document.documentElement.classList.remove('dark', 'light', 'cream');
        document.documentElement.classList.add(th);
        document.documentElement.setAttribute('data-theme', th);
      }, theme);
      await s.page.waitForTimeout(150);
      await settledShot(s.page, { path: join(shotsDir, `vocabulary-tab-${theme}.png`) });
    }
    check('rules: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function imports(browser, dist) {
  const files = { '/home/u/words.txt': 'alpha\nBeta\nbeta', '/home/u/rules.txt': 'a => b\nA => B\n' };
  const s = await openTab(browser, dist, {
    settings: { custom_words: 'Alpha', text_replacements: 'a => b' },
    files: ['/home/u/words.txt', '/home/u/rules.txt', null],
    engine: { read_text_file: (p) => ok({ content: files[p.path] ?? '' }) },
  });
  try {
    await s.page.click('[data-import-words]');
    check('a words file writes "Alpha, Beta" at once', await waitFor(() => s.writes('custom_words').includes('Alpha, Beta')), JSON.stringify(s.writes('custom_words')));
    check('... toasts "Imported 1 new entries"', await waitFor(async () => (await s.toasts()).includes('Imported 1 new entries')), JSON.stringify(await s.toasts()));
    check('... and shows it', (await s.page.inputValue('#customWords')) === 'Alpha, Beta', await s.page.inputValue('#customWords'));
    const reads = s.calls.filter((c) => c.args?.command === 'read_text_file').map((c) => c.args.params);
    const dialog = s.calls.find((c) => c.cmd === 'plugin:dialog|open')?.args;
    check('one file of the Text/CSV filter, read by path', JSON.stringify(dialog?.options.filters) === '[{"name":"Text/CSV","extensions":["txt","csv"]}]' && dialog.options.multiple === false && reads[0]?.path === '/home/u/words.txt', JSON.stringify([dialog, reads]));
    await s.page.click('[data-import-rules]');
    check('rules that all exist: "Nothing new to import"', await waitFor(async () => (await s.toasts()).includes('Nothing new to import')), JSON.stringify(await s.toasts()));
    check('... and no write', s.writes('text_replacements').length === 0, JSON.stringify(s.writes('text_replacements')));
    await s.page.click('[data-import-words]');
    await s.page.waitForTimeout(300);
    check('a cancelled dialog reads nothing', s.calls.filter((c) => c.args?.command === 'read_text_file').length === 2, '');
  } finally {
    await s.close();
  }
  const f = await openTab(browser, dist, {
    settings: { text_replacements: 'a => b' },
    engine: { set_setting: (p) => (p.key === 'text_replacements' ? { ok: false, error: 'Settings error: disk full' } : ok(null)) },
  });
  try {
    await f.page.fill('[data-rule-phrase]', 'aa');
    check('a failed rules write toasts its own text', await waitFor(async () => (await f.toasts()).includes('Failed to save replacement rules')), JSON.stringify(await f.toasts()));
    check('... not the import text', !(await f.toasts()).includes('Failed to import file'), JSON.stringify(await f.toasts()));
    check('... and the rows stay as typed', (await f.rows())[0].phrase === 'aa', JSON.stringify(await f.rows()));
  } finally {
    await f.close();
  }
}

mkdirSync(shotsDir, { recursive: true });
await runBrowserSuite('vocabulary-tab', checks, async (browser, dist) => {
  await rules(browser, dist);
  await imports(browser, dist);
});
