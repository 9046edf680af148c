#!/usr/bin/env node
// The per-application profiles ("Per-app" tab of the Text enhancement page)
// in headless Chromium against the fake bridge: ids of new profiles, the
// unsaved-changes question, the service and model rule, the summary line,
// the picker's search and toggle, the capture countdown, and text-only
// window titles. Writes the list with the editor and the picker per theme
// to BRIMVALE_UI_SHOTS_DIR (default <repository>/build/ui-shots). Needs a
// built interface in BRIMVALE_UI_OUT_DIR or dist/. The last line is
// "profiles-page: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { backEnd, createChecks, runBrowserSuite, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const WAIT_MS = 30_000;
const THEMES = ['dark', 'light', 'cream'];
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const MODES = [
  { id: 'improve', name: 'Improve', prompt: '', builtin: true },
  { id: 'formal', name: 'Formal', prompt: '', builtin: true },
];
const TARGETS = {
  windows: [
    { title: 'main.rs - Code Editor', exe: 'code-editor', icon: PNG },
    { title: '<img src=x onerror=window.__hit=1>', exe: 'mail', icon: 'https://evil.example/x.png' },
  ],
  processes: [
    { exe: 'code-editor', icon: PNG },
    { exe: 'term', icon: null },
  ],
};
const MODELS = [
  { id: 'parakeet-small', name: 'Parakeet small', service: 'parakeet', is_installed: true },
  { id: 'parakeet-large', name: 'Parakeet large', service: 'parakeet', is_installed: true },
  { id: 'tiny', name: 'Tiny', service: 'whisper-cpp', is_installed: true },
];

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

/**
 * `waitFor` that also moves the page's clock on by 100 ms after each look, so
 * that the capture's countdown of whole seconds passes in a fraction of them
 * while each of its numbers is still seen.
 */
const waitMovingClock = (page, predicate, ms = WAIT_MS) =>
  waitFor(async () => {
    if (await predicate()) return true;
    await page.clock.runFor(100);
    return false;
  }, ms);

async function openProfiles(browser, dist, { settings = {}, theme = 'dark', engine = {} } = {}) {
  const { calls, commands } = backEnd(
    { theme, language: 'en', updater_auto_check_enabled: false, onboarding_completed: true, llm_modes: MODES, parakeet_model: 'parakeet-large', profiles_list: [], ...settings },
    { 'plugin:app|version': () => ok('0.1.0') },
    {
      get_models: () => ok({ models: MODELS }),
      list_capturable_targets: () => ok(TARGETS),
      capture_foreground_exe: () => ok({ exe: ' Code-Editor ' }),
      ...engine,
    },
  );
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // A clock that runs in real time and that a countdown's wait moves on.
  await page.clock.install();
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings&section=llm#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="llm"]', { timeout: WAIT_MS });
  await page.click('[data-tab="apps"]');
  await page.waitForSelector('#llmAppsTop [data-profiles]', { timeout: WAIT_MS });
  await page.waitForTimeout(300);
  const lists = () => calls.filter((c) => c.args?.command === 'set_setting' && c.args.params.key === 'profiles_list').map((c) => c.args.params.value);
  return {
    page,
    errors,
    calls,
    lists,
    async close() {
      await context.close();
      await bridge.close();
    },
  };
}

async function pick(page, id, label) {
  await page.click(`#${id}`);
  await page.locator('.dropdown-layer .dropdown-option', { hasText: label }).first().click();
}

async function create(s, name) {
  await s.page.click('[data-profile-add]');
  await s.page.fill('#profileName', name);
  await s.page.click('[data-profile-save]');
  await waitFor(async () => !(await s.page.$('[data-profile-new]')));
}

async function idsAndEditor(browser, dist) {
  const s = await openProfiles(browser, dist);
  try {
    check('the empty list text', (await s.page.textContent('[data-profiles-empty]')) === 'No profiles yet. Click "Add profile" to create your first one.', '');
    await s.page.click('[data-profile-add]');
    await s.page.click('[data-profile-save]');
    check('"Name cannot be empty."', (await s.page.textContent('[data-profile-error]')) === 'Name cannot be empty.', '');
    await s.page.click('[data-profile-cancel]');
    await create(s, 'Mail');
    await create(s, 'Mail');
    await create(s, '!!!');
    const ids = s.lists().at(-1)?.map((p) => p.id);
    check('Mail, Mail and !!! get mail, mail-2 and profile', JSON.stringify(ids) === '["mail","mail-2","profile"]', JSON.stringify(ids));
    check('the card counts them', (await s.page.textContent('.settings-section-title >> nth=1'))?.includes('Profiles (3)'), await s.page.textContent('.settings-section-title >> nth=1'));

    // A new profile with only a name counts as unsaved.
    await s.page.click('[data-profile-add]');
    await s.page.fill('#profileName', 'Draft');
    await s.page.click('[data-profile-row="mail"] [data-profile-open]');
    const question = await waitFor(() => s.page.$('[data-component="confirm-dialog"]'));
    check('switching rows asks first', question && (await s.page.textContent('[data-component="confirm-dialog"]')).includes('Unsaved changes will be discarded. Continue?'), '');
    await s.page.click('[data-component="confirm-dialog"] [data-action="confirm"]');
    check('... and switches on confirmation', await waitFor(async () => (await s.page.$('[data-profile-row="mail"] [data-profile-editor]')) !== null), '');

    // The service rule in the editor of "mail".
    await s.page.click('label[for="profileAsr"]');
    await pick(s.page, 'profileService', 'Parakeet (Local)');
    check('parakeet picks the installed parakeet_model', (await s.page.textContent('#profileModel')).trim() === 'Parakeet large', await s.page.textContent('#profileModel'));
    await pick(s.page, 'profileService', 'OpenAI Whisper API');
    check('openai shows the fixed-model note', (await s.page.textContent('[data-profile-model-note]')) === 'Cloud service — the model is fixed, no selection needed.', '');
    await pick(s.page, 'profileService', 'GigaAM (Russian)');
    check('no installed model: its text', (await s.page.textContent('[data-profile-model-none]')) === 'No installed models for this service', '');
    await pick(s.page, 'profileService', 'OpenAI Whisper API');
    await s.page.click('[data-profile-save]');
    await waitFor(async () => !(await s.page.$('[data-profile-editor]')));
    const mail = s.lists().at(-1)?.find((p) => p.id === 'mail');
    check('an openai profile is saved without a model', mail?.service === 'openai' && mail.model === '' && mail.override_asr === true, JSON.stringify(mail));

    // The picker.
    await s.page.click('[data-profile-row="mail-2"] [data-profile-open]');
    await s.page.click('[data-profile-pick]');
    await s.page.waitForSelector('[data-picker-row]');
    await s.page.fill('[data-picker-search]', 'CODE');
    const windows = await s.page.evaluate(() => [...document.querySelectorAll('[data-picker-row]')].map((r) => r.innerText.replace(/\s+/g, ' ').trim()));
    check('"CODE" finds the window with its program under it', JSON.stringify(windows) === '["main.rs - Code Editor code-editor"]', JSON.stringify(windows));
    check('the tab counts what the search leaves', (await s.page.textContent('[data-picker-tab="windows"]')).trim() === 'Windows (1)', await s.page.textContent('[data-picker-tab="windows"]'));
    await s.page.fill('[data-picker-search]', 'img');
    check('a title with markup shows as text', (await s.page.evaluate(() => window.__hit)) === undefined && (await s.page.textContent('[data-picker-row="mail"] .title')) === '<img src=x onerror=window.__hit=1>', '');
    check('an outside icon address is not drawn', (await s.page.$('[data-picker-row="mail"] img')) === null, '');
    await s.page.click('[data-picker-tab="processes"]');
    await s.page.fill('[data-picker-search]', 'main.rs');
    check('processes are not found by a window title', (await s.page.$('[data-picker-empty]')) !== null, '');
    await s.page.fill('[data-picker-search]', 'code');
    await s.page.click('[data-picker-row="code-editor"]');
    check('a click adds the program and marks it "Added"', await waitFor(async () => (await s.page.$('[data-picker-row="code-editor"] [data-picker-added]')) !== null), '');
    for (const theme of THEMES) {
      await s.page.evaluate((th) => {
        document.documentElement.classList.remove('dark', 'light', 'cream');
        document.documentElement.classList.add(th);
      }, theme);
      await s.page.waitForTimeout(150);
      await settledShot(s.page, { path: join(shotsDir, `profiles-picker-${theme}.png`) });
    }
    await s.page.click('[data-picker-row="code-editor"]');
    check('a second click removes it', await waitFor(async () => (await s.page.$('[data-picker-row="code-editor"] [data-picker-added]')) === null), '');
    await s.page.click('[data-picker-close]');

    // The capture countdown.
    await s.page.click('[data-profile-capture]');
    const seen = new Set();
    await waitMovingClock(s.page, async () => {
      const label = (await s.page.textContent('[data-profile-capture]')).trim();
      seen.add(label);
      return label === 'Capture active window' && seen.size > 1;
    }, 6000);
    check('the capture counts 3, 2, 1', ['3', '2', '1'].every((n) => seen.has(`Switch to the target window… ${n}`)), [...seen].join('|'));
    check('... then adds the program once', await waitFor(async () => (await s.page.textContent('[data-profile-editor]')).includes('code-editor')), '');
    const captures = () => s.calls.filter((c) => c.args?.command === 'capture_foreground_exe').length;
    // Escape during a countdown stops it and nothing else: the editor and the window stay.
    const hides = () => s.calls.filter((c) => c.cmd === 'plugin:window|hide').length;
    const hidesBefore = hides();
    await s.page.click('[data-profile-capture]');
    await waitFor(async () => (await s.page.textContent('[data-profile-capture]')).trim().startsWith('Switch to the target window'));
    await s.page.keyboard.press('Escape');
    const stopped = await waitFor(async () => (await s.page.textContent('[data-profile-capture]')).trim() === 'Capture active window', 900);
    check('Escape stops the countdown, keeps the editor and the window', stopped && (await s.page.$('[data-profile-editor]')) !== null && hides() === hidesBefore,
      JSON.stringify({ stopped, hides: hides() - hidesBefore }));
    // The second countdown ends in the program's query; its answer is back
    // and gets the time to add the program a second time before the save.
    const capturesBefore = captures();
    await s.page.click('[data-profile-capture]');
    await waitMovingClock(s.page, async () => captures() > capturesBefore && (await s.page.textContent('[data-profile-capture]')).trim() === 'Capture active window');
    await s.page.waitForTimeout(300);
    await s.page.click('[data-profile-save]');
    await waitFor(async () => !(await s.page.$('[data-profile-editor]')));
    const exes = s.lists().at(-1)?.find((p) => p.id === 'mail-2')?.match_exes;
    check('a second capture adds nothing', JSON.stringify(exes) === '["code-editor"]', JSON.stringify(exes));
    check('editor: no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function storedProfiles(browser, dist) {
  const stored = [
    { id: 'chat', name: 'Chat', match_exes: ['talk'], override_asr: true, service: 'parakeet', model: 'parakeet-gone', transcribe_language: 'ru', llm: { enabled: true, mode: 'formal' } },
    { id: 'bare', name: 'Bare' },
  ];
  for (const theme of THEMES) {
    const s = await openProfiles(browser, dist, { settings: { profiles_list: stored, profiles_enabled: true }, theme });
    try {
      if (theme === 'dark') {
        const summaries = await s.page.evaluate(() => [...document.querySelectorAll('[data-profile-summary]')].map((e) => e.textContent));
        check('summary lines', JSON.stringify(summaries) === JSON.stringify(['LLM: Formal · Parakeet (Local) · parakeet-gone · ru', 'LLM: off']), JSON.stringify(summaries));
        await s.page.click('[data-profile-row="bare"] [data-profile-open]');
        check('a profile without llm loads with the style off', !(await s.page.isChecked('#profileLlm')), '');
        await s.page.click('[data-profile-row="bare"] [data-profile-open]');
      }
      await s.page.click('[data-profile-row="chat"] [data-profile-open]');
      if (theme === 'dark') {
        await s.page.click('#profileModel');
        const options = await s.page.evaluate(() => [...document.querySelectorAll('.dropdown-layer .dropdown-option')].map((o) => o.textContent.trim()));
        await s.page.keyboard.press('Escape');
        check('a model no longer installed stands first', JSON.stringify(options) === '["parakeet-gone","Parakeet small","Parakeet large"]', JSON.stringify(options));
      }
      await s.page.waitForTimeout(150);
      await settledShot(s.page, { path: join(shotsDir, `profiles-editor-${theme}.png`) });
      check(`${theme}: no page errors`, s.errors.length === 0, s.errors.join('; '));
    } finally {
      await s.close();
    }
  }
}

// Where the desktop does not tell which window has the focus, the page and
// its window picker say so; where it tells (or the answer says nothing of
// it, as on X11 before), neither does.
async function focusUnknown(browser, dist) {
  const NOTE = 'This desktop does not tell which window is focused';
  const session = (known) => ({ type: 'wayland', desktop: 'GNOME', xwayland: true, ...(known === undefined ? {} : { focused_window_known: known }) });
  for (const known of [false, true, undefined]) {
    const s = await openProfiles(browser, dist, { engine: { get_system_info: () => ok({ platform: 'linux', desktop_session: session(known) }) } });
    try {
      const notes = async () => s.page.evaluate(() => [...document.querySelectorAll('[data-focus=unknown]')].map((e) => e.textContent));
      if (known === false) {
        check('the page says the focus is unknown', await waitFor(async () => (await notes()).length === 1), JSON.stringify(await notes()));
        check('its wording', (await notes())[0]?.startsWith(NOTE), JSON.stringify(await notes()));
        await create(s, 'Mail');
        await s.page.click('[data-profile-row="mail"] [data-profile-open]');
        await s.page.click('[data-profile-pick]');
        await s.page.waitForSelector('[data-profile-picker]');
        check('the window picker says it too', await waitFor(async () => (await s.page.$('[data-profile-picker] [data-focus=unknown]')) !== null), '');
      } else {
        await waitFor(async () => s.calls.some((c) => c.args?.command === 'get_system_info'));
        await s.page.waitForTimeout(200);
        check(`no note where the focus is ${known === true ? 'known' : 'not reported'}`, (await notes()).length === 0, JSON.stringify(await notes()));
      }
      check('focus note: no page errors', s.errors.length === 0, s.errors.join('; '));
    } finally {
      await s.close();
    }
  }
}

mkdirSync(shotsDir, { recursive: true });
await runBrowserSuite('profiles-page', checks, async (browser, dist) => {
  await idsAndEditor(browser, dist);
  await storedProfiles(browser, dist);
  await focusUnknown(browser, dist);
});
