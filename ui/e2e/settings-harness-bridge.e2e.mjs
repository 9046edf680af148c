#!/usr/bin/env node
// The settings components' harness page served by the running program
// (BRIMVALE_TEST_UI_DIR pointing at the built gallery) through its loopback
// bridge, in headless Chromium on the simulation: the feedback dialog sends
// send_feedback to the real back end, which has no relay configured, and
// shows that. Needs BRIMVALE_BRIDGE_PORT and BRIMVALE_BRIDGE_TOKEN. The last
// line is "settings-harness-bridge: N passed, N failed".

import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';

const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const failures = [];
let passed = 0;
function check(name, ok, detail) {
  if (ok) passed++;
  else failures.push(`${name}: ${detail}`);
}

async function main() {
  const bridge = bridgeClient();
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
  try {
    const context = await browser.newContext({ viewport: { width: 900, height: 700 }, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
    const page = await context.newPage();
    const errors = [];
    const sent = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('request', (r) => {
      if (r.url().endsWith('/invoke') && r.method() === 'POST') sent.push(JSON.parse(r.postData() ?? '{}'));
    });
    await page.goto(`${bridge.origin}/?page=settings#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
    const served = await page.waitForSelector('[data-open-feedback]', { timeout: 15000 }).then(() => true, () => false);
    check('the bridge serves the harness page', served, await page.content().then((h) => h.slice(0, 300)));
    if (!served) return;
    await page.click('[data-open-feedback]');
    await page.waitForSelector('[data-component="feedback-modal"] textarea');
    await page.fill('[data-component="feedback-modal"] textarea', 'hi');
    await page.click('[data-action="send"]');
    const shown = await page
      .waitForFunction(() => document.querySelector('[data-component="feedback-modal"] .error')?.innerText, null, { timeout: 15000 })
      .then((h) => h.jsonValue(), () => null);
    const feedback = sent.filter((b) => b.cmd === 'engine_command' && b.args?.command === 'send_feedback');
    check('Send sends send_feedback', feedback.length === 1 && feedback[0].args.params.message === 'hi', JSON.stringify(feedback));
    check('the dialog shows that no relay is configured', shown === 'The feedback relay is not configured yet.', JSON.stringify(shown));
    check('no page errors', errors.length === 0, errors.join('; '));
    await context.close();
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
console.log(`settings-harness-bridge: ${passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
