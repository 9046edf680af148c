#!/usr/bin/env node
// Takes the test-only style gallery (built-gallery.mjs), serves it on
// 127.0.0.1 through the fake bridge and checks, in Debian's headless
// Chromium, the page-wide styles of the interface in each theme:
//   - the root's computed theme variables against the theme table;
//   - primary buttons in the strong accent, then in a chosen accent;
//   - the cream theme's bundled typefaces, Cyrillic included;
//   - reduced motion cutting animations and transitions to 0.01 ms;
//   - pictures loaded at their sizes and not draggable;
//   - no focus ring after a click, the accent ring after Tab;
//   - no request leaving 127.0.0.1.
// Writes one full-page screenshot per theme, named with the theme, to
// BRIMVALE_UI_SHOTS_DIR (default <repository>/build/ui-shots). The last line
// is "style-gallery: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { builtGallery } from './built-gallery.mjs';
import { startFakeBridge } from './fake-bridge.mjs';
import { settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const VIEWPORT = { width: 1100, height: 900 };
const FONT_WAIT_MS = 30_000;
/** The reduced-motion length of every animation and transition, in seconds. */
const REDUCED_MOTION_SECONDS = 0.00001;

// Variable, dark, light, cream: the values each theme puts on the root.
const THEME_TABLE = [
  ['--bv-bg-primary', '#080c18', '#f8fafc', '#fffdf9'],
  ['--bv-bg-secondary', '#0c1224', '#e2e8f0', '#fdf8f1'],
  ['--bv-bg-card', '#0c1224b3', '#ffffffe6', '#fff'],
  ['--bv-bg-hover', '#14233c80', '#f1f5f9cc', '#fdeedd99'],
  ['--bv-border', '#1e293b59', '#94a3b880', '#ece0d0'],
  ['--bv-border-focus', '#3b82f680', '#3b82f699', '#f0821e80'],
  ['--bv-text-primary', '#f1f5f9', '#0f172a', '#3a2a1c'],
  ['--bv-text', '#f1f5f9', '#0f172a', '#3a2a1c'],
  ['--bv-text-secondary', '#94a3b8', '#475569', '#62503f'],
  ['--bv-text-muted', '#9ca3af', '#5b626e', '#62503f'],
  ['--bv-text-dimmed', '#8b95a5', '#5b626e', '#62503f'],
  ['--bv-accent', '#3b82f6', '#3b82f6', '#f0821e'],
  ['--bv-accent-hover', '#2563eb', '#2563eb', '#e06f0a'],
  ['--bv-accent-text', '#3b82f6', '#2563eb', '#b45309'],
  ['--bv-accent-glow', '#3b82f633', '#3b82f626', '#f0821e33'],
  ['--bv-accent-strong', '#3b82f6', '#3b82f6', '#c2410c'],
  ['--bv-accent-strong-hover', '#2563eb', '#2563eb', '#9a3412'],
  ['--bv-scrim', '#0a0c148c', '#0f172a6b', '#3a2a1c80'],
  ['--bv-range-track', '#4b5563', '#d1d5db', '#e7d9c4'],
  ['--bv-input-bg', '#1e293b80', '#ffffffe6', '#fff'],
  ['--bv-input-border', '#47556980', '#cbd5e1cc', '#ece0d0'],
  ['--bv-toggle-bg', '#334155', '#7c8ba3', '#a08658'],
  ['--bv-status-success-strong', '#10b981', '#047857', '#047857'],
  ['--bv-status-warning', '#fbbf24', '#b45309', '#b45309'],
  ['--bv-status-error', '#f87171', '#b91c1c', '#b91c1c'],
  ['--bv-status-error-strong', '#ef4444', '#b91c1c', '#b91c1c'],
  ['--bv-radius-sm', '0.375rem', '0.375rem', '0.625rem'],
  ['--bv-radius-md', '0.5rem', '0.5rem', '0.875rem'],
  ['--bv-radius-lg', '0.75rem', '0.75rem', '1.25rem'],
  ['--bv-font', '', '', '"Nunito Variable", system-ui, "Inter Variable", sans-serif'],
  ['--bv-font-display', '', '', '"Unbounded Variable", "Nunito Variable", sans-serif'],
];
const THEMES = ['dark', 'light', 'cream'];
const COLOR_SCHEME = { dark: 'dark', light: 'light', cream: 'light' };

// The pictures and the size each file has.
const PICTURE_SIZES = {
  calm: [256, 256],
  happy: [256, 256],
  sorry: [256, 256],
  sleepy: [256, 256],
  'empty-models': [384, 384],
  'empty-history': [384, 384],
  'empty-microphone': [384, 384],
  'wizard-microphone': [512, 512],
  'wizard-hotkey': [512, 512],
  about: [560, 625],
};

const failures = [];
let passed = 0;
function check(name, ok, detail) {
  if (ok) passed++;
  else failures.push(`${name}: ${detail}`);
}

// Custom properties keep their text, except that the style sheet's minifier
// may drop a leading zero ("0.5rem" -> ".5rem").
const normalise = (value) => value.trim().toLowerCase().replaceAll("'", '"').replace(/^0\./, '.');
/** Longer than the controls' 0.2 s transitions. */
const SETTLE_MS = 400;
/** Longer than the entrance animations (mic bloom 0.24 s, splash 0.4 s). */
const ENTRANCE_MS = 700;
/** How long a transition may take to end in a headless page. */
const SETTLE_TIMEOUT_MS = 5000;

async function themeChecks(page, theme) {
  const found = await page.evaluate((names) => {
    const style = getComputedStyle(document.documentElement);
    return {
      vars: Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n)])),
      scheme: style.colorScheme,
      rootClasses: document.documentElement.className,
      bodyFont: getComputedStyle(document.body).fontFamily,
      primary: getComputedStyle(document.querySelector('.bv-btn-primary')).backgroundColor,
    };
  }, THEME_TABLE.map((row) => row[0]));
  const column = 1 + THEMES.indexOf(theme);
  const wrong = THEME_TABLE.filter((row) => normalise(found.vars[row[0]]) !== normalise(row[column])).map(
    (row) => `${row[0]} is "${found.vars[row[0]].trim()}", expected "${row[column]}"`,
  );
  check(`${theme}: root variables`, wrong.length === 0, wrong.join('; '));
  check(`${theme}: colour scheme`, found.scheme === COLOR_SCHEME[theme], `is ${found.scheme}`);
  // The desktop's own face first, then the bundled one, so the look never rests on what is installed.
  const systemStack = /^system-ui, "Inter Variable", sans-serif$/;
  if (theme !== 'cream') {
    check(`${theme}: body font`, systemStack.test(found.bodyFont), `is ${found.bodyFont}`);
    const bundled = await page.evaluate(async () => {
      await Promise.race([
        Promise.all([document.fonts.load('16px "Inter Variable"', 'Привет'), document.fonts.load('16px "JetBrains Mono Variable"', 'v1.2 Ж')]),
        new Promise((r) => setTimeout(r, 5000)),
      ]);
      return {
        inter: document.fonts.check('16px "Inter Variable"', 'Привет'),
        mono: document.fonts.check('16px "JetBrains Mono Variable"', 'v1.2 Ж'),
        monoStack: getComputedStyle(document.documentElement).getPropertyValue('--bv-font-mono').trim(),
      };
    });
    check(`${theme}: bundled UI face with Cyrillic`, bundled.inter, 'document.fonts.check is false');
    check(`${theme}: bundled monospace face with Cyrillic`, bundled.mono, 'document.fonts.check is false');
    check(`${theme}: monospace stack`, bundled.monoStack === 'ui-monospace, "JetBrains Mono Variable", monospace', `is ${bundled.monoStack}`);
  }
  return found;
}

async function creamChecks(page) {
  const fonts = await page.evaluate(async (waitMs) => {
    const title = document.querySelector('.settings-section-title');
    const loads = Promise.all([
      document.fonts.load('16px "Nunito Variable"', 'Привет, мир'),
      document.fonts.load('16px "Nunito Variable"', 'Ѡѣ'),
      document.fonts.load('600 16px "Unbounded Variable"', 'Кнопки'),
      document.fonts.load('600 16px "Unbounded Variable"', 'Ѡ'),
    ]);
    await Promise.race([loads, new Promise((r) => setTimeout(r, waitMs))]);
    const loadedFaces = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.unicodeRange}`);
    return {
      body: getComputedStyle(document.body).fontFamily,
      title: getComputedStyle(title).fontFamily,
      titleSpacing: getComputedStyle(title).letterSpacing,
      titleSize: parseFloat(getComputedStyle(title).fontSize),
      nunitoCyrillic: document.fonts.check('16px "Nunito Variable"', 'Привет'),
      unboundedCyrillic: document.fonts.check('600 16px "Unbounded Variable"', 'Кнопки'),
      loadedFaces,
    };
  }, FONT_WAIT_MS);
  check('cream: body font', fonts.body.startsWith('"Nunito Variable"'), `is ${fonts.body}`);
  check('cream: Cyrillic in Nunito', fonts.nunitoCyrillic, 'document.fonts.check is false');
  check('cream: section title font', fonts.title.startsWith('"Unbounded Variable"'), `is ${fonts.title}`);
  check('cream: section title letter spacing', Math.abs(parseFloat(fonts.titleSpacing) - 0.04 * fonts.titleSize) < 0.01, `is ${fonts.titleSpacing}`);
  check('cream: Cyrillic in Unbounded', fonts.unboundedCyrillic, 'document.fonts.check is false');
  const embedded = fonts.loadedFaces.some((f) => f.startsWith('Unbounded Variable') && f.includes('U+460-52F'));
  check('cream: embedded cyrillic-ext face of Unbounded loads', embedded, `loaded faces: ${fonts.loadedFaces.join(', ')}`);

  const cssText = await page.evaluate(() =>
    [...document.styleSheets].flatMap((s) => [...s.cssRules]).map((r) => r.cssText).filter((t) => t.includes('Unbounded Variable') && t.includes('U+460-52F')),
  );
  const dataUrl = /url\("data:font\/woff2;base64,([^"]+)"\)/.exec(cssText.join('\n'))?.[1] ?? '';
  check('cream: Unbounded cyrillic-ext is a 1,840-byte data URL', Buffer.from(dataUrl, 'base64').length === 1840, `is ${Buffer.from(dataUrl, 'base64').length} bytes`);

  const primary = () => page.evaluate(() => getComputedStyle(document.querySelector('.bv-btn-primary')).backgroundColor);
  check('cream: primary button with accent auto', (await primary()) === 'rgb(194, 65, 12)', `is ${await primary()}`);
  await page.evaluate(() => window.gallery.applyAccent('#10b981'));
  // The button's colour transition runs on animation frames: wait for it to end.
  await page
    .waitForFunction(() => getComputedStyle(document.querySelector('.bv-btn-primary')).backgroundColor === 'rgb(16, 185, 129)', null, { timeout: SETTLE_TIMEOUT_MS })
    .catch(() => {});
  check('cream: primary button after accent #10b981', (await primary()) === 'rgb(16, 185, 129)', `is ${await primary()}`);
  await page.evaluate(() => window.gallery.applyAccent('auto'));
}

async function pictureChecks(page) {
  const pictures = await page.evaluate(async () => {
    const images = [...document.querySelectorAll('img')];
    await Promise.all(images.map((img) => (img.complete ? null : new Promise((r) => img.addEventListener('load', r, { once: true })))));
    return images.map((img) => ({ alt: img.alt, width: img.naturalWidth, height: img.naturalHeight, draggable: img.getAttribute('draggable') }));
  });
  for (const [alt, [w, h]] of Object.entries(PICTURE_SIZES)) {
    const img = pictures.find((p) => p.alt === alt);
    check(`picture ${alt}`, img && img.width === w && img.height === h, img ? `is ${img.width} x ${img.height}` : 'missing');
  }
  const draggable = pictures.filter((p) => p.draggable !== 'false');
  check('pictures are not draggable', draggable.length === 0, `${draggable.length} <img> without draggable="false"`);
}

async function focusChecks(page) {
  const ring = () =>
    page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return { variant: document.activeElement.dataset.variant, outline: `${s.outlineStyle} ${s.outlineWidth}`, shadow: s.boxShadow };
    });
  await page.click('button[data-variant="secondary"]');
  await page.waitForTimeout(SETTLE_MS);
  const clicked = await ring();
  check('focus by click shows no ring', clicked.outline.startsWith('none') && clicked.shadow === 'none', JSON.stringify(clicked));
  await page.keyboard.press('Tab');
  // The ring comes in through the button's transition.
  await page
    .waitForFunction(() => /rgb\(59, 130, 246\) 0px 0px 0px 4px/.test(getComputedStyle(document.activeElement).boxShadow), null, {
      timeout: SETTLE_TIMEOUT_MS,
    })
    .catch(() => {});
  const tabbed = await ring();
  const accentRing = /rgb\(59, 130, 246\) 0px 0px 0px 4px/.test(tabbed.shadow);
  check('focus by Tab shows the accent ring', tabbed.variant === 'ghost' && accentRing, JSON.stringify(tabbed));
  // A plain button takes the page's 2px accent outline.
  const plain = await page.evaluate(() => {
    const b = document.createElement('button');
    b.textContent = 'plain';
    document.querySelector('.gallery').prepend(b);
    return true;
  });
  if (plain) {
    await page.keyboard.down('Shift');
    await page.keyboard.press('Tab');
    await page.keyboard.up('Shift');
    await page.focus('.gallery > button');
    await page.keyboard.press('Tab');
    await page.keyboard.down('Shift');
    await page.keyboard.press('Tab');
    await page.keyboard.up('Shift');
    const s = await page.evaluate(() => {
      const st = getComputedStyle(document.activeElement);
      return `${document.activeElement.textContent} ${st.outlineStyle} ${st.outlineWidth} ${st.outlineColor}`;
    });
    check('plain button keyboard ring', s === 'plain solid 2px rgb(59, 130, 246)', s);
    await page.evaluate(() => document.querySelector('.gallery > button').remove());
  }
}

async function reducedMotionChecks(context, url) {
  const page = await context.newPage();
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.goto(url, { waitUntil: 'load' });
  const times = await page.evaluate(() => {
    const seconds = (list) => list.split(',').map((t) => parseFloat(t) * (t.trim().endsWith('ms') ? 0.001 : 1));
    const of = (selector) => {
      const s = getComputedStyle(document.querySelector(selector));
      return { animation: seconds(s.animationDuration), transition: seconds(s.transitionDuration), name: s.animationName, count: s.animationIterationCount };
    };
    return { highlight: of('.search-highlight'), button: of('.bv-btn'), mic: of('.mic-idle-face') };
  });
  const longest = (t) => Math.max(...t.animation, ...t.transition);
  check('reduced motion: search-highlight', longest(times.highlight) <= REDUCED_MOTION_SECONDS, JSON.stringify(times.highlight));
  check('reduced motion: bv-btn', longest(times.button) <= REDUCED_MOTION_SECONDS, JSON.stringify(times.button));
  check('reduced motion: looping mic breath off', times.mic.name === 'none', JSON.stringify(times.mic));
  await page.close();
}

async function main() {
  const gallery = await builtGallery();
  let bridge = null;
  let browser = null;
  try {
    bridge = await startFakeBridge({ distDir: gallery.dir });
    const origin = `http://127.0.0.1:${bridge.port}`;
    browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
    const context = await browser.newContext({ viewport: VIEWPORT, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
    const outside = [];
    context.on('request', (r) => {
      if (!r.url().startsWith(`${origin}/`) && !r.url().startsWith('data:')) outside.push(r.url());
    });
    mkdirSync(shotsDir, { recursive: true });
    for (const theme of THEMES) {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(`${origin}/?theme=${theme}`, { waitUntil: 'load' });
      await page.evaluate(() => document.fonts.ready);
      await themeChecks(page, theme);
      if (theme === 'cream') await creamChecks(page);
      if (theme === 'dark') {
        await pictureChecks(page);
        await focusChecks(page);
      }
      // Entrance animations over, the rest paused, so the pictures hardly depend on timing.
      await page.waitForTimeout(ENTRANCE_MS);
      await page.addStyleTag({ content: '*, *::before, *::after { animation-play-state: paused !important; }' });
      const shot = join(shotsDir, `style-gallery-${theme}.png`);
      await settledShot(page, { path: shot, fullPage: true });
      console.log(`screenshot: ${shot}`);
      check(`${theme}: no page errors`, errors.length === 0, errors.join('; '));
      await page.close();
    }
    await reducedMotionChecks(context, `${origin}/?theme=dark`);
    check('no request leaves 127.0.0.1', outside.length === 0, outside.join(', '));
  } finally {
    await browser?.close().catch(() => {});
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
console.log(`style-gallery: ${passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
