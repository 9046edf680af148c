#!/usr/bin/env node
// The guided tours of the settings window in headless Chromium against the
// fake bridge: the "Tutorial" button per page, the card and its spotlight,
// the keys (arrows, Escape, Enter, Tab), the completion record and the dots,
// starting from outside (event and URL), sub-tabs, a missing target, the
// card above a target near the bottom, blocked storage, reduced motion, and
// a walk over every step of every tour whose page is built (a page still
// showing its stub is skipped, and says so). Writes tour-spotlight-<theme>
// and tour-centred-<theme> screenshots to BRIMVALE_UI_SHOTS_DIR (default
// <repository>/build/ui-shots). The last line is "guided-tours: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { backEnd, countBridgeEvents, createChecks, deliver, runBrowserSuite, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const VIEWPORT = { width: 900, height: 700 };
const WAIT_MS = 15000;
const SEARCH_MS = 20 * 50;

const checks = createChecks();
const { check } = checks;

const BASE_SETTINGS = { theme: 'dark', language: 'en', updater_auto_check_enabled: false, onboarding_completed: true };

// Steps of every tour, in order: [tour, [[target, subtab], ...]].
const TOURS = [
  ['voice_commands', [['vc-enable'], ['vc-hero', 'params'], ['vc-sec-wake', 'params'], ['vc-sec-verbs', 'params'], ['vc-sec-safety', 'params'], ['vc-commands', 'commands'], ['vc-test', 'commands']]],
  ['general', [['gen-ready'], ['gen-startup'], ['gen-hotkeys'], ['gen-insert'], ['gen-feedback']]],
  ['appearance', [['app-theme'], ['app-accent'], ['app-window']]],
  ['model', [['model-active'], ['model-service'], ['model-lang']]],
  ['audio', [['audio-mic'], ['audio-test'], ['audio-vad'], ['audio-rec']]],
  ['llm', [['text-vocab', 'basic'], ['text-replace', 'basic'], ['llm-enable', 'connection'], ['llm-connect', 'connection'], ['llm-modes', 'modes'], ['llm-translate', 'modes'], ['llm-apps', 'apps']]],
  ['performance', [['perf-recommend'], ['perf-bench'], ['perf-usage'], ['perf-memory']]],
  ['advanced', [['adv-history'], ['adv-logs'], ['adv-backup']]],
  ['history', [['hist-stats'], ['hist-vc'], ['hist-toolbar'], ['hist-search']]],
];

async function openSettings(browser, dist, { settings = {}, query = '&section=advanced', storage = 'ok', reducedMotion = 'no-preference' } = {}) {
  const { calls, commands } = backEnd(
    { ...BASE_SETTINGS, ...settings },
    { 'plugin:app|version': () => ({ ok: true, value: '0.1.0' }) },
    { get_history_stats: () => ({ ok: true, value: { disk_bytes: 0 } }) },
  );
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const context = await browser.newContext({ viewport: VIEWPORT, reducedMotion, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  if (storage === 'blocked') {
    await context.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', {
        get() {
          throw new Error('storage denied');
        },
      });
    });
  }
  await context.addInitScript(countBridgeEvents);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings${query}#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-settings-page]', { timeout: WAIT_MS });
  // The frame subscribes to the window's events once it has loaded the devices.
  await waitFor(() => calls.some((c) => c.cmd === 'engine_command' && c.args.command === 'get_audio_devices'));
  await page.waitForTimeout(150);
  return {
    calls,
    bridge,
    page,
    errors,
    async close() {
      await context.close();
      await bridge.close();
    },
  };
}

async function waitFor(predicate, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return true;
    await new Promise((r) => setTimeout(r, 25));
  }
  return false;
}

const card = (page) =>
  page.evaluate(() => {
    const el = document.querySelector('.tour-card');
    if (!el) return null;
    return {
      tour: el.getAttribute('data-tour-id'),
      step: Number(el.getAttribute('data-tour-step')),
      count: el.querySelector('[data-tour-count]')?.textContent.trim(),
      title: el.querySelector('[data-tour-title]')?.textContent.trim(),
      placement: el.getAttribute('data-tour-placement'),
      searching: el.closest('[data-tour-layer]')?.getAttribute('data-searching') === 'true',
      focusInCard: el.contains(document.activeElement),
      subtab: document.querySelector('[data-settings-page]')?.getAttribute('data-subtab'),
      page: document.querySelector('[data-settings-page]')?.getAttribute('data-settings-page'),
    };
  });
/** The card once its step's search has ended. */
const settledCard = async (page, step, ms = WAIT_MS) => {
  await waitFor(async () => {
    const c = await card(page);
    return c !== null && c.step === step && !c.searching;
  }, ms);
  return card(page);
};
const key = (page, name) => page.keyboard.press(name);
const launcherDone = (page) => page.evaluate(() => document.querySelector('[data-tour-launcher]')?.getAttribute('data-tour-done'));
const launcherDotShown = (page) =>
  page.evaluate(() => {
    const el = document.querySelector('[data-tour-launcher]');
    return el ? getComputedStyle(el, '::after').content !== 'none' : null;
  });
const sidebarDot = (page, id) => page.evaluate((p) => document.querySelector(`[data-section="${p}"] [data-tour-dot]`) !== null, id);
const stubShown = (page) => page.evaluate(() => document.querySelector('[data-page-stub]') !== null);

async function launcherPerPage(browser, dist) {
  const s = await openSettings(browser, dist);
  try {
    for (const page of ['general', 'appearance', 'model', 'audio', 'voice_commands', 'llm', 'performance', 'advanced', 'history', 'about']) {
      await s.page.click(`[data-section="${page}"]`);
      await waitFor(async () => (await s.page.getAttribute('[data-settings-page]', 'data-settings-page')) === page);
      const shown = await s.page.evaluate(() => document.querySelector('[data-tour-launcher]') !== null);
      check(`Tutorial ${page === 'about' ? 'absent' : 'shown'} on ${page}`, shown === (page !== 'about'));
      check(`sidebar tour dot on ${page}`, (await sidebarDot(s.page, page)) === (page !== 'about'));
    }
  } finally {
    await s.close();
  }
}

async function tourOnAdvanced(browser, dist) {
  const s = await openSettings(browser, dist);
  try {
    await s.page.click('[data-tour-launcher]');
    const first = await settledCard(s.page, 1);
    check('Tutorial opens "1 / 3" "History settings"', first?.count === '1 / 3' && first?.title === 'History settings', JSON.stringify(first));
    check('the first step is spotlighted, focus in the card', first?.placement === 'spotlight' && first?.focusInCard, JSON.stringify(first));
    const boxes = await s.page.evaluate(() => {
      const r = document.querySelector('[data-tour="adv-history"]').getBoundingClientRect();
      const h = document.querySelector('[data-tour-hole]').getBoundingClientRect();
      return { target: [r.left, r.top, r.width, r.height], hole: [h.left, h.top, h.width, h.height] };
    });
    const grown = [boxes.target[0] - 8, boxes.target[1] - 8, boxes.target[2] + 16, boxes.target[3] + 16];
    check('the hole is the target grown by 8 px', grown.every((v, i) => Math.abs(v - boxes.hole[i]) < 0.5), JSON.stringify(boxes));

    await key(s.page, 'ArrowRight');
    const second = await settledCard(s.page, 2);
    check('Right arrow: "2 / 3" "Logs and diagnostics"', second?.count === '2 / 3' && second?.title === 'Logs and diagnostics', JSON.stringify(second));
    // Tab from the last button comes round to the first (the close button).
    await s.page.focus('[data-tour-next]');
    await key(s.page, 'Tab');
    check('Tab from the last button goes to the first', await s.page.evaluate(() => document.activeElement?.hasAttribute('data-tour-skip')));
    await key(s.page, 'Shift+Tab');
    check('Shift+Tab from the first goes to the last', await s.page.evaluate(() => document.activeElement?.hasAttribute('data-tour-next')));
    await key(s.page, 'ArrowLeft');
    check('Left arrow: back to "1 / 3"', (await settledCard(s.page, 1))?.count === '1 / 3');

    await s.page.click('[data-tour-next]');
    await settledCard(s.page, 2);
    await s.page.click('[data-tour-next]');
    const last = await settledCard(s.page, 3);
    check('the last step offers "Done"', (await s.page.textContent('[data-tour-next]'))?.trim() === 'Done', JSON.stringify(last));
    check('the tour has not counted as done yet', (await launcherDone(s.page)) === 'false' && (await sidebarDot(s.page, 'advanced')));
    await s.page.click('[data-tour-next]');
    await waitFor(async () => (await card(s.page)) === null);
    check('Done records "1"', (await s.page.evaluate(() => localStorage.getItem('bv-tour-done:advanced'))) === '1');
    check('the Tutorial dot is gone', (await launcherDotShown(s.page)) === false);
    check('the sidebar dot is gone', (await sidebarDot(s.page, 'advanced')) === false);
    check('other pages keep their dot', await sidebarDot(s.page, 'model'));
    check('the focus is back on the Tutorial button', await s.page.evaluate(() => document.activeElement?.hasAttribute('data-tour-launcher')));

    // Enter on the card itself steps on; Escape skips without a record and the window stays.
    await s.page.evaluate(() => localStorage.removeItem('bv-tour-done:advanced'));
    await s.page.click('[data-tour-launcher]');
    await settledCard(s.page, 1);
    await s.page.evaluate(() => document.querySelector('.tour-card').focus());
    await key(s.page, 'Enter');
    check('Enter on the card goes on', (await settledCard(s.page, 2))?.step === 2);
    const before = s.calls.length;
    await key(s.page, 'Escape');
    await waitFor(async () => (await card(s.page)) === null);
    await s.page.waitForTimeout(200);
    const later = s.calls.slice(before);
    check('Escape ends the tour', (await card(s.page)) === null);
    check('Escape records nothing', (await s.page.evaluate(() => localStorage.getItem('bv-tour-done:advanced'))) === null);
    check('Escape leaves the window open', !later.some((c) => c.cmd === 'plugin:window|hide'), JSON.stringify(later.map((c) => c.cmd)));
    check(
      'Escape writes no voice_commands_test_mode',
      !later.some((c) => c.cmd === 'engine_command' && c.args.command === 'set_setting' && c.args.params?.key === 'voice_commands_test_mode'),
    );
    check('the tours logged their start and end', s.calls.some((c) => c.cmd === 'plugin:log|log' && String(c.args.message).includes('Tour ended: advanced (skipped)')));
    check('no page errors (advanced tour)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function missingAndBottomTargets(browser, dist) {
  const s = await openSettings(browser, dist);
  try {
    // Without its marker the first step shows a centred card after the search, and Next goes on.
    await s.page.evaluate(() => document.querySelector('[data-tour="adv-history"]').removeAttribute('data-tour'));
    const started = Date.now();
    await s.page.click('[data-tour-launcher]');
    const centred = await settledCard(s.page, 1);
    const took = Date.now() - started;
    check('a missing target gives a centred card', centred?.placement === 'centred' && !(await s.page.evaluate(() => !!document.querySelector('[data-tour-hole]'))), JSON.stringify(centred));
    check('after about a second of looking', took >= SEARCH_MS - 100, `${took} ms`);
    const box = await s.page.evaluate(() => {
      const r = document.querySelector('.tour-card').getBoundingClientRect();
      return { cx: r.left + r.width / 2, cy: r.top + r.height / 2 };
    });
    check('the centred card sits in the middle', Math.abs(box.cx - 450) < 2 && Math.abs(box.cy - 350) < 2, JSON.stringify(box));
    await s.page.click('[data-tour-next]');
    check('Next goes on from a missing target', (await settledCard(s.page, 2))?.placement === 'spotlight');
    await key(s.page, 'Escape');
    await waitFor(async () => (await card(s.page)) === null);

    // A target near the bottom puts the card above it.
    await s.page.evaluate(() => {
      const el = document.createElement('div');
      el.setAttribute('data-tour', 'adv-history');
      el.style.cssText = 'position:fixed;left:40px;bottom:20px;width:200px;height:40px;';
      document.body.appendChild(el);
    });
    await s.page.click('[data-tour-launcher]');
    await settledCard(s.page, 1);
    const placed = await s.page.evaluate(() => {
      const c = document.querySelector('.tour-card').getBoundingClientRect();
      const h = document.querySelector('[data-tour-hole]').getBoundingClientRect();
      return { cardBottom: c.bottom, holeTop: h.top };
    });
    check('a target near the bottom puts the card above it', Math.abs(placed.holeTop - 14 - placed.cardBottom) < 1, JSON.stringify(placed));
    check('no page errors (missing and bottom targets)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function startFromOutside(browser, dist) {
  const s = await openSettings(browser, dist, { query: '&section=general' });
  try {
    // The page has read the request; a tour it wrongly started would show within the pause.
    await deliver(s.page, s.bridge, 'bv:start_section_tour', 'about');
    await s.page.waitForTimeout(500);
    check('bv:start_section_tour "about" does nothing', (await card(s.page)) === null && (await s.page.getAttribute('[data-settings-page]', 'data-settings-page')) === 'general');

    const sent = Date.now();
    s.bridge.emit('bv:start_section_tour', 'llm');
    await waitFor(async () => (await card(s.page)) !== null);
    const waited = Date.now() - sent;
    const first = await card(s.page);
    check('"llm" opens Text enhancement on basic with "1 / 7" "Custom vocabulary"', first?.page === 'llm' && first?.subtab === 'basic' && first?.count === '1 / 7' && first?.title === 'Custom vocabulary', JSON.stringify(first));
    check('the tour starts about 200 ms after the event', waited >= 180, `${waited} ms`);
    for (const [step, subtab] of [
      [3, 'connection'],
      [5, 'modes'],
      [7, 'apps'],
    ]) {
      while ((await card(s.page))?.step < step) await key(s.page, 'ArrowRight');
      const c = await card(s.page);
      check(`step ${step} moves the page to ${subtab}`, c?.step === step && c?.subtab === subtab, JSON.stringify(c));
    }
    await key(s.page, 'Escape');
  } finally {
    await s.close();
  }
  const u = await openSettings(browser, dist, { query: '&section=model&action=tour' });
  try {
    await waitFor(async () => (await card(u.page)) !== null);
    const c = await card(u.page);
    check('action=tour opens with the Recognition tour running', c?.page === 'model' && c?.count === '1 / 3' && c?.title === 'Current model', JSON.stringify(c));
  } finally {
    await u.close();
  }
}

async function blockedStorageAndReducedMotion(browser, dist) {
  const s = await openSettings(browser, dist, { storage: 'blocked', reducedMotion: 'reduce' });
  try {
    await s.page.click('[data-tour-launcher]');
    await settledCard(s.page, 1);
    // Animations and transitions of the overlay (the page's own spinners are not the tour's).
    const tourMotion = () =>
      s.page.evaluate(() =>
        document
          .getAnimations()
          .filter((a) => a.playState === 'running' && a.effect?.target?.closest?.('[data-tour-layer]'))
          .map((a) => `${a.effect.target.className}: ${a.animationName ?? a.transitionProperty}`),
      );
    const moving = await tourMotion();
    await key(s.page, 'ArrowRight');
    await settledCard(s.page, 2);
    const afterStep = await tourMotion();
    check('with reduced motion nothing moves', moving.length === 0 && afterStep.length === 0, JSON.stringify([moving, afterStep]));
    await key(s.page, 'ArrowRight');
    await settledCard(s.page, 3);
    await s.page.click('[data-tour-next]');
    await waitFor(async () => (await card(s.page)) === null);
    check('with storage blocked the tour runs to its end', (await card(s.page)) === null);
    check('with storage blocked the dots stay', (await launcherDotShown(s.page)) === true && (await sidebarDot(s.page, 'advanced')));
    check('no page errors (blocked storage)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

// The one check that a page lost a marker: every step of every built page's tour finds its target.
async function walkAllSteps(browser, dist) {
  const s = await openSettings(browser, dist, { query: '&section=general' });
  try {
    let walked = 0;
    for (const [tour, steps] of TOURS) {
      await s.page.click(`[data-section="${tour}"]`);
      await waitFor(async () => (await s.page.getAttribute('[data-settings-page]', 'data-settings-page')) === tour);
      await s.page.waitForTimeout(100);
      if (await stubShown(s.page)) {
        console.log(`SKIP: walk of the ${tour} tour (${steps.length} steps): the page still shows its stub`);
        continue;
      }
      await s.page.click('[data-tour-launcher]');
      for (const [i, [target, subtab]] of steps.entries()) {
        const c = await settledCard(s.page, i + 1, WAIT_MS);
        check(`walk ${tour} step ${i + 1} finds ${target}`, c?.placement === 'spotlight', JSON.stringify(c));
        if (subtab) check(`walk ${tour} step ${i + 1} is on ${subtab}`, c?.subtab === subtab, JSON.stringify(c));
        walked++;
        await s.page.click('[data-tour-next]');
      }
      await waitFor(async () => (await card(s.page)) === null);
    }
    console.log(`walked ${walked} of 40 steps`);
    check('no page errors (walk)', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function screenshots(browser, dist) {
  mkdirSync(shotsDir, { recursive: true });
  for (const theme of ['dark', 'light', 'cream']) {
    const s = await openSettings(browser, dist, { settings: { theme } });
    try {
      await s.page.click('[data-tour-launcher]');
      await settledCard(s.page, 1);
      await settledShot(s.page, { path: join(shotsDir, `tour-spotlight-${theme}.png`) });
      await key(s.page, 'Escape');
      await s.page.evaluate(() => document.querySelector('[data-tour="adv-history"]').removeAttribute('data-tour'));
      await s.page.click('[data-tour-launcher]');
      await settledCard(s.page, 1);
      await settledShot(s.page, { path: join(shotsDir, `tour-centred-${theme}.png`) });
      check(`screenshots in ${theme}: no page errors`, s.errors.length === 0, s.errors.join('; '));
    } finally {
      await s.close();
    }
  }
}

await runBrowserSuite('guided-tours', checks, async (browser, dist) => {
  await launcherPerPage(browser, dist);
  await tourOnAdvanced(browser, dist);
  await missingAndBottomTargets(browser, dist);
  await startFromOutside(browser, dist);
  await blockedStorageAndReducedMotion(browser, dist);
  await walkAllSteps(browser, dist);
  await screenshots(browser, dist);
});
