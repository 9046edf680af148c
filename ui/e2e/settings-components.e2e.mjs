#!/usr/bin/env node
// The settings window's shared components on the test-only harness page
// (the style gallery's ?page=settings) in headless Chromium against the fake
// bridge:
//   - the auto-growing text area (240 px cap, scroll bar, shrinking, width);
//   - the search highlight (scroll, pulse for 2.5 s, target consumed);
//   - the feedback dialog (blank message, every answer, a failing call, the
//     exact params, the form kept across closing);
//   - the combobox (keys, Escape inside a dialog, outside press, panel id
//     and placement) and the chip input (commit, Backspace, remove, icons).
// Writes the harness page and the open feedback dialog in the dark, light
// and cream themes to BRIMVALE_UI_SHOTS_DIR (default <repository>/build/ui-shots).
// The last line is "settings-components: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { builtGallery } from './built-gallery.mjs';
import { startFakeBridge } from './fake-bridge.mjs';
import { advance, pauseClock, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const THEMES = ['dark', 'light', 'cream'];

const failures = [];
let passed = 0;
function check(name, ok, detail) {
  if (ok) passed++;
  else failures.push(`${name}: ${detail}`);
}

/** The back end: every call recorded; `answers` maps an engine command to its {ok, value} or {ok, error}. */
const calls = [];
const answers = {};
const commands = new Proxy({}, {
  get: (_t, cmd) => (args) => {
    calls.push({ cmd: String(cmd), args });
    if (cmd === 'engine_command') {
      const answer = answers[args.command];
      if (answer) return typeof answer === 'function' ? answer(args.params) : answer;
      if (args.command === 'get_e2e_mode') return { ok: true, value: { active: false } };
      return { ok: true, value: null };
    }
    return { ok: true, value: null };
  },
});
const engineCalls = (command) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === command);
const logLines = () => calls.filter((c) => c.cmd === 'plugin:log|log').map((c) => c.args.message);

async function openHarness(browser, bridge, { theme = 'dark', viewport = { width: 900, height: 700 }, query = '&lines=20' } = {}) {
  const context = await browser.newContext({ viewport, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${bridge.port}/?page=settings&theme=${theme}${query}#token=${bridge.token}`, { waitUntil: 'load' });
  await page.waitForSelector('[data-autogrow]');
  await page.waitForTimeout(150);
  return { context, page, errors };
}

const waitFor = (page, fn, arg, timeout = 30_000) => page.waitForFunction(fn, arg, { timeout, polling: 50 }).then(() => true, () => false);
const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.innerText ?? null, selector);
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((e) => e.innerText.trim()));

async function autoGrowArea(page) {
  const area = () => page.evaluate(() => {
    const a = document.querySelector('[data-autogrow]');
    const box = a.getBoundingClientRect();
    return { height: box.height, left: box.left, top: box.top, overflow: getComputedStyle(a).overflowY, scrolls: a.scrollHeight > a.clientHeight };
  });
  // The area sizes itself in its first animation frame, which a loaded machine may paint late.
  await waitFor(page, () => document.querySelector('[data-autogrow]').getBoundingClientRect().height === 240);
  const full = await area();
  check('20 lines: 240 px high at 20, 20 with a vertical scroll bar', full.height === 240 && full.left === 20 && full.top === 20 && full.overflow === 'auto' && full.scrolls, JSON.stringify(full));
  await page.click('[data-autogrow]');
  await page.keyboard.press('Control+End');
  // Back to three lines.
  for (let i = 0; i < 127; i++) await page.keyboard.press('Backspace');
  const shorter = await area();
  check('deleting lines shrinks the area and hides the scroll bar', shorter.height < 240 && shorter.overflow === 'hidden', JSON.stringify(shorter));
  // Narrower: the same text wraps onto more lines, which only a width check notices.
  await page.evaluate(() => {
    const a = document.querySelector('[data-autogrow]');
    a.value = 'word '.repeat(40);
    a.dispatchEvent(new Event('input'));
  });
  const wide = await area();
  await page.evaluate(() => (document.querySelector('[data-autogrow]').style.width = '160px'));
  const narrow = await waitFor(page, (h) => document.querySelector('[data-autogrow]').getBoundingClientRect().height > h, wide.height);
  check('a width change sizes the area again', narrow, JSON.stringify([wide, await area()]));
}

async function searchHighlight(page) {
  const row = '.settings-row[data-setting-label="Far setting"]';
  const before = await page.evaluate(() => window.scrollY);
  // The pulse's 2.5 s are counted on a held page clock from the highlight on,
  // not on a loaded machine's real seconds between the steps.
  await page.clock.install();
  await pauseClock(page);
  await page.evaluate(() => window.settingsHarness.setHighlight('Far setting'));
  const inView = () => page.evaluate((s) => {
    const box = document.querySelector(s).getBoundingClientRect();
    return box.top >= 0 && box.bottom <= window.innerHeight;
  }, row);
  let spent = 0;
  for (; spent < 1000 && !(await inView()); spent += 16) await advance(page, 16, 16);
  const scrolled = await inView();
  const state = await page.evaluate((s) => ({ classes: [...document.querySelector(s).classList], target: window.settingsHarness.highlightTarget(), y: window.scrollY }), row);
  check('the highlight target scrolls its row into view and marks it', scrolled && state.y > before && state.classes.includes('search-highlight'), JSON.stringify(state));
  check('the target is consumed', state.target === null, JSON.stringify(state.target));
  await advance(page, 2200 - spent, 100);
  const still = await page.evaluate((s) => document.querySelector(s).classList.contains('search-highlight'), row);
  await advance(page, 500, 100);
  const gone = await page.evaluate((s) => !document.querySelector(s).classList.contains('search-highlight'), row);
  check('the pulse lasts 2.5 s', still && gone, JSON.stringify({ still, gone }));
  await page.clock.resume();
  // The highlight's smooth scroll may still be running on the compositor; an
  // instant scroll to the top lands only once it has ended, and a last step
  // of it can still move the page a frame later, so the page must stay at the
  // top for ten frames running before the row is mounted again.
  const atTop = await waitFor(page, async () => {
    window.scrollTo({ top: 0, behavior: 'instant' });
    for (let frame = 0; frame < 10; frame++) {
      await new Promise((r) => requestAnimationFrame(r));
      if (window.scrollY !== 0) return false;
    }
    return true;
  });
  check('the page scrolls back to the top', atTop, String(await page.evaluate(() => window.scrollY)));
  await page.evaluate(() => window.settingsHarness.showFarRow(false));
  await waitFor(page, (s) => document.querySelector(s) === null, row);
  await page.evaluate(() => window.settingsHarness.showFarRow(true));
  // The row is back; a scroll it started would have moved the page within
  // the next frames, so those are let run before the position is read.
  await waitFor(page, (s) => document.querySelector(s) !== null, row);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.waitForTimeout(300);
  // What a remount must not do is scroll its row into view (hundreds of
  // pixels down) or mark it; the page's offset is read with the row's box, so
  // a pixel of a last compositor step is not taken for that.
  const again = await page.evaluate((s) => {
    const el = document.querySelector(s);
    const box = el.getBoundingClientRect();
    return { y: window.scrollY, inView: box.top >= 0 && box.bottom <= window.innerHeight, marked: el.classList.contains('search-highlight') };
  }, row);
  check('mounting the row again does not scroll', !again.inView && again.y < 8 && !again.marked, JSON.stringify(again));
  // A field consumes its label the same way.
  await page.evaluate(() => window.settingsHarness.setHighlight('Far field'));
  const field = await waitFor(page, () => document.querySelector('.setting-field[data-setting-label="Far field"]').classList.contains('search-highlight'));
  check('a field highlights on its label', field, '');
  await page.evaluate(() => window.scrollTo(0, 0));
}

async function openFeedback(page) {
  await page.evaluate(() => window.settingsHarness.openFeedback());
  await page.waitForSelector('[data-component="feedback-modal"]');
  await page.waitForTimeout(200);
}

const feedbackShown = (page) => page.evaluate(() => document.querySelector('[data-component="feedback-modal"]') !== null);
const errorLine = (page) => text(page, '[data-component="feedback-modal"] .error');

async function feedback(page) {
  await openFeedback(page);
  const initial = await page.evaluate(() => {
    const modal = document.querySelector('[data-component="feedback-modal"]');
    return {
      title: modal.querySelector('h2').innerText,
      radios: [...modal.querySelectorAll('[role="radiogroup"] [role="radio"]')].map((r) => `${r.innerText}:${r.getAttribute('aria-checked')}`),
      attach: modal.querySelector('[data-field="attach"]').checked,
      placeholders: [...modal.querySelectorAll('textarea, input[type="text"]')].map((e) => e.placeholder),
      sendDisabled: modal.querySelector('[data-action="send"]').disabled,
    };
  });
  check('feedback opens as the Part shows it', initial.title === 'Help & Feedback'
    && JSON.stringify(initial.radios) === JSON.stringify(['🪲 Bug:true', '💡 Suggestion:false', '❓ Question:false'])
    && initial.attach && initial.sendDisabled
    && initial.placeholders[0] === 'Describe the problem or your idea…' && initial.placeholders[1] === 'Email or messenger, if you want a reply', JSON.stringify(initial));

  // Spaces only: Enter in the contact field runs the send, which refuses.
  await page.fill('[data-component="feedback-modal"] textarea', '    ');
  await page.focus('[data-component="feedback-modal"] input[type="text"]');
  await page.keyboard.press('Enter');
  // The refusal shows its line; once it is there the send has run and a call would have gone out.
  await waitFor(page, () => document.querySelector('[data-component="feedback-modal"] .error')?.innerText === 'Please enter a message.');
  check('spaces only: "Please enter a message." and nothing sent', (await errorLine(page)) === 'Please enter a message.' && engineCalls('send_feedback').length === 0,
    JSON.stringify([await errorLine(page), engineCalls('send_feedback').length]));
  check('spaces only: Send stays disabled', await page.evaluate(() => document.querySelector('[data-action="send"]').disabled), '');

  // The exact params: Suggestion (by arrow key), "  Hello  ", a blank contact, no diagnostics.
  answers.send_feedback = { ok: true, value: { sent: false, reason: 'suppressed_debug_or_automated_run' } };
  await page.focus('[data-category="bug"]');
  await page.keyboard.press('ArrowRight');
  await page.fill('[data-component="feedback-modal"] textarea', '  Hello  ');
  await page.fill('[data-component="feedback-modal"] input[type="text"]', '   ');
  await page.uncheck('[data-field="attach"]');
  await page.click('[data-action="send"]');
  await waitFor(page, () => document.querySelector('[data-component="feedback-modal"] .error') !== null);
  const sent = engineCalls('send_feedback').at(-1)?.args.params;
  check('send_feedback params', JSON.stringify(sent) === JSON.stringify({ category: 'suggestion', message: 'Hello', contact: null, attach_diagnostics: false }), JSON.stringify(sent));
  check('suppressed answer: its error line', (await errorLine(page)) === 'Sending is disabled in a debug build and during automated tests — this message went nowhere.', await errorLine(page));

  answers.send_feedback = { ok: true, value: { sent: false, reason: 'relay_not_configured' } };
  await page.click('[data-action="send"]');
  await waitFor(page, () => document.querySelector('[data-component="feedback-modal"] .error')?.innerText.includes('relay'));
  check('relay not configured: its error line', (await errorLine(page)) === 'The feedback relay is not configured yet.', await errorLine(page));

  for (const [name, answer] of [['reason "empty"', { ok: true, value: { sent: false, reason: 'empty' } }], ['a failing command', { ok: false, error: 'relay exploded' }]]) {
    answers.send_feedback = answer;
    await page.fill('[data-component="feedback-modal"] input[type="text"]', 'me@example.org');
    const before = (await toasts(page)).length;
    await page.click('[data-action="send"]');
    const toasted = await waitFor(page, (n) => document.querySelectorAll('.toast').length > n, before);
    const shown = await toasts(page);
    check(`${name}: the error toast`, toasted && shown[0]?.includes('Could not send. Please try again later.') && (await feedbackShown(page)), JSON.stringify(shown));
  }
  const failed = logLines().filter((l) => l.includes('send_feedback failed'));
  const leaked = logLines().filter((l) => l.includes('Hello') || l.includes('me@example.org'));
  check('the failure is logged with the error text only', failed.length === 1 && failed[0].includes('relay exploded') && failed[0].includes('FeedbackModal') && leaked.length === 0,
    JSON.stringify({ failed, leaked }));

  // Closing keeps the form; a successful send clears it and closes the dialog.
  await page.click('[data-component="feedback-modal"] [data-action="cancel"]');
  await waitFor(page, () => document.querySelector('[data-component="feedback-modal"]') === null);
  await openFeedback(page);
  const kept = await page.evaluate(() => [document.querySelector('[data-component="feedback-modal"] textarea').value, document.querySelector('[aria-checked="true"]').dataset.category]);
  check('closing and reopening keeps the form', JSON.stringify(kept) === JSON.stringify(['  Hello  ', 'suggestion']), JSON.stringify(kept));
  answers.send_feedback = { ok: true, value: { sent: true } };
  await page.click('[data-action="send"]');
  const closed = await waitFor(page, () => document.querySelector('[data-component="feedback-modal"]') === null);
  const thanks = await toasts(page);
  check('sent: the thanks toast and the dialog closes', closed && thanks.some((t) => t.includes('Thanks! Your message was sent.')), JSON.stringify(thanks));
  await openFeedback(page);
  const emptied = await page.evaluate(() => [...document.querySelectorAll('[data-component="feedback-modal"] textarea, [data-component="feedback-modal"] input[type="text"]')].map((e) => e.value));
  check('after a send the fields are empty', JSON.stringify(emptied) === '["",""]', JSON.stringify(emptied));
  await page.keyboard.press('Escape');
  await waitFor(page, () => document.querySelector('[data-component="feedback-modal"]') === null);
}

const panel = (page) => page.evaluate(() => {
  const p = document.querySelector('.combobox-panel');
  if (!p) return null;
  const input = document.activeElement;
  const box = p.getBoundingClientRect();
  const field = input.getBoundingClientRect();
  return {
    id: p.id, parent: p.parentElement === document.body, position: getComputedStyle(p).position, z: getComputedStyle(p).zIndex,
    height: box.height, width: box.width, fieldWidth: field.width, gapAbove: field.top - box.bottom, upward: p.dataset.upward,
    rows: [...p.querySelectorAll('[role="option"]')].map((r) => r.innerText.trim().replace(/\s+/g, ' ')),
    controls: input.getAttribute('aria-controls'), expanded: input.getAttribute('aria-expanded'),
  };
});
const combo = (page) => page.evaluate(() => window.harness.combo);

async function combobox(page) {
  await page.click('[data-combo="bottom"] input');
  await page.waitForTimeout(100);
  const opened = await panel(page);
  check('focus opens the panel on the body, fixed, above everything', opened?.parent && opened.position === 'fixed' && opened.z === '99999' && opened.width === opened.fieldWidth, JSON.stringify(opened));
  check('the panel id and aria-controls', /^bv-combobox-[0-9a-z]{8}$/.test(opened?.id ?? '') && opened.controls === opened.id && opened.expanded === 'true', JSON.stringify(opened));
  check('8 rows near the bottom edge: 226 px, 4 px above the field', opened?.rows.length === 8 && opened.height === 226 && opened.gapAbove === 4 && opened.upward === 'true', JSON.stringify(opened));
  check('labels are text', opened?.rows.includes('<b>bold</b> provider') && (await page.evaluate(() => document.querySelector('.combobox-panel b'))) === null, JSON.stringify(opened?.rows));
  const badges = await page.evaluate(() => [...document.querySelectorAll('.combobox-badge')].map((b) => `${b.innerText}:${b.classList.contains('good') ? 'good' : b.classList.contains('warn') ? 'warn' : 'plain'}`));
  check('badges by good and warn', JSON.stringify(badges) === '["local:good","slow:warn","new:plain"]', JSON.stringify(badges));

  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  const selected = await page.evaluate(() => [...document.querySelectorAll('.combobox-panel [aria-selected="true"]')].map((r) => r.innerText.trim()));
  await page.keyboard.press('Enter');
  await page.waitForTimeout(50);
  const picked = await page.evaluate(() => ({ value: document.querySelector('[data-combo="bottom"] input').value, focused: document.activeElement === document.querySelector('[data-combo="bottom"] input') }));
  check('Arrow Down twice and Enter pick the second option', selected.length === 1 && selected[0].startsWith('Llama 3.1 8B') && picked.value === 'llama3.1:8b' && picked.focused
    && JSON.stringify(await combo(page)) === '["llama3.1:8b"]' && (await panel(page)) === null, JSON.stringify({ selected, picked, combo: await combo(page) }));

  await page.keyboard.press('ArrowDown');
  await page.waitForTimeout(50);
  check('a text equal to an option still lists every option', (await panel(page))?.rows.length === 8, JSON.stringify(await panel(page)));
  await page.mouse.click(860, 200);
  await page.waitForTimeout(50);
  check('a press outside closes the panel', (await panel(page)) === null, '');

  await page.click('[data-combo="bottom"] input', { clickCount: 3 });
  await page.keyboard.type('qw');
  await page.waitForTimeout(50);
  const typed = await panel(page);
  check('typing filters the rows and calls onchange per key', JSON.stringify(typed?.rows) === '["Qwen 2.5 14B slow"]' && typed.height === 46
    && JSON.stringify((await combo(page)).slice(-2)) === '["q","qw"]', JSON.stringify({ typed, combo: await combo(page) }));
  await page.hover('.combobox-panel [role="option"]');
  await page.mouse.down();
  await page.mouse.up();
  await page.waitForTimeout(50);
  const clicked = await page.evaluate(() => ({ value: document.querySelector('[data-combo="bottom"] input').value, focused: document.activeElement === document.querySelector('[data-combo="bottom"] input') }));
  check('a press on a row picks it and keeps the focus', clicked.value === 'qwen2.5:14b' && clicked.focused && (await panel(page)) === null, JSON.stringify(clicked));
  await page.keyboard.type('zzz');
  await page.waitForTimeout(50);
  check('a text matching nothing keeps the panel closed', (await panel(page)) === null, JSON.stringify(await panel(page)));
  await page.click('[data-combo="bottom"] .chevron');
  await page.waitForTimeout(50);
  check('the chevron does not open an empty panel', (await panel(page)) === null, '');
  await page.fill('[data-combo="bottom"] input', '');
  await page.click('body', { position: { x: 860, y: 200 } });
  await page.click('[data-combo="bottom"] .chevron');
  await page.waitForTimeout(50);
  const toggled = await panel(page);
  await page.click('[data-combo="bottom"] .chevron');
  await page.waitForTimeout(50);
  check('the chevron toggles the panel', toggled?.rows.length === 8 && (await panel(page)) === null, JSON.stringify(toggled));

  // Escape inside a dialog closes the suggestions only.
  await page.evaluate(() => window.settingsHarness.openComboModal());
  await page.waitForSelector('[data-combo="modal"] input');
  await page.waitForTimeout(200);
  await page.click('[data-combo="modal"] input');
  await page.waitForTimeout(50);
  const inModal = await panel(page);
  await page.keyboard.press('Escape');
  await page.waitForTimeout(100);
  check('Escape in a dialog closes only the suggestions', inModal !== null && (await panel(page)) === null && (await page.evaluate(() => window.settingsHarness.comboModalOpen())),
    JSON.stringify({ inModal: inModal?.rows.length, open: await page.evaluate(() => window.settingsHarness.comboModalOpen()) }));
  await page.keyboard.press('Escape');
  await waitFor(page, () => document.querySelector('[data-combo="modal"]') === null);
  check('a second Escape closes the dialog', !(await page.evaluate(() => window.settingsHarness.comboModalOpen())), '');
}

/** The chips of the chip input labelled `label`. */
const chipsOf = (label) => [...(document.querySelector(`input[aria-label="${label}"]`)?.closest('.bv-chip-input')?.querySelectorAll('[data-chip]') ?? [])];
const chipTexts = (page) => page.evaluate(`(${chipsOf})('Programs').map((c) => c.dataset.chip)`);

async function chips(page) {
  const bare = await page.evaluate(`(${chipsOf})('Phrases').map((c) => c.querySelector('.chip-letter, img') === null)`);
  check('a chip input with no icon source shows no letter badge', JSON.stringify(bare) === '[true]', JSON.stringify(bare));
  const entry = 'input[aria-label="Programs"]';
  await page.click(entry);
  await page.keyboard.press('Backspace');
  check('Backspace with no chips does nothing', JSON.stringify(await page.evaluate(() => window.harness.chips)) === '[]', '');
  await page.keyboard.insertText('a, b ,A');
  await page.keyboard.press('Enter');
  await page.waitForTimeout(50);
  const changes = await page.evaluate(() => window.harness.chips);
  check('"a, b ,A" and Enter: chips a and b, one onchange', JSON.stringify(await chipTexts(page)) === '["a","b"]' && JSON.stringify(changes) === '[["a","b"]]' && (await page.inputValue(entry)) === '',
    JSON.stringify({ chips: await chipTexts(page), changes }));
  await page.keyboard.type('c,');
  check('a comma commits and is not typed', JSON.stringify(await chipTexts(page)) === '["a","b","c"]' && (await page.inputValue(entry)) === '', JSON.stringify(await chipTexts(page)));
  await page.keyboard.press('Backspace');
  check('Backspace in the empty field removes the last chip', JSON.stringify(await chipTexts(page)) === '["a","b"]', JSON.stringify(await chipTexts(page)));
  await page.click('button[aria-label="Remove a"]');
  await page.waitForTimeout(50);
  const focused = await page.evaluate((s) => document.activeElement === document.querySelector(s), entry);
  check('"Remove a" leaves [b] and focuses the field', JSON.stringify(await chipTexts(page)) === '["b"]' && focused, JSON.stringify({ chips: await chipTexts(page), focused }));
  await page.keyboard.type('d');
  await page.mouse.click(860, 200);
  await page.waitForTimeout(50);
  check('leaving the field commits the entry', JSON.stringify(await chipTexts(page)) === '["b","d"]', JSON.stringify(await chipTexts(page)));
}

async function chipIcons(browser, bridge) {
  const requested = [];
  const { context, page, errors } = await openHarness(browser, bridge, { query: '&chips=icons' });
  page.on('request', (r) => requested.push(r.url()));
  try {
    await page.waitForTimeout(200);
    const shown = await page.evaluate(() => [...document.querySelector('input[aria-label="Programs"]').closest('.bv-chip-input').querySelectorAll('[data-chip]')].map((c) => ({
      chip: c.dataset.chip, img: c.querySelector('img')?.getAttribute('src')?.slice(0, 22) ?? null, letter: c.querySelector('.chip-letter')?.innerText ?? null,
    })));
    check('the data-URL chip shows its picture, the http one its letter', JSON.stringify(shown) === JSON.stringify([
      { chip: 'Paint', img: 'data:image/png;base64,', letter: null }, { chip: 'Browser', img: null, letter: 'B' }]), JSON.stringify(shown));
    check('no remote icon is requested', !requested.some((u) => u.includes(':9/')), JSON.stringify(requested));
    check('icons page: no page errors', errors.length === 0, errors.join('; '));
  } finally {
    await context.close();
  }
}

async function screenshots(browser, bridge) {
  for (const theme of THEMES) {
    const { context, page, errors } = await openHarness(browser, bridge, { theme });
    try {
      await settledShot(page, { path: join(shotsDir, `settings-components-${theme}.png`) });
      await page.evaluate(() => window.settingsHarness.openFeedback());
      await page.waitForSelector('[data-component="feedback-modal"]');
      await page.waitForTimeout(300);
      await settledShot(page, { path: join(shotsDir, `feedback-${theme}.png`) });
      check(`${theme}: no page errors`, errors.length === 0, errors.join('; '));
    } finally {
      await context.close();
    }
  }
}

async function main() {
  mkdirSync(shotsDir, { recursive: true });
  const gallery = await builtGallery('brimvale-settings-components-');
  let bridge = null;
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  try {
    bridge = await startFakeBridge({ distDir: gallery.dir, commands });
    await screenshots(browser, bridge);
    await chipIcons(browser, bridge);
    const { context, page, errors } = await openHarness(browser, bridge);
    try {
      for (const [name, run] of [['auto-grow', autoGrowArea], ['search highlight', searchHighlight], ['feedback', feedback], ['combobox', combobox], ['chip input', chips]]) {
        try {
          await run(page);
        } catch (e) {
          failures.push(`${name}: ${e.stack ?? e}`);
        }
      }
      check('no page errors', errors.length === 0, errors.join('; '));
    } finally {
      await context.close();
    }
  } finally {
    await browser.close();
    await bridge?.close();
    gallery.done();
  }
}

try {
  await main();
} catch (e) {
  failures.push(`unexpected error: ${e.stack ?? e}`);
}
for (const f of failures) console.error(`FAIL: ${f}`);
console.log(`settings-components: ${passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
