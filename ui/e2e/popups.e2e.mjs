#!/usr/bin/env node
// The tooltip and context-menu windows' pages in headless Chromium against
// the fake bridge:
//   - the tooltip of every kind opened by its URL query (the bar's labels or
//     the page's fallbacks), `bv:download_progress` and `tooltip:update`
//     applied in place, its buttons' events, the height fit;
//   - the context menu's items, flyouts, a translation pick, Escape;
//   - the shared controls on the test-only harness page built with the style
//     gallery (confirm once, dropdown height, direction and keys, level meter).
// Writes screenshots of each in the dark, light and cream themes to
// BRIMVALE_UI_SHOTS_DIR (default <repository>/build/ui-shots). Needs a built
// interface (npm run build) in BRIMVALE_UI_OUT_DIR or dist/. The last line is
// "popups: N passed, N failed".

import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { defaultDistDir, startFakeBridge } from './fake-bridge.mjs';
import { settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const THEMES = ['dark', 'light', 'cream'];
/** What sits behind the transparent windows in the screenshots. */
const DESKTOP = { dark: '#2b3440', light: '#c9d2dc', cream: '#d9cbb8' };

const failures = [];
let passed = 0;
function check(name, ok, detail) {
  if (ok) passed++;
  else failures.push(`${name}: ${detail}`);
}

/** A back end that answers every command; `calls` records them in order. */
function backEnd(settings, overrides = {}) {
  const calls = [];
  const answer = (cmd, args) => {
    calls.push({ cmd, args });
    if (overrides[cmd]) return overrides[cmd](args);
    if (cmd === 'engine_command') {
      const engine = overrides[`engine:${args.command}`];
      if (engine) return engine(args.params ?? {});
      if (args.command === 'get_settings') return { ok: true, value: settings };
      if (args.command === 'get_setting') return { ok: true, value: settings[args.params?.key] ?? null };
      if (args.command === 'get_e2e_mode') return { ok: true, value: { active: false } };
      return { ok: true, value: null };
    }
    if (cmd === 'plugin:window|scale_factor') return { ok: true, value: 1 };
    if (cmd === 'plugin:window|inner_size') return { ok: true, value: overrides.size ?? { width: 240, height: 90 } };
    if (cmd === 'plugin:window|outer_position') return { ok: true, value: { x: 800, y: 500 } };
    if (cmd === 'plugin:window|get_all_windows') return { ok: true, value: ['main'] };
    return { ok: true, value: null };
  };
  return { calls, commands: new Proxy({}, { get: (_t, cmd) => (args) => answer(String(cmd), args) }) };
}

async function openPage(browser, bridge, { search, label, viewport, theme }) {
  const context = await browser.newContext({ viewport, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${bridge.port}/${search}#token=${bridge.token}&label=${label}`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelector('[data-view]') !== null, null, { polling: 50 });
  await page.addStyleTag({ content: `body { background: ${DESKTOP[theme] ?? DESKTOP.dark} !important; }` });
  await page.waitForTimeout(150);
  return { context, page, errors };
}

const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.innerText ?? null, selector);
const count = (page, selector) => page.evaluate((s) => document.querySelectorAll(s).length, selector);
const click = (page, selector) => page.evaluate((s) => document.querySelector(s)?.click(), selector);
const classes = (page, selector) => page.evaluate((s) => [...(document.querySelector(s)?.classList ?? [])], selector);
const emitted = (calls, event) => calls.filter((c) => c.cmd === 'plugin:event|emit' && c.args.event === event);
const closed = (calls) => calls.some((c) => c.cmd === 'plugin:window|close');
/**
 * Polls until `condition()` holds, at most `ms`: what a page shows or sends
 * after an event or a click comes when the machine gets to it, which on a
 * loaded one is later than any fixed pause.
 */
async function until(page, condition, ms = 15_000) {
  for (const deadline = Date.now() + ms; Date.now() < deadline; ) {
    if (await condition()) return true;
    await page.waitForTimeout(25);
  }
  return condition();
}

function tooltipSearch(fields) {
  return `?${new URLSearchParams({ mode: 'tooltip', ...fields }).toString()}`;
}

/** The bar's labels, as it sends them with every tooltip. */
const LABELS = {
  label_loading: 'Activating',
  label_downloading: 'Downloading',
  label_error: 'Error',
  label_initializing: 'Initializing...',
  label_voicecmd: 'Command',
  label_processing: 'Transcribing file…',
};

/** The tooltip kinds with their query, size and what each must show. */
const TOOLTIPS = [
  ['download', { ...LABELS, type: 'downloading', model: 'small', percent: '37', speed: '0.5', eta: '90' }, { width: 240, height: 140 },
    ['Downloading', 'small', '37%', '512 KB/s', '1m 30s']],
  ['loading', { ...LABELS, type: 'loading', model: 'large-v3', busy_hint: 'The model has been loading for 4s, hold on…' }, { width: 240, height: 140 },
    ['Activating', 'large-v3', 'Initializing...', 'hold on']],
  ['processing', { ...LABELS, type: 'processing', percent: '64' }, { width: 240, height: 90 }, ['Transcribing file…', '64%']],
  ['error', { ...LABELS, type: 'error', model: 'medium', error: 'Model failed to load. Check accelerator/GPU settings or try another model.' }, { width: 240, height: 90 },
    ['Error', 'medium', 'Model failed to load']],
  ['coach', { type: 'coach', coach_title: 'Ready to dictate!', coach_text: 'Press Ctrl + Alt + V to dictate', coach_dismiss: 'Dismiss' }, { width: 240, height: 90 },
    ['Ready to dictate!', 'Press Ctrl + Alt + V to dictate', 'Dismiss']],
  ['crash', { type: 'crash', crash_title: 'Closed unexpectedly', crash_text: 'Brimvale closed unexpectedly last time.', crash_showlog: 'Show log', crash_dismiss: 'Dismiss' }, { width: 240, height: 90 },
    ['Closed unexpectedly', 'Brimvale closed unexpectedly last time.', 'Show log']],
  ['cpudowngrade', { type: 'cpudowngrade', cpudg_title: 'GPU unavailable', cpudg_text: 'Dictation is running on the CPU and will be slow. A lighter model speeds it up a lot.', cpudg_download: 'Download “base”', cpudg_dismiss: 'Dismiss' }, { width: 240, height: 90 },
    ['GPU unavailable', 'Download “base”']],
  ['voicecmd-ok', { ...LABELS, type: 'voicecmd', model: 'open notes', vc_success: 'true' }, { width: 240, height: 90 }, ['Command', 'open notes']],
  ['voicecmd-failed', { ...LABELS, type: 'voicecmd', model: 'close tab', vc_success: 'false' }, { width: 240, height: 90 }, ['Command', 'close tab']],
  ['preview', { ...LABELS, type: 'partial', opacity: '100', text: 'Hello', pending: 'wor', label_listening: 'Listening…', label_nosignal: 'No signal from the microphone', label_paused: 'paused', caption: 'Draft — AI post-processing will refine the final text' }, { width: 320, height: 120 },
    ['Hello', 'wor', 'Draft']],
  ['preview-no-signal', { type: 'partial', silent: 'true', label_nosignal: 'No signal from the microphone' }, { width: 320, height: 120 },
    ['No signal from the microphone']],
];

async function tooltipKinds(browser, dist, theme) {
  for (const [name, fields, viewport, expected] of TOOLTIPS) {
    const { calls, commands } = backEnd({}, { size: viewport });
    const bridge = await startFakeBridge({ distDir: dist, commands });
    const { context, page, errors } = await openPage(browser, bridge, { search: tooltipSearch({ ...fields, theme }), label: 'tooltip', viewport, theme });
    try {
      const shown = await text(page, '.tooltip-root');
      for (const part of expected) check(`${theme} ${name}: shows "${part}"`, shown?.includes(part), JSON.stringify(shown));
      const root = await classes(page, '.tooltip-root');
      if (theme !== 'dark') check(`${theme} ${name}: theme modifier`, root.includes(theme), root.join(' '));
      if (name === 'preview') check(`${theme} preview: caret`, (await count(page, '[data-caret]')) === 1, 'no caret');
      if (name.startsWith('voicecmd')) {
        const bubble = await classes(page, '.tt-bubble');
        const want = name === 'voicecmd-ok' ? 'vc-ok' : 'vc-bad';
        check(`${theme} ${name}: ${want}`, bubble.includes(want) && (await classes(page, '.tt-arrow')).includes(want), bubble.join(' '));
      }
      if (name === 'preview') check(`${theme} preview: partial modifiers`, root.includes('partial') && (await classes(page, '.tt-bubble')).includes('partial'), root.join(' '));
      if (name === 'error') check(`${theme} error: modifier`, (await classes(page, '.tt-bubble')).includes('error'), '');
      if (name === 'preview') {
        const fits = calls.filter((c) => c.cmd === 'plugin:window|set_size');
        check(`${theme} preview: never fitted`, fits.length === 0, JSON.stringify(fits));
      }
      check(`${theme} ${name}: no page errors`, errors.length === 0, errors.join('; '));
      // The shell would resize the window as the page asks; the screenshot shows that size.
      const fitted = calls.filter((c) => c.cmd === 'plugin:window|set_size').at(-1);
      if (fitted) await page.setViewportSize({ width: viewport.width, height: Math.round(fitted.args.value.height) });
      await settledShot(page, { path: join(shotsDir, `tooltip-${name}-${theme}.png`) });
    } finally {
      await context.close();
      await bridge.close();
    }
  }
}

async function tooltipBehaviour(browser, dist) {
  // Fallbacks without labels; the page switches to another model's download.
  {
    const { calls, commands } = backEnd({});
    const bridge = await startFakeBridge({ distDir: dist, commands });
    const { context, page, errors } = await openPage(browser, bridge, { search: tooltipSearch({ type: 'partial', silent: 'true' }), label: 'tooltip', viewport: { width: 320, height: 120 } });
    try {
      check('silent partial without labels shows "No signal"', (await text(page, '.tt-placeholder')) === 'No signal', await text(page, '.tooltip-root'));
      check('no-signal style', (await classes(page, '.tt-placeholder')).includes('no-signal'), '');
      bridge.emit('tooltip:update', { type: 'partial', text: 'Hello', pending: 'wor', silent: true });
      await until(page, async () => (await text(page, '.tt-preview'))?.includes('Hello wor'));
      const shown = await text(page, '.tt-preview');
      check('silent preview with text shows "· paused"', shown?.includes('Hello wor') && shown.includes('· paused') && (await count(page, '[data-caret]')) === 0, shown);
      bridge.emit('tooltip:hide', null);
      await until(page, async () => (await classes(page, '.tooltip-root')).includes('hiding'));
      check('tooltip:hide fades', (await classes(page, '.tooltip-root')).includes('hiding'), '');
      check('no page errors', errors.length === 0, errors.join('; '));
      void calls;
    } finally {
      await context.close();
      await bridge.close();
    }
  }
  {
    const { commands } = backEnd({});
    const bridge = await startFakeBridge({ distDir: dist, commands });
    const { context, page } = await openPage(browser, bridge, { search: tooltipSearch({ type: 'coach' }), label: 'tooltip', viewport: { width: 240, height: 90 } });
    try {
      check('coach without texts shows "Dismiss"', (await text(page, '.tooltip-root'))?.includes('Dismiss'), await text(page, '.tooltip-root'));
      bridge.emit('bv:download_progress', { model_id: 'medium', percent: 12.4, speed_mbps: 2.25, eta_seconds: 3725 });
      await until(page, async () => (await text(page, '.tooltip-root'))?.includes('medium'));
      const shown = await text(page, '.tooltip-root');
      check('download progress for another model shows it', ['Downloading', 'medium', '12%', '2.3 MB/s', '1h 2m'].every((p) => shown?.includes(p)), shown);
    } finally {
      await context.close();
      await bridge.close();
    }
  }
  // Buttons send their events; the height fit grows a short window upward.
  for (const [type, button, event] of [['coach', '[data-dismiss]', 'coach:dismiss'], ['crash', '.tt-log-chip', 'crash:showlog'], ['crash', '.tt-dismiss', 'crash:dismiss'],
    ['cpudowngrade', '.tt-log-chip', 'cpudg:download'], ['cpudowngrade', '.tt-dismiss', 'cpudg:dismiss']]) {
    const { calls, commands } = backEnd({}, { size: { width: 240, height: 40 } });
    const bridge = await startFakeBridge({ distDir: dist, commands });
    const { context, page } = await openPage(browser, bridge, { search: tooltipSearch({ type, crash_text: 'Brimvale closed unexpectedly last time.' }), label: 'tooltip', viewport: { width: 240, height: 40 } });
    try {
      await click(page, button);
      await until(page, () => emitted(calls, event).length > 0 && calls.some((c) => c.cmd === 'plugin:window|set_position'));
      check(`${type} ${button} sends ${event}`, emitted(calls, event).length === 1, calls.map((c) => c.args?.event ?? c.cmd).join(','));
      const size = calls.find((c) => c.cmd === 'plugin:window|set_size');
      const move = calls.find((c) => c.cmd === 'plugin:window|set_position');
      const grown = size?.args.value.height;
      check(`${type}: the 40 px window grows to its content, bottom kept`, grown > 44 && move?.args.value.y === 500 + 40 - grown, JSON.stringify([size?.args, move?.args]));
    } finally {
      await context.close();
      await bridge.close();
    }
  }
}

const MENU_SETTINGS = { theme: 'dark', translate_target_language: '', input_device: '', model_size: 'small' };
const MENU_ITEMS = ['Pause recognition', 'Microphone', 'Translate to', 'Transcribe from files', 'Copy last transcript',
  'Enhance last recording (AI)', 'Enhance clipboard text (AI)', 'Recording history', 'Settings', 'Logs folder',
  'Recordings folder', 'About', 'Check for updates', 'Exit'];

function menuBackEnd(theme, models = []) {
  return backEnd({ ...MENU_SETTINGS, theme }, {
    'engine:get_audio_devices': () => ({ ok: true, value: { devices: [{ name: 'Built-in Microphone', is_input: true, is_default: true }, { name: 'USB Headset', is_input: true }], default_device: 'Built-in Microphone' } }),
    'engine:get_models': () => ({ ok: true, value: { models } }),
    'engine:list_profiles': () => ({ ok: true, value: { enabled: false, active_id: '', profiles: [] } }),
    is_hotkeys_paused: () => ({ ok: true, value: false }),
  });
}

async function contextMenu(browser, dist, theme) {
  const { calls, commands } = menuBackEnd(theme);
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const { context, page, errors } = await openPage(browser, bridge, { search: '?mode=contextmenu', label: 'contextmenu', viewport: { width: 560, height: 640 }, theme });
  try {
    // The menu measures itself once its settings and devices have come.
    await until(page, async () => emitted(calls, 'context-menu:measured').length > 0 && (await count(page, '.context-menu-card > .menu-item')) > 0);
    const items = await page.evaluate(() => [...document.querySelectorAll('.context-menu-card > .menu-item, .context-menu-card > .submenu-row > .menu-item')].map((e) => e.innerText.trim()));
    check(`${theme} menu: items without installed models`, JSON.stringify(items) === JSON.stringify(MENU_ITEMS), JSON.stringify(items));
    const measured = emitted(calls, 'context-menu:measured');
    check(`${theme} menu: measured`, measured.length >= 1 && measured.at(-1).args.payload.width > 150, JSON.stringify(measured.at(-1)?.args));
    await settledShot(page, { path: join(shotsDir, `context-menu-${theme}.png`) });

    const measures = emitted(calls, 'context-menu:measured').length;
    await page.hover('[data-flyout="translate"]');
    await until(page, async () => emitted(calls, 'context-menu:measured').length > measures && (await count(page, '.context-submenu .menu-item')) > 0);
    const targets = await page.evaluate(() => [...document.querySelectorAll('.context-submenu .menu-item')].map((e) => e.innerText.trim()));
    check(`${theme} menu: Translate to lists Off and 15 languages`, targets.length === 16 && targets[0] === 'Off' && targets.includes('German'), JSON.stringify(targets));
    const grown = emitted(calls, 'context-menu:measured').at(-1).args.payload;
    check(`${theme} menu: grows to include the flyout`, grown.width > measured.at(-1).args.payload.width, JSON.stringify(grown));
    await settledShot(page, { path: join(shotsDir, `context-menu-translate-${theme}.png`) });
    if (theme === 'dark') {
      await page.evaluate(() => [...document.querySelectorAll('.context-submenu .menu-item')].find((e) => e.innerText.trim() === 'German').click());
      await until(page, () => closed(calls) && emitted(calls, 'settings-changed-externally').length > 0);
      const set = calls.find((c) => c.cmd === 'engine_command' && c.args.command === 'set_setting');
      check('German written', set?.args.params.key === 'translate_target_language' && set.args.params.value === 'German', JSON.stringify(set?.args));
      check('settings-changed-externally emitted', emitted(calls, 'settings-changed-externally').length === 1, '');
      check('window closed after the pick', calls.some((c) => c.cmd === 'plugin:window|close'), '');
    }
    check(`${theme} menu: no page errors`, errors.length === 0, errors.join('; '));
  } finally {
    await context.close();
    await bridge.close();
  }
}

async function contextMenuKeys(browser, dist) {
  const models = [{ id: 'small', name: 'Small', is_installed: true }, { id: 'base', name: 'Base', is_installed: true }];
  const { calls, commands } = menuBackEnd('dark', models);
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const { context, page } = await openPage(browser, bridge, { search: '?mode=contextmenu', label: 'contextmenu', viewport: { width: 560, height: 640 } });
  try {
    await until(page, async () => (await text(page, '[data-flyout="model"]'))?.includes('Switch model'));
    check('Switch model with installed models', (await text(page, '[data-flyout="model"]'))?.includes('Switch model'), '');
    await page.hover('[data-flyout="model"]');
    await until(page, () => page.evaluate(() => [...document.querySelectorAll('.context-submenu .menu-item')].some((e) => e.innerText.trim() === 'Small')));
    await page.evaluate(() => [...document.querySelectorAll('.context-submenu .menu-item')].find((e) => e.innerText.trim() === 'Small').click());
    await until(page, () => closed(calls));
    check('the current model only closes', emitted(calls, 'bv:tray_switch_model').length === 0 && calls.some((c) => c.cmd === 'plugin:window|close'), '');
    calls.length = 0;
    await page.keyboard.press('Escape');
    await until(page, () => closed(calls));
    check('Escape closes', calls.some((c) => c.cmd === 'plugin:window|close'), JSON.stringify(calls.map((c) => c.cmd)));
    calls.length = 0;
    await page.mouse.click(540, 620);
    await until(page, () => closed(calls));
    check('a click outside the card closes', calls.some((c) => c.cmd === 'plugin:window|close'), '');
  } finally {
    await context.close();
    await bridge.close();
  }
}

/** The shared controls on the test-only harness page (built with the style gallery). */
async function sharedControls(browser) {
  const out = mkdtempSync(join(tmpdir(), 'brimvale-controls-'));
  let bridge = null;
  try {
    process.env.BRIMVALE_GALLERY_OUT_DIR = out;
    await build({ configFile: join(uiDir, 'vite.gallery.config.js'), configLoader: 'native', logLevel: 'warn' });
    bridge = await startFakeBridge({ distDir: out });
    const origin = `http://127.0.0.1:${bridge.port}`;
    for (const theme of THEMES) {
      for (const motion of theme === 'dark' ? ['no-preference', 'reduce'] : ['no-preference']) {
        const context = await browser.newContext({
          viewport: { width: 420, height: 520 },
          reducedMotion: motion,
          extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` },
        });
        const page = await context.newPage();
        const errors = [];
        page.on('pageerror', (e) => errors.push(e.message));
        try {
          await page.goto(`${origin}/?page=controls&theme=${theme}&confirm=danger`, { waitUntil: 'load' });
          await page.waitForSelector('[data-component="confirm-dialog"]');
          await page.waitForTimeout(250);
          if (motion === 'reduce') {
            const blank = await page.evaluate(() => {
              const c = document.querySelector('.level-meter');
              const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
              return data.every((v) => v === 0);
            });
            check('level meter stays still with reduced motion', blank, 'drawn');
            continue;
          }
          await settledShot(page, { path: join(shotsDir, `controls-confirm-${theme}.png`) });
          if (theme === 'dark') {
            await page.dblclick('[data-action="confirm"]');
            await page.waitForTimeout(100);
            check('confirm once on a double click', (await page.evaluate(() => window.harness.confirms)) === 1, String(await page.evaluate(() => window.harness.confirms)));
            check('confirm disabled after confirming', await page.evaluate(() => document.querySelector('[data-action="confirm"]').disabled), 'enabled');
            await page.keyboard.press('Escape');
            await page.waitForFunction(() => document.querySelector('[data-component="confirm-dialog"]') === null, null, { timeout: 3000 }).catch(() => {});
            check('Escape cancels', (await page.evaluate(() => window.harness.cancels)) === 1 && (await count(page, '[data-component="confirm-dialog"]')) === 0,
              JSON.stringify([await page.evaluate(() => [window.harness.cancels, document.activeElement?.outerHTML.slice(0, 80)]), await count(page, '[data-component="confirm-dialog"]')]));
            await page.evaluate(() => window.controls.openConfirm());
            await page.waitForTimeout(250);
            await page.click('[data-action="confirm"]');
            check('a new opening confirms again', (await page.evaluate(() => window.harness.confirms)) === 2, '');
            await page.click('[data-action="cancel"]');
            // The meter draws in animation frames, which a loaded machine paints late.
            const meterState = () => page.evaluate(() => {
              const c = document.querySelector('.level-meter');
              const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
              return { width: c.width, drawn: data.some((v) => v !== 0) };
            });
            await until(page, async () => {
              const m = await meterState();
              return m.drawn && m.width === 200;
            });
            const meter = await meterState();
            check('level meter draws while active', meter.drawn && meter.width === 200, JSON.stringify(meter));
            await page.evaluate(() => window.controls.setMeterActive(false));
            const cleared = await until(page, () => page.evaluate(() => {
              const c = document.querySelector('.level-meter');
              return c.getContext('2d').getImageData(0, 0, c.width, c.height).data.every((v) => v === 0);
            }));
            check('level meter cleared when inactive', cleared, 'still drawn');
            await page.evaluate(() => window.controls.setMeterActive(true));
          } else {
            await page.click('[data-action="cancel"]');
            await page.waitForTimeout(250);
          }
          // The bottom dropdown (10 options) opens upward, 240 px high, scrolling.
          await page.click('[data-dropdown="bottom"] button');
          await page.waitForTimeout(100);
          const bottom = await page.evaluate(() => {
            const list = document.querySelector('.dropdown-layer');
            const trigger = document.querySelector('[data-dropdown="bottom"] button').getBoundingClientRect();
            const box = list.getBoundingClientRect();
            return { parent: list.parentElement === document.body, height: box.height, gap: trigger.top - box.bottom, upward: list.dataset.upward, scrolls: list.scrollHeight > list.clientHeight };
          });
          check(`${theme}: bottom dropdown opens upward, 240 px, scrolling, on the body`,
            bottom.parent && bottom.height === 240 && bottom.gap === 4 && bottom.upward === 'true' && bottom.scrolls, JSON.stringify(bottom));
          await page.waitForTimeout(150);
          await settledShot(page, { path: join(shotsDir, `controls-dropdown-${theme}.png`) });
          await page.mouse.click(400, 40);
          await page.waitForTimeout(100);
          check(`${theme}: a click outside closes the list`, (await count(page, '.dropdown-layer')) === 0, '');
          if (theme === 'dark') {
            await page.focus('[data-dropdown="top"] button');
            await page.keyboard.press('ArrowDown');
            await page.waitForTimeout(50);
            const top = await page.evaluate(() => {
              const list = document.querySelector('.dropdown-layer').getBoundingClientRect();
              const trigger = document.querySelector('[data-dropdown="top"] button').getBoundingClientRect();
              return { height: list.height, gap: list.top - trigger.bottom, highlighted: document.querySelector('.dropdown-option.highlighted')?.innerText };
            });
            check('top dropdown: 3 rows are 118 px, 4 px below, the selection highlighted', top.height === 118 && top.gap === 4 && top.highlighted === 'Base (142 MB)', JSON.stringify(top));
            await page.keyboard.press('ArrowDown');
            await page.keyboard.press('ArrowDown');
            await page.keyboard.press('ArrowDown');
            await page.keyboard.press('Enter');
            await page.waitForTimeout(50);
            const chosen = await page.evaluate(() => window.harness.changes);
            check('keys choose the last option and close', JSON.stringify(chosen) === '["small"]' && (await count(page, '.dropdown-layer')) === 0, JSON.stringify(chosen));
          }
          check(`${theme} controls: no page errors`, errors.length === 0, errors.join('; '));
        } finally {
          await context.close();
        }
      }
    }
  } finally {
    await bridge?.close();
    rmSync(out, { recursive: true, force: true });
  }
}

async function main() {
  const dist = defaultDistDir();
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built interface in ${dist}: run npm run build first`);
  mkdirSync(shotsDir, { recursive: true });
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  try {
    for (const theme of THEMES) await tooltipKinds(browser, dist, theme);
    await tooltipBehaviour(browser, dist);
    for (const theme of THEMES) await contextMenu(browser, dist, theme);
    await contextMenuKeys(browser, dist);
    await sharedControls(browser);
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
console.log(`popups: ${passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
