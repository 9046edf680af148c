#!/usr/bin/env node
// End-to-end check of the interface against a running back end, through its
// loopback bridge, in Debian's headless Chromium.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> node e2e/bridge.e2e.mjs
//
// Optional: CHROMIUM_PATH (default /usr/bin/chromium),
//           BRIMVALE_E2E_SCREENSHOT=<file.png> to keep a picture of the page.
//
// The back end must answer `is_portable` with false. Exit code 0 when the
// page shows that answer and no IPC error, 1 otherwise; the last line is
// "e2e: N passed, N failed".

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const OVERALL_TIMEOUT_MS = 30_000;
const LAUNCH_TIMEOUT_MS = 15_000;
const NAVIGATION_TIMEOUT_MS = 10_000;
const POLL_INTERVAL_MS = 100;
const EXPECTED_PORTABLE = 'Portable: no';

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

class Failure extends Error {}

function finish(failures) {
  for (const f of failures) console.error(`FAIL: ${f}`);
  const failed = failures.length > 0 ? 1 : 0;
  console.log(`e2e: ${1 - failed} passed, ${failed} failed`);
  process.exit(failed);
}

const port = process.env.BRIMVALE_BRIDGE_PORT ?? '';
const token = process.env.BRIMVALE_BRIDGE_TOKEN ?? '';
if (!/^\d+$/.test(port) || token === '') {
  finish([
    'BRIMVALE_BRIDGE_PORT and BRIMVALE_BRIDGE_TOKEN must name the running bridge ' +
      '(the back end writes them to <data_dir>/ipc-bridge.json when started with BRIMVALE_IPC_BRIDGE=1)',
  ]);
}

const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const screenshotPath = process.env.BRIMVALE_E2E_SCREENSHOT || '';
const origin = `http://127.0.0.1:${port}`;
const pageLog = [];
let context = null;
let userDataDir = null;

async function cleanUp() {
  await context?.close().catch(() => {});
  context = null;
  if (userDataDir) await rm(userDataDir, { recursive: true, force: true }).catch(() => {});
  userDataDir = null;
}

const overall = setTimeout(async () => {
  console.error(`page log:\n${pageLog.join('\n') || '(empty)'}`);
  await Promise.race([cleanUp(), new Promise((r) => setTimeout(r, 2000))]);
  finish([`the check did not finish within ${OVERALL_TIMEOUT_MS / 1000} s`]);
}, OVERALL_TIMEOUT_MS);

async function readTestId(page, id) {
  const element = page.locator(`[data-testid=${id}]`);
  if ((await element.count()) === 0) return null;
  return (await element.first().textContent())?.trim() ?? '';
}

async function run() {
  userDataDir = await mkdtemp(join(tmpdir(), 'brimvale-e2e-'));
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath,
      headless: true,
      args: CHROMIUM_ARGS,
      timeout: LAUNCH_TIMEOUT_MS,
      // Navigation and asset requests cannot carry the token themselves; the
      // page's own calls add it from the #token fragment as well.
      extraHTTPHeaders: { Authorization: `Bearer ${token}` },
    });
  } catch (e) {
    throw new Failure(`could not start Chromium at ${executablePath}: ${e.message.split('\n')[0]}`);
  }

  const page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (m) => pageLog.push(`[console.${m.type()}] ${m.text()}`));
  page.on('pageerror', (e) => pageLog.push(`[page error] ${e.message}`));
  page.on('requestfailed', (r) => pageLog.push(`[request failed] ${r.method()} ${r.url()} ${r.failure()?.errorText}`));

  let response;
  try {
    response = await page.goto(`${origin}/#token=${token}`, {
      waitUntil: 'domcontentloaded',
      timeout: NAVIGATION_TIMEOUT_MS,
    });
  } catch (e) {
    throw new Failure(`could not load ${origin}/: ${e.message.split('\n')[0]}`);
  }
  if (!response || !response.ok()) {
    throw new Failure(`GET ${origin}/ answered HTTP ${response?.status() ?? 'nothing'}`);
  }

  // Wait for the answer or for an IPC error, whichever comes first.
  let portable = null;
  let ipcError = null;
  for (;;) {
    portable = await readTestId(page, 'portable-status');
    ipcError = await readTestId(page, 'ipc-error');
    if (portable === EXPECTED_PORTABLE || ipcError) break;
    await page.waitForTimeout(POLL_INTERVAL_MS);
  }

  if (screenshotPath) {
    await page.screenshot({ path: screenshotPath });
    console.log(`screenshot: ${screenshotPath}`);
  }

  const failures = [];
  if (ipcError) failures.push(`the page shows an IPC error: "${ipcError}"`);
  if (portable !== EXPECTED_PORTABLE) {
    failures.push(
      portable === null
        ? 'the page has no [data-testid=portable-status] element'
        : `[data-testid=portable-status] shows "${portable}", expected "${EXPECTED_PORTABLE}"`,
    );
  }
  if (page.url().includes(token)) failures.push('the bridge token is still visible in the page URL');
  if (failures.length > 0) throw new Failure(failures.join('; '));
}

try {
  await run();
  clearTimeout(overall);
  await cleanUp();
  console.log(`ok: the page shows "${EXPECTED_PORTABLE}" through the bridge at ${origin}`);
  finish([]);
} catch (e) {
  clearTimeout(overall);
  if (pageLog.length > 0) console.error(`page log:\n${pageLog.join('\n')}`);
  await cleanUp();
  finish([e instanceof Failure ? e.message : `unexpected error: ${e.stack ?? e}`]);
}
