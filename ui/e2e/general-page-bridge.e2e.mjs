#!/usr/bin/env node
// The General page's global hotkeys against the running program on the
// simulation, the page in headless Chromium and the keys pressed on the
// simulated keyboard (/sim/key): the page's own refusals, a real capture of
// the repeat shortcut, Escape, the presets, the back end's overlap refusal,
// the threshold, clearing, a hidden page cancelling its capture and the
// Enable switch. settings.json is read from BRIMVALE_DATA_DIR.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> BRIMVALE_DATA_DIR=<dir> node e2e/general-page-bridge.e2e.mjs
//
// The last line is "general-page-bridge: N passed, N failed".

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';
import { createChecks } from './page-session.mjs';

const { origin, token, headers, sim } = bridgeClient();
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const dataDir = process.env.BRIMVALE_DATA_DIR ?? '';

const NEED_MODIFIER = 'Combination must contain at least one modifier (Ctrl, Alt, Shift, Super, or CapsLock)';
const NEED_KEY = 'Add a regular key — a letter, number or F-key (modifiers alone are not enough)';
const OVERLAP = 'This combination overlaps your other hotkey — one must not be part of the other.';
const MODIFIER_ONLY =
  'Modifier-only is unreliable — the desktop can act on a held modifier on its own (Super often opens its overview) and cut the recording. Add a regular key (e.g. Ctrl + Alt + V).';
const LANGUAGE_SWITCH =
  'This combo is a common keyboard-layout shortcut of the desktop — holding it can switch the layout and cut the recording. Add a regular key (e.g. Ctrl + Alt + V).';
const COMMON_SHORTCUT = 'This is a well-known shortcut (copy/paste, etc.) — binding it to dictation will shadow it inside apps.';
// The capture polls every 5 ms and reports held keys every 50 ms.
const HOLD_MS = 250;

const checks = createChecks();
const { failures, check } = checks;

async function waitFor(predicate, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate().catch(() => false);
    if (value) return value;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
}
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const stored = () => JSON.parse(readFileSync(join(dataDir, 'settings.json'), 'utf8'));

/** The bridge's event stream, collected from now on. */
async function eventStream() {
  const seen = [];
  const controller = new AbortController();
  const response = await fetch(`${origin}/events`, { headers, signal: controller.signal });
  void (async () => {
    const decoder = new TextDecoder();
    let buffer = '';
    try {
      for await (const chunk of response.body) {
        buffer += decoder.decode(chunk, { stream: true });
        let end;
        while ((end = buffer.indexOf('\n\n')) !== -1) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          for (const line of block.split('\n')) if (line.startsWith('data: ')) seen.push(JSON.parse(line.slice(6)));
        }
      }
    } catch {
      // Closed by the test.
    }
  })();
  return { names: () => seen.map((e) => e.event), close: () => controller.abort() };
}

async function main() {
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const events = await eventStream();
  try {
    const context = await browser.newContext({ viewport: { width: 900, height: 1400 }, extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const sent = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/invoke')) sent.push(request.postDataJSON());
    });
    const calls = (cmd) => sent.filter((b) => b?.cmd === cmd).map((b) => b.args);
    const text = (selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.trim() ?? null, selector);
    const texts = (selector) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent.trim()), selector);
    const click = (selector) => page.evaluate((s) => document.querySelector(s)?.click(), selector);
    const error = (row) => text(`[data-hotkey-row="${row}"] [data-error]`);
    const badges = (row) => texts(`[data-hotkey-row="${row}"] [data-badges] kbd`);
    const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

    /** Starts a capture in `row` and waits until the back end runs it. */
    async function startCapture(row) {
      const before = calls('start_key_capture').length;
      await click(`[data-record="${row}"]`);
      await waitFor(async () => calls('start_key_capture').length > before && (await text(`[data-capture-panel="${row}"]`)) !== null);
      // The answer to start_key_capture: the capture thread polls from then on.
      await pause(150);
    }
    async function press(keys) {
      for (const key of keys) {
        await sim('key', { key, down: true });
        await pause(20);
      }
      await pause(HOLD_MS);
      for (const key of [...keys].reverse()) await sim('key', { key, down: false });
    }

    await page.goto(`${origin}/?mode=settings&section=general#token=${token}&label=settings`, { waitUntil: 'load' });
    check('the hotkeys section shows', Boolean(await waitFor(async () => (await badges('record')).length > 0, 30_000)), await page.content());
    check('stored ctrl, shift, space shows its badges', same(await badges('record'), ['Ctrl', 'Shift', 'Space']), JSON.stringify(await badges('record')));

    // A preset registers and stores without a capture.
    await click('[data-preset="Ctrl+Shift"]');
    check('preset Ctrl+Shift registers', Boolean(await waitFor(async () => calls('update_recording_hotkey').some((a) => a.hotkey === 'Ctrl+Shift'))), JSON.stringify(calls('update_recording_hotkey')));
    check('preset Ctrl+Shift is stored', Boolean(await waitFor(async () => same(stored().hotkey_combination, ['ctrl', 'shift']) && stored().hotkeys_enabled === true)), JSON.stringify(stored()));
    check('no capture for a preset', calls('start_key_capture').length === 0);
    await click('[data-preset="Alt+Shift"]');
    check('Alt+Shift shows the keyboard-layout advisory', Boolean(await waitFor(async () => (await text('[data-advisory]')) === LANGUAGE_SWITCH)), await text('[data-advisory]'));
    await waitFor(async () => same(stored().hotkey_combination, ['alt', 'shift']));

    // Only a letter for the recording hotkey.
    const registrations = calls('update_recording_hotkey').length;
    const before = readFileSync(join(dataDir, 'settings.json'), 'utf8');
    await startCapture('record');
    await press(['v']);
    check('a letter alone needs a modifier', Boolean(await waitFor(async () => (await error('record')) === NEED_MODIFIER)), await error('record'));
    await pause(200);
    check('a letter alone is not sent', calls('update_recording_hotkey').length === registrations, JSON.stringify(calls('update_recording_hotkey')));
    check('a letter alone changes no setting', readFileSync(join(dataDir, 'settings.json'), 'utf8') === before);

    // Ctrl+Alt: accepted for the recording hotkey, with the modifier-only advisory.
    await startCapture('record');
    await press(['ctrl', 'alt']);
    check('Ctrl+Alt registers as the recording hotkey', Boolean(await waitFor(async () => calls('update_recording_hotkey').at(-1)?.hotkey === 'Ctrl+Alt')), JSON.stringify(calls('update_recording_hotkey')));
    check('Ctrl+Alt is stored', Boolean(await waitFor(async () => same(stored().hotkey_combination, ['ctrl', 'alt']))), JSON.stringify(stored().hotkey_combination));
    check('Ctrl+Alt shows the modifier-only advisory', Boolean(await waitFor(async () => (await text('[data-advisory]')) === MODIFIER_ONLY)), await text('[data-advisory]'));

    // Ctrl+Alt for the cancel shortcut needs a regular key.
    await startCapture('cancel');
    await press(['ctrl', 'alt']);
    check('Ctrl+Alt for cancel needs a regular key', Boolean(await waitFor(async () => (await error('cancel')) === NEED_KEY)), await error('cancel'));

    // Ctrl+Alt+V for cancel overlaps the recording hotkey Ctrl+Alt: the back end refuses it.
    await startCapture('cancel');
    await press(['ctrl', 'alt', 'v']);
    check('the overlap is refused readably', Boolean(await waitFor(async () => (await error('cancel')) === OVERLAP)), await error('cancel'));
    check('the refused cancel shortcut was sent', calls('update_cancel_hotkey').some((a) => a.hotkey === 'Ctrl+Alt+V'), JSON.stringify(calls('update_cancel_hotkey')));
    check('cancel_hotkey stays empty', (stored().cancel_hotkey ?? '') === '', JSON.stringify(stored().cancel_hotkey));

    // A real capture of the repeat shortcut: the held keys show while held.
    await startCapture('repeat');
    for (const key of ['ctrl', 'alt', 'r']) {
      await sim('key', { key, down: true });
      await pause(20);
    }
    check('held keys show as badges', Boolean(await waitFor(async () => same(await texts('[data-capture-panel] kbd'), ['Ctrl', 'Alt', 'R']))), JSON.stringify(await texts('[data-capture-panel] kbd')));
    for (const key of ['r', 'alt', 'ctrl']) await sim('key', { key, down: false });
    check('the repeat shortcut is registered', Boolean(await waitFor(async () => calls('update_repeat_hotkey').at(-1)?.hotkey === 'Ctrl+Alt+R')), JSON.stringify(calls('update_repeat_hotkey')));
    check('the repeat shortcut is stored', Boolean(await waitFor(async () => stored().repeat_last_hotkey === 'Ctrl+Alt+R')), JSON.stringify(stored().repeat_last_hotkey));
    check('its badges and check mark show', Boolean(await waitFor(async () => same(await badges('repeat'), ['Ctrl', 'Alt', 'R']) && (await text('[data-hotkey-row="repeat"] [data-success]')) !== null)));

    // Escape ends a capture with no message and no change.
    const repeats = calls('update_repeat_hotkey').length;
    await startCapture('repeat');
    await press(['escape']);
    check('Escape ends the capture', Boolean(await waitFor(async () => (await text('[data-capture-panel]')) === null)));
    check('Escape leaves no message', (await texts('[data-error]')).length === 0, JSON.stringify(await texts('[data-error]')));
    check('Escape changes nothing', calls('update_repeat_hotkey').length === repeats && stored().repeat_last_hotkey === 'Ctrl+Alt+R');

    // Ctrl+V shows the common-shortcut advisory; clearing removes it.
    await startCapture('repeat');
    await press(['ctrl', 'v']);
    check('Ctrl+V shows its advisory', Boolean(await waitFor(async () => (await text('[data-hotkey-row="repeat"] [data-advisory]')) === COMMON_SHORTCUT)), await text('[data-hotkey-row="repeat"] [data-advisory]'));
    await click('[data-clear="repeat"]');
    check('clearing sends the empty shortcut', Boolean(await waitFor(async () => calls('update_repeat_hotkey').at(-1)?.hotkey === '')), JSON.stringify(calls('update_repeat_hotkey')));
    check('clearing shows Not set', Boolean(await waitFor(async () => (await text('[data-hotkey-row="repeat"] [data-not-set]')) === 'Not set')));
    check('clearing removes the advisory', (await text('[data-hotkey-row="repeat"] [data-advisory]')) === null);
    check('clearing stores the empty shortcut', Boolean(await waitFor(async () => stored().repeat_last_hotkey === '')), JSON.stringify(stored().repeat_last_hotkey));

    // The short-tap threshold (the mode is hybrid).
    for (const [entered, wanted] of [
      ['40', 100],
      ['5000', 1000],
      ['', 300],
    ]) {
      await page.fill('#hotkeyHybridTapMs', entered);
      await page.dispatchEvent('#hotkeyHybridTapMs', 'change');
      check(`threshold "${entered}" stores ${wanted}`, Boolean(await waitFor(async () => stored().hotkey_hybrid_tap_ms === wanted)), JSON.stringify(stored().hotkey_hybrid_tap_ms));
      check(`threshold "${entered}" shows ${wanted}`, (await page.inputValue('#hotkeyHybridTapMs')) === String(wanted), await page.inputValue('#hotkeyHybridTapMs'));
    }

    // A capture whose page turns hidden is cancelled, and the hotkeys work again.
    await startCapture('cancel');
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    check('a hidden page cancels its capture', Boolean(await waitFor(async () => calls('cancel_key_capture').length > 0)));
    await page.evaluate(() => delete document.visibilityState);
    await pause(300);
    await sim('key', { key: 'ctrl', down: true });
    await sim('key', { key: 'alt', down: true });
    check('Ctrl+Alt starts a recording again', Boolean(await waitFor(async () => events.names().includes('bv:recording_started'))), JSON.stringify(events.names().filter((n) => n.startsWith('bv:'))));
    await pause(500);
    await sim('key', { key: 'alt', down: false });
    await sim('key', { key: 'ctrl', down: false });
    await waitFor(async () => events.names().includes('bv:recording_stopped'));

    // Turning the hotkeys off.
    await click('#hotkeysEnabled');
    check('off unregisters the recording hotkey', Boolean(await waitFor(async () => calls('update_recording_hotkey').at(-1)?.hotkey === '')), JSON.stringify(calls('update_recording_hotkey')));
    check('off is stored', Boolean(await waitFor(async () => stored().hotkeys_enabled === false)), JSON.stringify(stored().hotkeys_enabled));
    check('off hides the rest of the section', (await text('[data-hotkey-row="record"]')) === null && (await text('[data-hotkey-row="repeat"]')) === null);
    check('no page errors', errors.length === 0, errors.join('; '));
    await context.close();
  } finally {
    events.close();
    await browser.close();
  }
}

try {
  await main();
} catch (e) {
  failures.push(`unexpected error: ${e.stack ?? e}`);
}
for (const f of failures) console.error(`FAIL: ${f}`);
console.log(`general-page-bridge: ${checks.passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
