#!/usr/bin/env node
// The settings window's Close button against every page and sub-tab at the
// window's default size (900 x 700), in headless Chromium on the fake bridge:
// at every scroll position from the top to the end, the button's box meets
// no visible part of an interactive element. Needs a built interface in BRIMVALE_UI_OUT_DIR
// or dist/. The last line is "settings-close-clearance: N passed, N failed".

import { createChecks, deliver, runBrowserSuite } from './page-session.mjs';
import { openSettingsPage, waitFor } from './settings-page-open.mjs';

const PAGES = [
  ['general'],
  ['appearance'],
  ['model'],
  ['audio'],
  ['voice_commands', 'commands'],
  ['voice_commands', 'params'],
  ['llm', 'basic'],
  ['llm', 'connection'],
  ['llm', 'modes'],
  ['llm', 'apps'],
  ['performance'],
  ['advanced'],
  ['history'],
  ['about'],
];

/** The least space between a button's icon and its label. */
const ICON_GAP_MIN_PX = 4;

const checks = createChecks();
const { check } = checks;

/**
 * Scrolls the page's content from its top to its end in steps of a third of
 * its height and answers, per scroll position, the visible interactive
 * elements whose visible part meets the Close button's box.
 */
function coveredControls() {
  const content = document.querySelector('.content[data-settings-page]');
  const close = document.querySelector('[data-settings-close]');
  if (!content || !close) return { error: 'no content or no Close button' };
  const button = close.getBoundingClientRect();
  const selector =
    'button, input:not([type="hidden"]), select, textarea, a[href], [role="button"], [role="switch"], [role="checkbox"], [role="tab"], [role="combobox"], [role="slider"], [tabindex]:not([tabindex="-1"])';
  const covered = [];
  const end = content.scrollHeight - content.clientHeight;
  const step = Math.max(1, Math.floor(content.clientHeight / 3));
  for (let top = 0; ; top = Math.min(top + step, end)) {
    content.scrollTop = top;
    const view = content.getBoundingClientRect();
    for (const el of content.querySelectorAll(selector)) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      // Only the part the content's viewport shows can be under the button.
      const seen = { left: Math.max(box.left, view.left), right: Math.min(box.right, view.right), top: Math.max(box.top, view.top), bottom: Math.min(box.bottom, view.bottom) };
      if (seen.left >= seen.right || seen.top >= seen.bottom) continue;
      if (seen.left < button.right && seen.right > button.left && seen.top < button.bottom && seen.bottom > button.top) {
        covered.push(`at ${top}px: ${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 40)}"`);
      }
    }
    if (top >= end) break;
  }
  return { covered };
}

/**
 * The visible buttons of the page whose icon and label are closer than
 * `min` px (or overlap): an icon before, after, above or below its label.
 */
function gluedIcons(min) {
  const glued = [];
  for (const button of document.querySelectorAll('button, [role="button"]')) {
    const icon = button.querySelector('svg');
    if (!icon || button.getClientRects().length === 0) continue;
    const walker = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    let label = null;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.textContent.trim() === '' || node.parentElement?.closest('svg')) continue;
      range.selectNodeContents(node);
      const rect = range.getBoundingClientRect();
      if (rect.width === 0) continue;
      label = label
        ? { left: Math.min(label.left, rect.left), right: Math.max(label.right, rect.right), top: Math.min(label.top, rect.top), bottom: Math.max(label.bottom, rect.bottom) }
        : { left: rect.left, right: rect.right, top: rect.top, bottom: rect.bottom };
    }
    if (!label) continue;
    const box = icon.getBoundingClientRect();
    if (box.width === 0) continue;
    const gap =
      box.right <= label.left + 1 ? label.left - box.right
      : label.right <= box.left + 1 ? box.left - label.right
      : box.bottom <= label.top + 1 ? label.top - box.bottom
      : label.bottom <= box.top + 1 ? box.top - label.bottom
      : -1;
    if (gap < min) glued.push(`"${button.textContent.trim().slice(0, 30)}" (${gap.toFixed(1)} px)`);
  }
  return glued;
}

async function settledHeight(page) {
  let last = -1;
  let steady = 0;
  await waitFor(async () => {
    const height = await page.evaluate(() => document.querySelector('.content[data-settings-page]')?.scrollHeight ?? 0);
    steady = height === last ? steady + 1 : 0;
    last = height;
    return steady >= 8;
  });
}

await runBrowserSuite('settings-close-clearance', checks, async (browser, dist) => {
  for (const [section, subtab] of PAGES) {
    const name = subtab ? `${section}:${subtab}` : section;
    const session = await openSettingsPage(browser, dist, { section });
    try {
      const { page, bridge } = session;
      if (subtab) {
        await deliver(page, bridge, 'bv:navigate_settings_section', name);
        await waitFor(() => page.evaluate((s) => document.querySelector('.content')?.getAttribute('data-subtab') === s, subtab));
      }
      await settledHeight(page);
      const glued = await page.evaluate(gluedIcons, ICON_GAP_MIN_PX);
      check(`${name}: every icon button keeps a gap between its icon and its label`, glued.length === 0, glued.join(', '));
      const result = await page.evaluate(coveredControls);
      check(`${name}: nothing interactive under the Close button at any scroll position`, !result.error && result.covered.length === 0,
        result.error ?? result.covered.join(', '));
    } finally {
      await session.close();
    }
  }
});
