#!/usr/bin/env node
// The About and licences windows' pages (opened by URL, ?mode=about and
// ?mode=licenses) in headless Chromium against the fake bridge:
//   - About: the picture, "Brimvale", the version pill, the description,
//     What's New with the running release's card, "Made with love" and the
//     three links; the check at open ending in "You are on the latest
//     version"; an offered update with "Download portable ZIP"; a package
//     refused for its signature showing the signature error toast; a check
//     answered by the tray's event; a failed check showing its error in
//     place of "latest"; Escape closing the window;
//   - licences: headings and lists rendered, a <script>, an onerror image and
//     a javascript: link rendering none of themselves, an https link going
//     through open_url while the page stays put.
// Writes the About page per theme to BRIMVALE_UI_SHOTS_DIR (default
// <repository>/build/ui-shots). Needs a built interface (npm run build) in
// BRIMVALE_UI_OUT_DIR or dist/. The last line is "about-window: N passed, N failed".

import { existsSync, mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { defaultDistDir, startFakeBridge } from './fake-bridge.mjs';
import { settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const THEMES = ['dark', 'light', 'cream'];
const VIEWPORT = { width: 480, height: 760 };
const WAIT_MS = 30_000;
const OFFER = { rid: 3, available: true, version: '0.1.1', currentVersion: '0.1.0', date: '2026-12-20T10:00:00Z', body: 'Fixes' };
const SIGNATURE_ERROR = 'Signature verification failed: the signature was made with another key (key id mismatch)';

const failures = [];
let passed = 0;
function check(name, ok, detail) {
  if (ok) passed++;
  else failures.push(`${name}: ${detail}`);
}

/** Polls `predicate` in real time until it holds, at most `ms`; answers whether it held. */
async function until(predicate, ms = WAIT_MS) {
  for (const deadline = Date.now() + ms; Date.now() < deadline; ) {
    if (await predicate()) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  return predicate();
}

/** A back end answering the About and licences pages; `calls` records every command. */
function backEnd(settings, overrides = {}) {
  const calls = [];
  const answer = (cmd, args) => {
    calls.push({ cmd, args });
    if (overrides[cmd]) return overrides[cmd](args);
    if (cmd === 'engine_command') {
      if (args.command === 'get_settings') return { ok: true, value: settings };
      if (args.command === 'get_setting') return { ok: true, value: settings[args.params?.key] ?? null };
      if (args.command === 'get_e2e_mode') return { ok: true, value: { active: false } };
      return { ok: true, value: null };
    }
    if (cmd === 'plugin:app|version') return { ok: true, value: '0.1.0' };
    if (cmd === 'plugin:window|scale_factor') return { ok: true, value: 1 };
    if (cmd === 'is_portable') return { ok: true, value: false };
    return { ok: true, value: null };
  };
  return { calls, commands: new Proxy({}, { get: (_t, cmd) => (args) => answer(String(cmd), args) }) };
}

async function openPage(browser, bridge, mode) {
  const context = await browser.newContext({ viewport: VIEWPORT, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=${mode}#token=${bridge.token}&label=${mode}`, { waitUntil: 'load' });
  return { context, page, errors };
}

const textOf = (page, selector) => page.locator(selector).first().innerText({ timeout: WAIT_MS }).catch(() => null);
const waitText = (page, selector, wanted) =>
  page
    .waitForFunction(([s, w]) => (document.querySelector(s)?.textContent ?? '').includes(w), [selector, wanted], { timeout: WAIT_MS })
    .then(() => true)
    .catch(() => false);

async function aboutChecks(browser, dist, theme) {
  const { calls, commands } = backEnd({ theme, updater_auto_check_enabled: true, updater_last_checked_at: 0 });
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const { context, page, errors } = await openPage(browser, bridge, 'about');
  try {
    check(`${theme}: up to date after the check at open`, await waitText(page, '[data-testid=update-block]', 'You are on the latest version'), await textOf(page, '[data-testid=update-block]'));
    check(`${theme}: version pill`, (await textOf(page, '[data-testid=version-pill]')) === 'v0.1.0', await textOf(page, '[data-testid=version-pill]'));
    await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: WAIT_MS }).catch(() => {});
    const body = (await textOf(page, '[data-testid=about-content]')) ?? '';
    for (const wanted of ['Brimvale', 'Accurate offline speech recognition. Fast, private, no cloud.', 'What’s New', 'v0.1.0', 'Made with love', 'Open source licenses', 'Project page', 'Thank the developer']) {
      check(`${theme}: About shows "${wanted}"`, body.includes(wanted), body.replace(/\n/g, ' | '));
    }
    check(`${theme}: title bar says About`, (await textOf(page, '.title-bar-title')) === 'About', await textOf(page, '.title-bar-title'));
    check(`${theme}: ready announced`, calls.some((c) => c.cmd === 'plugin:event|emit' && c.args.event === 'bv:about_window_ready'), 'no bv:about_window_ready');
    const picture = await page.evaluate(() => {
      const img = document.querySelector('.about-picture');
      return img ? { alt: img.getAttribute('alt'), width: img.getBoundingClientRect().width, loaded: img.naturalWidth > 0 } : null;
    });
    check(`${theme}: picture at most 230 px wide`, picture?.alt === 'Brimvale' && picture.width <= 230 && picture.loaded, JSON.stringify(picture));
    const sameBackground = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    check(`${theme}: page painted`, sameBackground !== 'rgba(0, 0, 0, 0)', sameBackground);
    await settledShot(page, { path: join(shotsDir, `about-${theme}.png`), fullPage: false });
    await page.evaluate(() => document.querySelector('.window-frame .scroll')?.scrollTo(0, 1e6));
    await page.waitForTimeout(100);
    await settledShot(page, { path: join(shotsDir, `about-bottom-${theme}.png`), fullPage: false });

    if (theme === 'dark') {
      await page.keyboard.press('Escape');
      check('Escape closes the window', await until(() => calls.some((c) => c.cmd === 'plugin:window|close')), 'no plugin:window|close');
    }
    check(`${theme}: no page errors`, errors.length === 0, errors.join('; '));
  } finally {
    await context.close();
    await bridge.close();
  }
}

async function updateChecks(browser, dist) {
  let download = { ok: false, error: SIGNATURE_ERROR, code: 'service', reason: 'update_signature' };
  const { calls, commands } = backEnd(
    { theme: 'dark', updater_last_checked_at: 0 },
    {
      'plugin:updater|check': () => ({ ok: true, value: OFFER }),
      'plugin:updater|download': () => download,
    },
  );
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const { context, page, errors } = await openPage(browser, bridge, 'about');
  try {
    check('offer shown', await waitText(page, '[data-testid=update-block]', 'Update available: v0.1.1'), await textOf(page, '[data-testid=update-block]'));
    check('portable branch on Linux', await waitText(page, '[data-testid=update-block]', 'Download portable ZIP'), await textOf(page, '[data-testid=update-block]'));
    check('no Update now', !((await textOf(page, '[data-testid=update-block]')) ?? '').includes('Update now'), 'Update now shown');
    await page.getByText('Download portable ZIP').click();
    check('signature error toast', await waitText(page, 'body', 'Update signature did not verify — install refused'), await textOf(page, 'body'));
    const asked = calls.find((c) => c.cmd === 'plugin:updater|download');
    check('download of the offer', asked?.args?.rid === 3, JSON.stringify(asked?.args));
    await settledShot(page, { path: join(shotsDir, 'about-update-refused-dark.png') });

    download = { ok: true, value: { path: '/cache/updates/Brimvale-Portable.zip' } };
    const before = calls.filter((c) => c.cmd === 'plugin:updater|check').length;
    bridge.emit('bv:check_for_updates', null);
    // A second check it wrongly started would follow the first within the pause.
    await until(() => calls.filter((c) => c.cmd === 'plugin:updater|check').length > before);
    await page.waitForTimeout(300);
    check('tray event checks again', calls.filter((c) => c.cmd === 'plugin:updater|check').length === before + 1, 'no new check');
    check('no page errors', errors.length === 0, errors.join('; '));
  } finally {
    await context.close();
    await bridge.close();
  }
}

/** A check that fails after an earlier one succeeded: the failure shows, never "latest". */
async function failedCheck(browser, dist) {
  const { commands } = backEnd(
    { theme: 'dark', updater_last_checked_at: Date.now() - 3_600_000 },
    { 'plugin:updater|check': () => ({ ok: false, error: 'Could not fetch a valid release JSON from the remote: Failed to connect', code: 'network' }) },
  );
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const { context, page, errors } = await openPage(browser, bridge, 'about');
  try {
    const shown = await waitText(page, '[data-testid=update-block]', 'Update server is currently unavailable');
    const block = (await textOf(page, '[data-testid=update-block]')) ?? '';
    check('failed check: its error shows', shown, block);
    check('failed check: not "latest"', !block.includes('You are on the latest version'), block);
    check('failed check: the button checks again', block.includes('Check for updates'), block);
    check('failed check: no page errors', errors.length === 0, errors.join('; '));
  } finally {
    await context.close();
    await bridge.close();
  }
}

const LICENSES = `# Third-party licenses

## Runtime libraries

- **libcurl** — MIT-style licence
- libsodium — ISC

Read more at [the project site](https://example.org/licenses).

<script>window.__pwned = 'script';</script>
<img src="x" onerror="window.__pwned = 'img'">
[click me](javascript:window.__pwned='link')
`;

async function licensesChecks(browser, dist) {
  const { calls, commands } = backEnd({ theme: 'dark' }, { get_third_party_licenses: () => ({ ok: true, value: LICENSES }) });
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const { context, page, errors } = await openPage(browser, bridge, 'licenses');
  try {
    await page.waitForSelector('[data-testid=licenses-body] h2', { timeout: WAIT_MS }).catch(() => {});
    const shape = await page.evaluate(() => {
      const root = document.querySelector('[data-testid=licenses-body]');
      return {
        h1: root?.querySelectorAll('h1').length ?? 0,
        h2: root?.querySelectorAll('h2').length ?? 0,
        items: root?.querySelectorAll('li').length ?? 0,
        scripts: root?.querySelectorAll('script').length ?? 0,
        images: root?.querySelectorAll('img').length ?? 0,
        handlers: root ? [...root.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length : -1,
        javascriptLinks: root ? [...root.querySelectorAll('a')].filter((a) => /^\s*javascript:/i.test(a.getAttribute('href') ?? '')).length : -1,
        pwned: window.__pwned ?? null,
      };
    });
    check('licences: headings and lists', shape.h1 === 1 && shape.h2 === 1 && shape.items === 2, JSON.stringify(shape));
    check('licences: nothing active survives', shape.scripts === 0 && shape.images === 0 && shape.handlers === 0 && shape.javascriptLinks === 0, JSON.stringify(shape));
    check('licences: title bar', (await textOf(page, '.title-bar-title')) === 'Open source licenses', await textOf(page, '.title-bar-title'));
    const before = page.url();
    await page.locator('[data-testid=licenses-body] a[href^="https:"]').click();
    await page.getByText('click me').click().catch(() => {});
    // The https link's open has gone out; whatever the other link would wrongly open gets the pause.
    await until(() => calls.some((c) => c.cmd === 'engine_command' && c.args.command === 'open_url'));
    await page.waitForTimeout(300);
    const opened = calls.filter((c) => c.cmd === 'engine_command' && c.args.command === 'open_url').map((c) => c.args.params?.url);
    check('https link goes through open_url', JSON.stringify(opened) === JSON.stringify(['https://example.org/licenses']), JSON.stringify(opened));
    check('page stays put', page.url() === before, page.url());
    check('no script ran', (await page.evaluate(() => window.__pwned ?? null)) === null, 'a script ran');
    await settledShot(page, { path: join(shotsDir, 'licenses-dark.png') });
    check('licences: no page errors', errors.length === 0, errors.join('; '));
  } finally {
    await context.close();
    await bridge.close();
  }
}

async function main() {
  const dist = defaultDistDir();
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built interface in ${dist}: run npm run build first`);
  mkdirSync(shotsDir, { recursive: true });
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  try {
    for (const theme of THEMES) await aboutChecks(browser, dist, theme);
    await updateChecks(browser, dist);
    await failedCheck(browser, dist);
    await licensesChecks(browser, dist);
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
console.log(`about-window: ${passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
