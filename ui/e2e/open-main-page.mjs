#!/usr/bin/env node
// Opens the interface as the main window's page in headless Chromium through
// a running back end's bridge and keeps it open, so a test can watch what the
// page does to its windows from the back end's side.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> [BRIMVALE_HOLD_MS=<ms>] node e2e/open-main-page.mjs
//
// Prints "page open" once the root view is mounted (the page's console goes to
// standard error as it comes), and exits with status 0 after the hold time
// (ten seconds unless set), or with status 1 when the page could not be opened.

import { chromium } from 'playwright-core';

const port = process.env.BRIMVALE_BRIDGE_PORT ?? '';
const token = process.env.BRIMVALE_BRIDGE_TOKEN ?? '';
const holdMs = Number(process.env.BRIMVALE_HOLD_MS ?? 10_000);
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

let browser = null;
let status = 0;
try {
  browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  const context = await browser.newContext({ extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
  const page = await context.newPage();
  // Printed as they come, so a test that gives up on the page still sees them.
  page.on('console', (m) => console.error(`[console.${m.type()}] ${m.text()}`));
  page.on('pageerror', (e) => console.error(`[page error] ${e.message}`));
  await page.goto(`http://127.0.0.1:${port}/#token=${token}&label=main`, { waitUntil: 'load', timeout: 15_000 });
  await page.waitForSelector('[data-view]', { timeout: 15_000 });
  console.log('page open');
  await page.waitForTimeout(holdMs);
} catch (e) {
  console.error(`could not open the page: ${e.message.split('\n')[0]}`);
  status = 1;
} finally {
  await browser?.close().catch(() => {});
}
process.exit(status);
