#!/usr/bin/env node
// The settings window's floating Close button against every page and sub-tab
// at the window's default size (900 x 700), in headless Chromium on the fake
// bridge: once the page is scrolled to its end, the button's box overlaps no
// visible interactive element. Needs a built interface in BRIMVALE_UI_OUT_DIR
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

const checks = createChecks();
const { check } = checks;

/**
 * Scrolls the page's content to its end once its height has stopped growing
 * (sections fill in as their answers arrive), then answers the interactive
 * elements whose boxes meet the Close button's box.
 */
function coveredControls() {
  const content = document.querySelector('.content[data-settings-page]');
  const close = document.querySelector('[data-settings-close]');
  if (!content || !close) return { error: 'no content or no Close button' };
  content.scrollTop = content.scrollHeight;
  const button = close.getBoundingClientRect();
  const interactive = content.querySelectorAll(
    'button, input:not([type="hidden"]), select, textarea, a[href], [role="button"], [role="switch"], [role="checkbox"], [role="tab"], [role="combobox"], [role="slider"], [tabindex]:not([tabindex="-1"])',
  );
  const covered = [];
  for (const el of interactive) {
    const box = el.getBoundingClientRect();
    if (box.width === 0 || box.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
    const meets = box.left < button.right && box.right > button.left && box.top < button.bottom && box.bottom > button.top;
    if (meets) covered.push(`${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 40)}"`);
  }
  return { covered, scrolled: content.scrollHeight > content.clientHeight };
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
      const result = await page.evaluate(coveredControls);
      check(`${name}: nothing interactive under the Close button at the end`, !result.error && result.covered.length === 0,
        result.error ?? result.covered.join(', '));
    } finally {
      await session.close();
    }
  }
});
