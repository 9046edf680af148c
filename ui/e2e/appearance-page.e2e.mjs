#!/usr/bin/env node
// The settings window's Appearance page in headless Chromium against the fake
// bridge: a theme picked while the settings still load survives the load, an
// unknown stored theme shows the applied one, the accent and always-on-top
// announcements, the option values of the two "Mini" sizes, and the
// live-preview status line. Writes the page's screenshots per theme to
// BRIMVALE_UI_SHOTS_DIR (default <repository>/build/ui-shots). The last line
// is "appearance-page: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createChecks, runBrowserSuite, settledShot } from './page-session.mjs';
import { attrOf, chooseOption, clickOn, exists, openSettingsPage, textOf, waitFor } from './settings-page-open.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const THEMES = ['dark', 'light', 'cream'];
const NOT_READY = 'Inactive now: needs a local engine with its model on the GPU (see the Recognition page)';

const checks = createChecks();
const { check } = checks;

const pressed = (page) => page.evaluate(() => [...document.querySelectorAll('[data-theme-option][aria-pressed="true"]')].map((b) => b.getAttribute('data-theme-option')));
const rootTheme = (page) => page.evaluate(() => ['cream', 'light', 'dark'].find((c) => document.documentElement.classList.contains(c)) ?? null);

async function themePickDuringLoad(browser, dist) {
  // The page's own settings load is held until the pick is made.
  const held = [];
  let hold = false;
  const stored = { ok: true, value: { theme: 'dark', language: 'en', onboarding_completed: true } };
  const release = () => held.splice(0).forEach((answer) => answer(stored));
  const s = await openSettingsPage(browser, dist, {
    section: 'general',
    engine: { get_settings: () => (hold ? new Promise((resolve) => held.push(resolve)) : stored) },
  });
  try {
    hold = true;
    await s.page.click('[data-section="appearance"]');
    await s.page.waitForSelector('[data-theme-option="cream"]', { timeout: 5000 });
    check('the page asks for the settings', await waitFor(() => held.length > 0), 'no get_settings');
    await clickOn(s.page, '[data-theme-option="cream"]');
    check('the pick applies at once', (await rootTheme(s.page)) === 'cream', await rootTheme(s.page));
    release();
    await waitFor(async () => s.settingWrites('theme').length > 0);
    await s.page.waitForTimeout(200);
    check('the load does not undo the pick', JSON.stringify(await pressed(s.page)) === '["cream"]' && (await rootTheme(s.page)) === 'cream', `${await pressed(s.page)} ${await rootTheme(s.page)}`);
    check('the pick is written', JSON.stringify(s.settingWrites('theme')) === '["cream"]', JSON.stringify(s.settingWrites('theme')));
    check('no page errors (load race)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function storedValuesAndWrites(browser, dist) {
  const s = await openSettingsPage(browser, dist, {
    section: 'appearance',
    theme: 'neon',
    settings: { window_opacity: 'half', live_preview_enabled: true },
    engine: { get_preview_status: () => ({ ok: true, value: { ready: true } }) },
  });
  try {
    await waitFor(() => exists(s.page, '[data-preview-status]'));
    check('an unknown stored theme shows the applied one', JSON.stringify(await pressed(s.page)) === '["dark"]', JSON.stringify(await pressed(s.page)));
    check('an opacity that is not a number shows 80%', (await textOf(s.page, '[data-setting-label="Window Opacity"]'))?.includes('80%'), await textOf(s.page, '[data-setting-label="Window Opacity"]'));
    check('a ready preview shows the green line', (await textOf(s.page, '[data-preview-status]')) === 'Active now: a local model is loaded on the GPU', await textOf(s.page, '[data-preview-status]'));
    check('"Auto" is chosen without a stored accent', (await attrOf(s.page, '[data-accent-option="auto"]', 'aria-pressed')) === 'true', '');

    await clickOn(s.page, '[data-accent-option="#ec4899"]');
    await waitFor(() => s.emits('settings:accent-changed').length > 0);
    check('an accent pick is written and announced', JSON.stringify(s.settingWrites('accent_color')) === '["#ec4899"]' && JSON.stringify(s.emits('settings:accent-changed')) === '[{"color":"#ec4899"}]', JSON.stringify(s.emits('settings:accent-changed')));
    const accent = await s.page.evaluate(() => document.documentElement.style.getPropertyValue('--bv-accent'));
    check('the accent applies to this window', accent === '#ec4899', accent);
    check('the chosen swatch is pressed and shows the check', (await attrOf(s.page, '[data-accent-option="#ec4899"]', 'aria-pressed')) === 'true' && (await exists(s.page, '[data-accent-option="#ec4899"] svg')), '');

    await clickOn(s.page, '#alwaysOnTop');
    await waitFor(() => s.emits('settings:always-on-top-changed').length > 0);
    check('always on top off is written and announced', JSON.stringify(s.settingWrites('always_on_top')) === '[false]' && JSON.stringify(s.emits('settings:always-on-top-changed')) === '[{"enabled":false}]', JSON.stringify(s.emits('settings:always-on-top-changed')));

    check('the bar\'s Mini is chosen', await chooseOption(s.page, 'floatingBarSize', 'Mini'), 'no option');
    check('the preview panel\'s Mini is chosen', await chooseOption(s.page, 'livePreviewSize', 'Mini'), 'no option');
    check('"Follow cursor" is chosen', await chooseOption(s.page, 'positionMode', 'Follow cursor'), 'no option');
    await waitFor(() => s.settingWrites('floating_bar_position_mode').length > 0);
    check('the two Minis store their own values', JSON.stringify([s.settingWrites('floating_bar_size'), s.settingWrites('live_preview_size'), s.settingWrites('floating_bar_position_mode')]) === '[["mini"],["small"],["follow_cursor"]]', JSON.stringify([s.settingWrites('floating_bar_size'), s.settingWrites('live_preview_size')]));

    await s.page.evaluate(() => {
      const slider = document.querySelector('#windowOpacity');
      slider.value = '55';
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    });
    check('dragging the opacity writes nothing yet', s.settingWrites('window_opacity').length === 0 && (await textOf(s.page, '[data-setting-label="Window Opacity"]'))?.includes('55%'), JSON.stringify(s.settingWrites('window_opacity')));
    await s.page.evaluate(() => document.querySelector('#windowOpacity').dispatchEvent(new Event('change', { bubbles: true })));
    await waitFor(() => s.settingWrites('window_opacity').length > 0);
    check('releasing the opacity writes the whole number', JSON.stringify(s.settingWrites('window_opacity')) === '[55]', JSON.stringify(s.settingWrites('window_opacity')));

    await clickOn(s.page, '#livePreviewEnabled');
    await waitFor(async () => !(await exists(s.page, '[data-preview-status]')));
    check('the preview off hides the status line and the panel size', !(await exists(s.page, '[data-preview-status]')) && !(await exists(s.page, '#livePreviewSize')), '');
    check('no page errors (values)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function previewStatus(browser, dist) {
  for (const [name, answer, expected] of [
    ['not ready', { ok: true, value: { ready: false } }, NOT_READY],
    ['failed', { ok: false, error: 'Engine error: nope' }, null],
  ]) {
    const s = await openSettingsPage(browser, dist, { section: 'appearance', engine: { get_preview_status: () => answer } });
    try {
      await waitFor(() => s.engineCalls('get_preview_status').length > 0);
      // A status that must stay empty gets the time the answer takes to show one; a status that shows is waited for.
      await s.page.waitForTimeout(150);
      check(`preview status ${name}`, await waitFor(async () => (await textOf(s.page, '[data-preview-status]')) === expected), await textOf(s.page, '[data-preview-status]'));
    } finally {
      await s.close();
    }
  }
}

/**
 * Two shots of the same page at rest may differ by one level at anti-aliased
 * rounded corners (the rasteriser's tiles are not bit-stable between frames);
 * a shot taken inside a theme's colour change differs by tens of levels.
 */
const SAME_FRAME_LEVELS = 2;

/** The largest difference of one colour channel between two PNG shots, decoded by the page itself. */
const largestChannelDifference = (page, a, b) =>
  page.evaluate(
    async ([x, y]) => {
      const pixels = async (b64) => {
        const img = new Image();
        img.src = `data:image/png;base64,${b64}`;
        await img.decode();
        const canvas = new OffscreenCanvas(img.naturalWidth, img.naturalHeight);
        const g = canvas.getContext('2d');
        g.drawImage(img, 0, 0);
        return g.getImageData(0, 0, img.naturalWidth, img.naturalHeight).data;
      };
      const [p, q] = await Promise.all([pixels(x), pixels(y)]);
      if (p.length !== q.length) return 255;
      let most = 0;
      for (let i = 0; i < p.length; i++) most = Math.max(most, Math.abs(p[i] - q[i]));
      return most;
    },
    [a.toString('base64'), b.toString('base64')],
  );

/** The classes the theme store puts on the root element for `theme`. */
const setThemeClasses = (page, theme) =>
  page.evaluate((t) => {
    const root = document.documentElement.classList;
    root.toggle('dark', t === 'dark');
    root.toggle('light', t !== 'dark');
    root.toggle('cream', t === 'cream');
  }, theme);

async function screenshots(browser, dist) {
  for (const theme of THEMES) {
    const s = await openSettingsPage(browser, dist, {
      section: 'appearance',
      theme,
      settings: { accent_color: 'auto' },
      engine: { get_preview_status: () => ({ ok: true, value: { ready: false } }) },
    });
    try {
      await waitFor(() => exists(s.page, '[data-preview-status]'));
      check(`${theme}: the stored theme is pressed`, JSON.stringify(await pressed(s.page)) === JSON.stringify([theme]), JSON.stringify(await pressed(s.page)));
      await settledShot(s.page, { path: join(shotsDir, `settings-appearance-${theme}.png`) });
      // A theme switched just before a shot: the shot waits for the colour change to end.
      const other = theme === 'dark' ? 'light' : 'dark';
      await setThemeClasses(s.page, other);
      await settledShot(s.page);
      await setThemeClasses(s.page, theme);
      const shot = await settledShot(s.page);
      await s.page.evaluate(() =>
        Promise.all(document.getAnimations().filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime)).map((a) => a.finished.catch(() => null))),
      );
      const atRest = await s.page.screenshot();
      const most = await largestChannelDifference(s.page, shot, atRest);
      check(`${theme}: a shot right after a theme switch shows the page at rest`, most <= SAME_FRAME_LEVELS, `the shot differs from the page once its animations ended by up to ${most} levels`);
    } finally {
      await s.close();
    }
  }
}

mkdirSync(shotsDir, { recursive: true });
await runBrowserSuite('appearance-page', checks, async (browser, dist) => {
  await themePickDuringLoad(browser, dist);
  await storedValuesAndWrites(browser, dist);
  await previewStatus(browser, dist);
  await screenshots(browser, dist);
});
