#!/usr/bin/env node
// Every view of the interface once in English and once in Russian, in
// headless Chromium against the fake bridge: on each, no "Missing
// translation for key" or "Translation value is not a string" warning is
// logged, and no visible text is a dotted dictionary key. Writes the About
// window in both languages (dark theme) to BRIMVALE_UI_SHOTS_DIR (default
// <repository>/build/ui-shots) as about-<language>-dark.png. Needs a built
// interface in BRIMVALE_UI_OUT_DIR or dist/.
//
// A page or wizard step that lands adds itself to VIEWS (or SETTINGS_PAGES).
// The last line is "languages: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { backEnd, createChecks, runBrowserSuite, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const LANGUAGES = ['en', 'ru'];
const WAIT_MS = 30_000;
const SETTLE_MS = 400;
const DOTTED_KEY = /^[a-z_]+(\.[a-zA-Z_]+)+$/;
const TRANSLATION_WARNINGS = /Missing translation for key|Translation value is not a string/;

const SETTINGS_PAGES = ['general', 'appearance', 'model', 'audio', 'voice_commands', 'llm', 'performance', 'advanced', 'history', 'about'];
const TOOLTIP_TYPES = ['downloading', 'loading', 'processing', 'error', 'coach', 'crash', 'cpudowngrade', 'voicecmd', 'partial'];

/** name, window label, URL query, viewport, what shows once the view is up, and settings laid over the base. */
const VIEWS = [
  { name: 'splash', label: 'main', query: '', viewport: { width: 600, height: 720 }, ready: '[data-view="splash"]' },
  { name: 'bar', label: 'main', query: '', viewport: { width: 420, height: 280 }, ready: '[data-view="floating"]', session: { bv_splash_completed: 'true' } },
  { name: 'wizard', label: 'main', query: '', viewport: { width: 600, height: 720 }, ready: '[data-view="onboarding"]', settings: { onboarding_completed: false }, fullyReady: true },
  ...TOOLTIP_TYPES.map((type) => ({
    name: `tooltip ${type}`,
    label: 'tooltip',
    query: `?mode=tooltip&type=${type}`,
    viewport: { width: 320, height: 140 },
    ready: '[data-view="tooltip"]',
  })),
  { name: 'context menu', label: 'contextmenu', query: '?mode=contextmenu', viewport: { width: 560, height: 640 }, ready: '[data-view="contextmenu"]' },
  { name: 'result', label: 'result', query: '?mode=result', viewport: { width: 600, height: 500 }, ready: '[data-view="result"]' },
  { name: 'transcribe', label: 'transcribe', query: '?mode=transcribe', viewport: { width: 640, height: 600 }, ready: '[data-view="transcribe"]' },
  { name: 'about', label: 'about', query: '?mode=about', viewport: { width: 480, height: 760 }, ready: '[data-testid=about-content]', shot: true },
  { name: 'licences', label: 'licenses', query: '?mode=licenses', viewport: { width: 600, height: 700 }, ready: '[data-view="licenses"]' },
  ...SETTINGS_PAGES.map((page) => ({
    name: `settings ${page}`,
    label: 'settings',
    query: `?mode=settings&section=${page}`,
    viewport: { width: 900, height: 700 },
    ready: `[data-settings-page="${page}"]`,
  })),
];

// BRIMVALE_LANGUAGE_VIEWS=name,name runs only those views (while working on a page).
const ONLY = process.env.BRIMVALE_LANGUAGE_VIEWS?.split(',') ?? null;

const checks = createChecks();
const { check } = checks;

// One context and one tab serve every view: each view has a fake bridge of
// its own, so the tab moves to a new origin (a new port) each time and meets
// storage nobody has written yet, as a fresh browser would. What a view puts
// in its storage ahead of the page is keyed to that origin, so an earlier
// view's script never writes into a later view's storage.
async function openTab(browser) {
  const context = await browser.newContext();
  return { context, page: await context.newPage() };
}

async function visitView({ page }, dist, view, language) {
  const settings = { theme: 'dark', language, onboarding_completed: true, updater_auto_check_enabled: false, ...view.settings };
  const { calls, commands } = backEnd(settings, {
    'plugin:app|version': () => ({ ok: true, value: '0.1.0' }),
    get_third_party_licenses: () => ({ ok: true, value: '# Licenses\n\n- one' }),
  });
  const bridge = await startFakeBridge({ distDir: dist, commands });
  await page.setExtraHTTPHeaders({ Authorization: `Bearer ${bridge.token}` });
  await page.setViewportSize(view.viewport);
  await page.addInitScript(
    ([port, session, lang]) => {
      if (window.location.port !== port) return;
      for (const [key, value] of Object.entries(session)) window.sessionStorage.setItem(key, value);
      window.localStorage.setItem('bv_language', lang);
    },
    [String(bridge.port), view.session ?? {}, language],
  );
  const warnings = [];
  const errors = [];
  const onConsole = (message) => {
    if (TRANSLATION_WARNINGS.test(message.text())) warnings.push(message.text());
  };
  const onError = (e) => errors.push(e.message);
  const name = `${language} ${view.name}`;
  try {
    page.on('console', onConsole);
    page.on('pageerror', onError);
    await page.goto(`http://127.0.0.1:${bridge.port}/${view.query}#token=${bridge.token}&label=${view.label}`, { waitUntil: 'load' });
    if (view.fullyReady) {
      // The splash hands over once the back end says it is ready.
      await page.waitForSelector('[data-view]', { timeout: WAIT_MS });
      // The splash says splash:ready once it hears events; an answer sent before would be lost.
      for (const deadline = Date.now() + WAIT_MS; Date.now() < deadline && !calls.some((c) => c.cmd === 'plugin:event|emit' && c.args?.event === 'splash:ready'); ) {
        await page.waitForTimeout(25);
      }
      bridge.emit('bv:fully_ready', null);
    }
    const ready = await page
      .waitForSelector(view.ready, { timeout: WAIT_MS, state: 'attached' })
      .then(() => true)
      .catch(() => false);
    check(`${name}: view shows`, ready, await page.evaluate(() => document.querySelector('[data-view]')?.getAttribute('data-view') ?? 'none'));
    await page.waitForTimeout(SETTLE_MS);
    const keys = await page.evaluate((pattern) => {
      const dotted = new RegExp(pattern);
      const found = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent.trim();
        const parent = node.parentElement;
        if (!text || !parent || parent.closest('script, style')) continue;
        if (parent.getClientRects().length === 0 || getComputedStyle(parent).visibility === 'hidden') continue;
        if (dotted.test(text)) found.push(text);
      }
      return found;
    }, DOTTED_KEY.source);
    check(`${name}: no dotted key shown`, keys.length === 0, keys.join(', '));
    check(`${name}: no translation warning`, warnings.length === 0, warnings.join(' | '));
    check(`${name}: no page errors`, errors.length === 0, errors.join('; '));
    if (view.shot) await settledShot(page, { path: join(shotsDir, `${view.name}-${language}-dark.png`) });
  } finally {
    // The tab leaves the view before its bridge closes, and what it logs on the way out counts for no view.
    page.off('console', onConsole);
    page.off('pageerror', onError);
    await page.goto('about:blank');
    await bridge.close();
  }
}

mkdirSync(shotsDir, { recursive: true });
await runBrowserSuite('languages', checks, async (browser, dist) => {
  const tab = await openTab(browser);
  try {
    for (const language of LANGUAGES) {
      for (const view of VIEWS.filter((v) => !ONLY || ONLY.includes(v.name))) await visitView(tab, dist, view, language);
    }
  } finally {
    await tab.context.close();
  }
});
