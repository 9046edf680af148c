#!/usr/bin/env node
// End-to-end check of the interface against a running back end, through its
// loopback bridge, in Debian's headless Chromium.
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> node e2e/bridge.e2e.mjs
//
// Optional: CHROMIUM_PATH (default /usr/bin/chromium),
//           BRIMVALE_E2E_SCREENSHOT=<file.png> to keep a picture of the page.
//
// Exit code 0 when a fresh main page shows the splash view, its first
// engine command (`get_e2e_mode`) came back through the bridge, its title is one zero-width space,
// style attributes (parsed and set by script) apply, and the page's content
// security policy reported no violation; and, when the back end has a
// simulated shell, a window created by the main page gets a page of its own
// that stands for it and goes away with it; 1 otherwise. The last line is
// "e2e: N passed, N failed".

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { followShellWindows } from './window-pages.mjs';
import { settledShot } from './page-session.mjs';

const OVERALL_TIMEOUT_MS = 30_000;
const LAUNCH_TIMEOUT_MS = 15_000;
const NAVIGATION_TIMEOUT_MS = 10_000;
const POLL_INTERVAL_MS = 100;
const EXPECTED_VIEW = 'splash';
const ENGINE_FAILURE = /\[Engine\] Command '[^']+' failed: (.*)/;
// The window the main page creates to check the harness follows the shell.
const CREATED_WINDOW = 'about';
const LABEL_STORAGE_KEY = 'brimvale.bridge_label';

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
let follower = null;

async function cleanUp() {
  await follower?.stop();
  follower = null;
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

async function readRoot(page) {
  return page.evaluate(() => {
    const root = document.querySelector('[data-view]');
    return root ? { view: root.getAttribute('data-view'), automatedRun: root.getAttribute('data-automated-run') } : null;
  });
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

  // Every refusal of the page's content security policy, from the first script on.
  await context.addInitScript(() => {
    window.__bvViolations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__bvViolations.push(`${e.violatedDirective} ${e.blockedURI || '(inline)'}`),
    );
  });
  const page = context.pages()[0] ?? (await context.newPage());
  let ipcError = null;
  page.on('console', (m) => {
    pageLog.push(`[console.${m.type()}] ${m.text()}`);
    ipcError ??= ENGINE_FAILURE.exec(m.text())?.[1] ?? null;
  });
  page.on('pageerror', (e) => pageLog.push(`[page error] ${e.message}`));
  page.on('requestfailed', (r) => pageLog.push(`[request failed] ${r.method()} ${r.url()} ${r.failure()?.errorText}`));

  let response;
  try {
    // The page stands for the main window, as the shell's own page would.
    response = await page.goto(`${origin}/#token=${token}&label=main`, {
      waitUntil: 'domcontentloaded',
      timeout: NAVIGATION_TIMEOUT_MS,
    });
  } catch (e) {
    throw new Failure(`could not load ${origin}/: ${e.message.split('\n')[0]}`);
  }
  if (!response || !response.ok()) {
    throw new Failure(`GET ${origin}/ answered HTTP ${response?.status() ?? 'nothing'}`);
  }

  // Wait for the answer to the page's first engine command or for a failed
  // one, whichever comes first.
  let root = null;
  for (;;) {
    root = await readRoot(page);
    if (root?.automatedRun || ipcError) break;
    await page.waitForTimeout(POLL_INTERVAL_MS);
  }

  // Views size and place things through style attributes: both forms must apply.
  const styles = await page.evaluate(async () => {
    const parsedHost = document.createElement('div');
    parsedHost.innerHTML = '<div style="width: 37px; opacity: 0.5"></div>';
    document.body.appendChild(parsedHost);
    const scripted = document.createElement('div');
    scripted.style.width = '41px';
    scripted.setAttribute('style', `${scripted.getAttribute('style')} position: absolute; left: 12px;`);
    document.body.appendChild(scripted);
    await new Promise((resolve) => setTimeout(resolve, 50));
    const parsed = getComputedStyle(parsedHost.firstElementChild);
    const set = getComputedStyle(scripted);
    const result = {
      parsed: `${parsed.width} ${parsed.opacity}`,
      scripted: `${set.width} ${set.left}`,
      title: document.title,
      violations: window.__bvViolations ?? ['(violation recorder missing)'],
    };
    parsedHost.remove();
    scripted.remove();
    return result;
  });

  const windowFailures = await checkCreatedWindowPage(page);

  if (screenshotPath) {
    await settledShot(page, { path: screenshotPath });
    console.log(`screenshot: ${screenshotPath}`);
  }

  const failures = [...windowFailures];
  if (ipcError) failures.push(`an engine command of the page failed: "${ipcError}"`);
  if (root?.view !== EXPECTED_VIEW) {
    failures.push(root === null ? 'the page has no [data-view] root' : `the root shows "${root.view}", expected "${EXPECTED_VIEW}"`);
  }
  if (page.url().includes(token)) failures.push('the bridge token is still visible in the page URL');
  if (styles.parsed !== '37px 0.5') failures.push(`a parsed style attribute did not apply: ${styles.parsed}`);
  if (styles.scripted !== '41px 12px') failures.push(`a style set by script did not apply: ${styles.scripted}`);
  if (styles.title !== '\u200b') failures.push(`the title is ${JSON.stringify(styles.title)}, not one U+200B`);
  if (styles.violations.length > 0) {
    failures.push(`content security policy violations: ${styles.violations.join('; ')}`);
  }
  if (failures.length > 0) throw new Failure(failures.join('; '));
}

async function invokeAs(window, cmd, args) {
  const res = await fetch(`${origin}/invoke`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd, args, window }),
  });
  return res.json();
}

// A window that the main page creates gets a page that stands for it (its
// label taken from the fragment) and loses it when the window is destroyed.
async function checkCreatedWindowPage(mainPage) {
  follower = await followShellWindows(context, { origin, token, log: (line) => pageLog.push(line) });
  if (follower === null) {
    console.log('windows: the back end has no simulated shell; window pages not checked');
    return [];
  }
  follower.adopt('main', mainPage);
  follower.start();
  const created = await invokeAs('main', 'plugin:webview|create_webview_window', {
    options: { label: CREATED_WINDOW, url: 'index.html', title: 'About', width: 480, height: 360, visible: false },
  });
  if (!created.ok) return [`creating the window "${CREATED_WINDOW}" failed: ${created.error}`];
  if (!(await follower.waitFor(CREATED_WINDOW))) return [`no page was opened for the window "${CREATED_WINDOW}"`];
  const page = follower.pages.get(CREATED_WINDOW);
  let seen = null;
  for (let i = 0; i < NAVIGATION_TIMEOUT_MS / POLL_INTERVAL_MS; i++) {
    seen = await page
      .evaluate((key) => ({ label: sessionStorage.getItem(key), root: document.querySelector('[data-view]') !== null }), LABEL_STORAGE_KEY)
      .catch(() => null);
    if (seen?.root) break;
    await page.waitForTimeout(POLL_INTERVAL_MS);
  }
  const failures = [];
  if (seen?.label !== CREATED_WINDOW) failures.push(`the page of "${CREATED_WINDOW}" stands for ${JSON.stringify(seen?.label)}`);
  if (!seen?.root) failures.push(`the page of "${CREATED_WINDOW}" shows no [data-view] root`);
  if (page.url().includes(token)) failures.push(`the bridge token is still visible in the URL of "${CREATED_WINDOW}"`);
  const destroyed = await invokeAs('main', 'plugin:window|destroy', { label: CREATED_WINDOW });
  if (!destroyed.ok) failures.push(`destroying "${CREATED_WINDOW}" failed: ${destroyed.error}`);
  else if (!(await follower.waitFor(CREATED_WINDOW, false))) failures.push(`the page of "${CREATED_WINDOW}" outlived its window`);
  if (failures.length === 0) console.log(`windows: the page of "${CREATED_WINDOW}" came and went with its window`);
  return failures;
}

try {
  await run();
  clearTimeout(overall);
  await cleanUp();
  console.log(`ok: the page shows "${EXPECTED_VIEW}" and talks to the back end through the bridge at ${origin}`);
  finish([]);
} catch (e) {
  clearTimeout(overall);
  if (pageLog.length > 0) console.error(`page log:\n${pageLog.join('\n')}`);
  await cleanUp();
  finish([e instanceof Failure ? e.message : `unexpected error: ${e.stack ?? e}`]);
}
