#!/usr/bin/env node
// The tooltip and context-menu windows against a running back end on the
// simulated shell: the bar's window code (the tooltip handle and the context
// menu manager, loaded from the interface's sources) drives the shell as the
// main window, and the windows' own pages run in headless Chromium.
//   - tooltip over the pill for a download (240 x 140, 6 px above; below the
//     pill with the bar at the top of the monitor), its page showing the
//     progress from `bv:download_progress`;
//   - the live preview's tooltip (320 x 120, 32 px above, clicks through);
//   - a right-click near the bottom-right corner: the hidden menu window,
//     shown above the bar 8 px inside the right edge once measured; its
//     items; "German" written, announced and the window gone; Escape;
//   - then the bar's own page as the main window: the crash notice of the
//     previous run and Show log, a download (busy ring with 37, tooltip
//     above the pill), a voice command's 1.5 s notice, an insert failure
//     shown in the tooltip, and a right-click on the pill opening the menu.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> node e2e/popup-windows.e2e.mjs
//
// The last line is "popup-windows: N passed, N failed".

import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { createServer } from 'vite';
import { bridgeClient } from './bridge-client.mjs';
import { createChecks } from './page-session.mjs';
import { windowPageUrl } from './window-pages.mjs';

const { origin, token, headers, invoke, emit, shellWindow } = bridgeClient();
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const uiDir = fileURLToPath(new URL('..', import.meta.url));

const checks = createChecks();
const { failures, check } = checks;

async function waitFor(what, predicate, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Every event the back end sends to the main window, for the manager's subscriptions and the checks. */
function eventStream() {
  const handlers = new Map();
  const seen = [];
  const controller = new AbortController();
  void (async () => {
    const res = await fetch(`${origin}/events?window=main`, { headers, signal: controller.signal });
    const decoder = new TextDecoder();
    let buffer = '';
    for await (const chunk of res.body) {
      buffer += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buffer.indexOf('\n\n')) !== -1) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        for (const line of block.split('\n')) {
          if (!line.startsWith('data: ')) continue;
          const { event, payload } = JSON.parse(line.slice(6));
          seen.push(event);
          for (const handler of handlers.get(event) ?? []) handler(payload);
        }
      }
    }
  })().catch(() => {});
  return {
    seen,
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event).delete(handler);
    },
    close: () => controller.abort(),
  };
}

/** The English text of a dotted key, with {placeholders} filled. */
function translator(en) {
  return (key, params = {}) => {
    let node = en;
    for (const part of key.split('.')) node = node?.[part];
    const text = typeof node === 'string' ? node : key;
    return text.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
  };
}

const PILL = { left: 28, top: 40, width: 120, height: 46 };
const BAR = { width: 176, height: 106 };

async function openWindowPage(context, label) {
  const window = await waitFor(`the ${label} window`, () => shellWindow(label));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(windowPageUrl(origin, window.url, token, label), { waitUntil: 'load' });
  await page.waitForSelector('[data-view]');
  return { page, errors };
}

async function tooltipChecks(context, modules, t) {
  const { createTooltipWindow } = modules.tooltip;
  let settings = { live_preview_size: 'normal', recording_timer_position: 'above_bar', window_opacity: 90 };
  const tooltip = createTooltipWindow({
    invoke,
    emit,
    pillRect: () => PILL,
    settings: () => settings,
    look: () => ({ accent: '', accentText: '', theme: 'dark' }),
    t,
    wait: (ms) => new Promise((r) => setTimeout(r, ms)),
    log: { info: () => {}, warn: () => {} },
  });
  const barAt = async (x, y) => {
    await invoke('plugin:window|set_size', { value: BAR });
    await invoke('plugin:window|set_position', { value: { x, y } });
  };

  // A download while the bar sits at the bottom centre.
  await barAt(872, 934);
  await tooltip.cleanupOrphans();
  await tooltip.open({ type: 'downloading', model: 'small', percent: 37, speed: 0.5, eta: 90 });
  // The shell lists a new window once its main loop has made it, which a
  // loaded machine may do after the create command has answered.
  const download = await waitFor('the download tooltip window', () => shellWindow('tooltip')).catch(() => null);
  // Created hidden: its page shows it once it has fitted it to the card.
  check('download tooltip 240 x 140 centred 6 px above the pill, hidden until its page fits it',
    download && download.width === 240 && download.height === 140 && download.x === 872 + 28 + 60 - 120 && download.y === 934 + 40 - 140 - 6 &&
      download.visible === false && download.focus === false && download.always_on_top && download.transparent,
    JSON.stringify(download));
  const { page, errors } = await openWindowPage(context, 'tooltip');
  const fitted = await waitFor('the download tooltip shown by its page', async () => ((await shellWindow('tooltip'))?.visible ? true : null))
    .catch(() => false);
  check('download tooltip shown once its page has fitted it', fitted, JSON.stringify(await shellWindow('tooltip')));
  await emit('bv:download_progress', { model_id: 'small', percent: 37, speed_mbps: 0.5, eta_seconds: 90 });
  const shown = await waitFor('the download text', () => page.evaluate(() => {
    const text = document.querySelector('.tooltip-root')?.innerText ?? '';
    return text.includes('1m 30s') ? text : null;
  })).catch(() => page.evaluate(() => document.querySelector('.tooltip-root')?.innerText ?? ''));
  for (const part of ['Downloading', 'small', '37%', '512 KB/s', '1m 30s']) check(`download tooltip shows "${part}"`, shown.includes(part), JSON.stringify(shown));
  check('download tooltip page without errors', errors.length === 0, errors.join('; '));
  await page.close();
  await tooltip.destroy();
  await tooltip.cleanupOrphans();
  check('tooltip destroyed', (await shellWindow('tooltip')) === null, 'still there');

  // The bar at the very top of the monitor: the tooltip goes below the pill.
  await barAt(872, 0);
  await tooltip.open({ type: 'downloading', model: 'small', percent: 37, speed: 0.5, eta: 90 });
  const below = await shellWindow('tooltip');
  check('bar at the top: tooltip 6 px below the pill', below?.y === 40 + 46 + 6, JSON.stringify(below));
  await tooltip.destroy();

  // The live preview: 320 x 120, 32 px above (room for the timer), clicks pass through.
  await barAt(872, 934);
  await tooltip.open({ type: 'partial', text: 'Hello', pending: 'wor', silent: false, caption: '' });
  const preview = await shellWindow('tooltip');
  check('live preview 320 x 120, 32 px above, ignoring the cursor',
    preview && preview.width === 320 && preview.height === 120 && preview.y === 934 + 40 - 120 - 32 && preview.ignore_cursor_events === true,
    JSON.stringify(preview));
  const previewPage = await openWindowPage(context, 'tooltip');
  await waitFor('the preview text', () => previewPage.page.evaluate(() => (document.querySelector('.tt-preview')?.innerText ?? '').includes('wor'))).catch(() => {});
  const previewText = await previewPage.page.evaluate(() => document.querySelector('.tt-preview')?.innerText ?? '');
  const caret = await previewPage.page.evaluate(() => document.querySelectorAll('[data-caret]').length);
  check('live preview shows "Hello", "wor" and the caret', previewText.includes('Hello') && previewText.includes('wor') && caret === 1, JSON.stringify(previewText));
  await previewPage.page.close();
  await tooltip.destroy();
  settings = { ...settings };
}

async function contextMenuChecks(context, modules, events) {
  const { createContextMenuManager } = modules.menu;
  const manager = createContextMenuManager({
    invoke,
    listen: (event, handler) => events.listen(event, handler),
    pillRect: () => ({ left: PILL.left, top: PILL.top, right: PILL.left + PILL.width, bottom: PILL.top + PILL.height }),
    automatedRun: () => true,
    log: {
      // A measurement that arrives as the page closes its own window (a pick, Escape) finds no window to place.
      warn: (m, c) => !String(c?.error).includes("window 'contextmenu' not found") && failures.push(`manager warned: ${m} ${JSON.stringify(c)}`),
      error: (m, c) => failures.push(`manager failed: ${m} ${JSON.stringify(c)}`),
    },
  });
  manager.init();
  // The bar near the bottom-right corner of the 1920 x 1040 work area.
  const bar = { x: 1920 - BAR.width, y: 1040 - BAR.height };
  await invoke('plugin:window|set_size', { value: BAR });
  await invoke('plugin:window|set_position', { value: bar });
  const rightClick = { clientX: 120, clientY: 60, preventDefault() {}, stopPropagation() {} };

  await manager.showMenu(rightClick);
  const hidden = await shellWindow('contextmenu');
  check('right-click creates the hidden 280 x 560 menu window',
    hidden && !hidden.visible && hidden.width === 280 && hidden.height === 560 && hidden.always_on_top && hidden.transparent && hidden.url === 'index.html?mode=contextmenu',
    JSON.stringify(hidden));
  const { page, errors } = await openWindowPage(context, 'contextmenu');
  const barTop = bar.y + PILL.top;
  // The page measures its card again when a late style or font changes it, so
  // the window is judged once it has come to rest (or as it last was).
  let lastShown = null;
  const shown = await waitFor('the menu in place', async () => {
    const w = await shellWindow('contextmenu');
    if (!w?.visible) return null;
    lastShown = w;
    return w.x + w.width === 1920 - 8 && w.y + w.height === barTop - 8 ? w : null;
  }).catch(() => lastShown);
  check('menu shown above the bar, ending 8 px inside the right edge',
    shown && shown.x + shown.width === 1920 - 8 && shown.y + shown.height === barTop - 8 && shown.width < 400,
    JSON.stringify(shown));
  const expected = ['Pause recognition', 'Microphone', 'Translate to', 'Transcribe from files', 'Copy last transcript', 'Enhance last recording (AI)',
    'Enhance clipboard text (AI)', 'Recording history', 'Settings', 'Logs folder', 'Recordings folder', 'About', 'Check for updates', 'Exit'];
  const menuItems = () => page.evaluate(() =>
    [...document.querySelectorAll('.context-menu-card > .menu-item, .context-menu-card > .submenu-row > .menu-item')].map((e) => e.innerText.trim()));
  // Rows that depend on the back end's answers (the microphones) come when those do.
  await waitFor('the menu items', async () => JSON.stringify(await menuItems()) === JSON.stringify(expected)).catch(() => {});
  const items = await menuItems();
  check('menu items', JSON.stringify(items) === JSON.stringify(expected), JSON.stringify(items));
  // Rows that came late can have made the window taller since it was first
  // judged: the steps below grow and shrink it from its place with every
  // row, once two looks in a row find it unchanged.
  let previous = null;
  const full = await waitFor('the menu window at rest with every row', async () => {
    const w = await shellWindow('contextmenu');
    const still = w && previous && w.height === previous.height && w.width === previous.width && w.y === previous.y;
    previous = w;
    if (!still) await new Promise((r) => setTimeout(r, 150));
    return still ? w : null;
  }).catch(() => previous);
  // The card grows with nothing the page's data changed (as it did when its
  // rows eased to their size): the window follows it, as far as the space
  // above the bar allows.
  await page.evaluate(() => (document.querySelector('.context-menu-card').style.paddingBottom = '40px'));
  const taller = await waitFor('the menu window taller', async () => {
    const w = await shellWindow('contextmenu');
    return w && w.height > full.height ? w : null;
  }).catch(() => null);
  check('the window follows the card when it grows on its own', taller !== null, `${full?.height} -> ${(await shellWindow('contextmenu'))?.height}`);
  await page.evaluate(() => (document.querySelector('.context-menu-card').style.paddingBottom = ''));
  await waitFor('the menu window back', async () => (await shellWindow('contextmenu'))?.height === full.height).catch(() => {});
  await page.hover('[data-flyout="translate"]');
  await waitFor('the flyout', () => page.evaluate(() => document.querySelectorAll('.context-submenu .menu-item').length >= 16)).catch(() => {});
  await waitFor('the window around the flyout', async () => (await shellWindow('contextmenu'))?.width > full.width).catch(() => {});
  const targets = await page.evaluate(() => [...document.querySelectorAll('.context-submenu .menu-item')].map((e) => e.innerText.trim()));
  check('Translate to lists Off and 15 languages', targets.length === 16 && targets[0] === 'Off', JSON.stringify(targets));
  const grown = await shellWindow('contextmenu');
  check('the window grows to include the flyout', grown.width > full.width, `${full?.width} -> ${grown.width}`);
  await page.evaluate(() => [...document.querySelectorAll('.context-submenu .menu-item')].find((e) => e.innerText.trim() === 'German').click());
  await waitFor('the menu gone', async () => (await shellWindow('contextmenu')) === null).catch(() => check('menu closed after the pick', false, 'still open'));
  const target = await invoke('engine_command', { command: 'get_setting', params: { key: 'translate_target_language' } });
  check('"German" written', target === 'German', JSON.stringify(target));
  await waitFor('settings-changed-externally', () => events.seen.includes('settings-changed-externally')).catch(() => {});
  check('settings-changed-externally emitted', events.seen.includes('settings-changed-externally'), events.seen.join(','));
  check('menu page without errors', errors.length === 0, errors.join('; '));
  await page.close().catch(() => {});

  await manager.showMenu(rightClick);
  const again = await openWindowPage(context, 'contextmenu');
  await waitFor('the menu shown', async () => (await shellWindow('contextmenu'))?.visible);
  await again.page.keyboard.press('Escape');
  const closed = await waitFor('the menu gone', async () => (await shellWindow('contextmenu')) === null).catch(() => false);
  check('Escape closes the menu', closed, 'still open');
  await again.page.close().catch(() => {});
  manager.destroy();
  await invoke('engine_command', { command: 'set_setting', params: { key: 'translate_target_language', value: '' } });
}

/**
 * The bar's own page as the main window: the page opens the tooltip and the
 * menu itself, from the back end's events and a right-click on its pill.
 * Runs last: the page takes over the main window.
 */
async function barPageChecks(context, events) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${origin}/#token=${token}&label=main`, { waitUntil: 'load' });
  // The splash first, then the bar (Chromium alone can take a while on a loaded machine).
  await page.waitForSelector('.floating-bar[data-bar-state="idle"]', { timeout: 60_000 });
  // The page's viewport is the bar window, as the shell's webview fills its window.
  const barWindow = await waitFor('the bar window', async () => {
    const w = await shellWindow('main');
    return w?.visible && w.width === BAR.width ? w : null;
  });
  await page.setViewportSize({ width: barWindow.width, height: barWindow.height });
  const pillOf = () =>
    page.evaluate(() => {
      const r = document.querySelector('.floating-bar').getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
  const tooltip = () => shellWindow('tooltip');
  const typeOf = (w) => new URLSearchParams(w.url.split('?')[1] ?? '').get('type');

  // The crash notice of the previous run, 1.2 s after the bar mounted; Show log opens the logs folder.
  // On a loaded machine the main window's mode switch can still take the
  // notice's window away (the bar closes its tooltip while the switch runs and
  // shows the notice again after it), so a click whose "crash:showlog" never
  // reached the bar is made again on the notice that comes back.
  const showLogs = () => events.seen.filter((e) => e === 'crash:showlog').length;
  let crashShown = false;
  let showLogSent = false;
  for (let attempt = 1; attempt <= 3 && !showLogSent; attempt++) {
    const crash = await waitFor('the crash notice', async () => {
      const w = await tooltip();
      return w && typeOf(w) === 'crash' ? w : null;
    }).catch(() => null);
    if (!crash) break;
    crashShown = true;
    const { page: notice } = await openWindowPage(context, 'tooltip');
    const said = await notice.evaluate(() => document.querySelector('.tooltip-root')?.innerText ?? '');
    if (attempt === 1) {
      for (const part of ['Closed unexpectedly', 'Brimvale closed unexpectedly last time.', 'Show log']) check(`crash notice shows "${part}"`, said.includes(part), JSON.stringify(said));
    }
    const before = showLogs();
    await notice.evaluate(() => [...document.querySelectorAll('button')].find((b) => b.innerText.trim() === 'Show log')?.click());
    showLogSent = await waitFor('Show log sent to the bar', () => showLogs() > before, 10_000).catch(() => false);
    await notice.close().catch(() => {});
  }
  check('crash notice shown after the bar mounts', crashShown, 'no crash notice');
  if (crashShown) {
    check('Show log sends crash:showlog to the bar', showLogSent, events.seen.slice(-20).join(','));
    const closed = await waitFor('the crash notice closed', async () => (await tooltip()) === null).catch(() => false);
    check('Show log closes the crash notice', closed, 'still open');
  }

  // A download: the busy ring with its percent, and the tooltip over the pill.
  // A running download reports its progress again and again; so does this
  // one, once a second, until the tooltip shows.
  let reported = 0;
  const download = await waitFor('the download tooltip', async () => {
    if (reported++ % 20 === 0) await emit('bv:download_progress', { model_id: 'small', percent: 37, speed_mbps: 0.5, eta_seconds: 90 });
    const w = await tooltip();
    return w && typeOf(w) === 'downloading' ? w : null;
  }).catch(() => null);
  const main = await shellWindow('main');
  const pill = await pillOf();
  const ring = await page.evaluate(() => document.querySelector('.mic-slot .busy-percent')?.textContent ?? null);
  check('the mic shows the busy ring with 37', ring === '37', JSON.stringify(ring));
  check('download tooltip 240 x 140 centred 6 px above the pill',
    download && download.width === 240 && download.height === 140 &&
      download.x === Math.round(main.x + pill.left + pill.width / 2 - 120) && download.y === Math.round(main.y + pill.top - 140 - 6),
    JSON.stringify({ download, main: main && { x: main.x, y: main.y }, pill }));
  await emit('bv:download_progress', { model_id: 'small', percent: 100, speed_mbps: 0.5, eta_seconds: 0, completed: true });
  await emit('bv:download_completed', { model_id: 'small' });
  const over = await waitFor('the download tooltip closed', async () => (await tooltip()) === null).catch(() => false);
  check('download tooltip closes when the download ends', over, JSON.stringify(await tooltip()));

  // A voice command's result: vc-ok for about 1.5 s.
  await emit('bv:voice_command_executed', { phrase: 'open notes', success: true });
  const voice = await waitFor('the voice command tooltip', async () => {
    const w = await tooltip();
    return w && typeOf(w) === 'voicecmd' ? w : null;
  }).catch(() => null);
  check('voice command tooltip opens', voice !== null, 'none');
  if (voice) {
    const seenAt = Date.now();
    const gone = await waitFor('the voice command tooltip gone', async () => (await tooltip()) === null, 5000).catch(() => false);
    check('voice command tooltip gone after about 1.5 s', gone && Date.now() - seenAt < 3000, `${Date.now() - seenAt} ms`);
  }

  // A failed insertion while floating shows in the tooltip.
  await emit('text:insert_error', { clipboard_fallback: true });
  const insert = await waitFor('the insert failure tooltip', async () => {
    const w = await tooltip();
    return w && typeOf(w) === 'error' ? w : null;
  }).catch(() => null);
  const error = insert ? new URLSearchParams(insert.url.split('?')[1]).get('error') : null;
  check('insert failure shown in the tooltip', error === 'Could not insert text — copied to clipboard', JSON.stringify(error));

  // A right-click on the pill with the bar in the bottom-right corner of the 1920 x 1040 work area:
  // the menu window, shown above the bar 8 px inside the right edge once its page measured it.
  const corner = { x: 1920 - BAR.width, y: 1040 - BAR.height };
  await invoke('plugin:window|set_position', { value: corner });
  // The bar may move itself back inside the work area after the move: the
  // right-click comes once its place has held for half a second, so the menu
  // is placed from where the bar stays.
  await waitFor('the bar at rest', async () => {
    const before = await shellWindow('main');
    await new Promise((resolve) => setTimeout(resolve, 500));
    const after = await shellWindow('main');
    return before && after && before.x === after.x && before.y === after.y;
  }).catch(() => null);
  const at = { x: pill.left + pill.width / 2, y: pill.top + pill.height / 2 };
  await page.evaluate(([x, y]) => document.querySelector('.floating-bar').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 2 })), [at.x, at.y]);
  const menu = await waitFor('the menu window', () => shellWindow('contextmenu')).catch(() => null);
  check('right-click on the pill creates the hidden menu window', menu && !menu.visible && menu.width === 280 && menu.height === 560, JSON.stringify(menu));
  if (menu) {
    const { page: menuPage } = await openWindowPage(context, 'contextmenu');
    const shown = await waitFor('the menu shown', async () => {
      const w = await shellWindow('contextmenu');
      return w?.visible ? w : null;
    }).catch(() => null);
    // The bar may have been moved back inside the work area after the move: its place now counts.
    const barNow = await shellWindow('main');
    check('menu shown above the bar, ending 8 px inside the right edge',
      shown && shown.x + shown.width === 1920 - 8 && shown.y + shown.height === Math.round(barNow.y + pill.top) - 8,
      JSON.stringify({ shown, corner, bar: { x: barNow.x, y: barNow.y }, pill }));
    await menuPage.keyboard.press('Escape');
    const closed = await waitFor('the menu gone', async () => (await shellWindow('contextmenu')) === null).catch(() => false);
    check('Escape closes the menu', closed, 'still open');
    await menuPage.close().catch(() => {});
  }
  check('bar page without errors', errors.length === 0, errors.join('; '));
  await page.close();
}

async function main() {
  const vite = await createServer({ root: uiDir, configFile: false, logLevel: 'error', server: { middlewareMode: true }, appType: 'custom' });
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const events = eventStream();
  try {
    const modules = {
      tooltip: await vite.ssrLoadModule('/src/popups/tooltipWindow.ts'),
      menu: await vite.ssrLoadModule('/src/popups/contextMenuManager.ts'),
    };
    const { en } = await vite.ssrLoadModule('/src/lib/i18n/en.ts');
    const context = await browser.newContext({ extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
    await tooltipChecks(context, modules, translator(en));
    await contextMenuChecks(context, modules, events);
    await barPageChecks(context, events);
  } finally {
    events.close();
    await browser.close();
    await vite.close();
  }
}

try {
  await main();
} catch (e) {
  failures.push(`unexpected error: ${e.stack ?? e}`);
}
for (const f of failures) console.error(`FAIL: ${f}`);
console.log(`popup-windows: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
