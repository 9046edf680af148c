#!/usr/bin/env node
// Where an element of a page lies in its window, measured in headless
// Chromium against the running program, for the real-shell cases that click
// it through XTEST. The page is laid out as the GTK shell lays it out at a
// page zoom Z in a W x H window: a viewport of W/Z x H/Z CSS pixels, the
// answer scaled by Z. When given, the navigation target is sent to the
// page's window first (the same request scrolls the real window alike).
//
//   BRIMVALE_BRIDGE_PORT=<port> BRIMVALE_BRIDGE_TOKEN=<hex> node e2e/measure-place.mjs \
//     '<query>' '<label>' '<selector>' <W> <H> <Z> ['<event>' '<payload>' '<ready selector>' ['<selector>'...]]
//
// Prints one line {"x": .., "y": ..}: the element's middle in window pixels;
// with further selectors after the ready one, a line holding the list of
// every selector's middle, in order, all measured on the same page.

import { chromium } from 'playwright-core';
import { bridgeClient } from './bridge-client.mjs';

const [query, label, selector, width, height, zoom, event, payload, ready, ...more] = process.argv.slice(2);
const z = Number(zoom);
const { origin, token, headers } = bridgeClient();
const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const SETTLE_MS = 1500;

const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
try {
  const context = await browser.newContext({
    viewport: { width: Math.round(Number(width) / z), height: Math.round(Number(height) / z) },
    extraHTTPHeaders: { Authorization: `Bearer ${token}` },
  });
  const page = await context.newPage();
  await page.goto(`${origin}/${query}#token=${token}&label=${label}`, { waitUntil: 'load' });
  await page.waitForSelector(ready || selector, { timeout: 120_000 });
  if (event) {
    await page.waitForTimeout(SETTLE_MS);
    await fetch(`${origin}/emit`, { method: 'POST', headers, body: JSON.stringify({ event, payload: JSON.parse(payload ?? 'null'), window: label }) });
    for (const s of [selector, ...more]) await page.waitForSelector(s, { timeout: 30_000 });
    await page.waitForTimeout(SETTLE_MS);
  }
  const places = [];
  for (const s of [selector, ...more]) {
    const box = await page.evaluate((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    }, s);
    places.push({ x: Math.round(box.x * z), y: Math.round(box.y * z) });
  }
  console.log(JSON.stringify(more.length ? places : places[0]));
} finally {
  await browser.close();
}
