#!/usr/bin/env node
// The History page of the settings window in headless Chromium against the
// fake bridge: the empty states, paging and endless scrolling, the store's
// races (a new entry during a load and during a search, an older search
// answer arriving late), re-processing with its provenance line, and texts
// shown as text. Writes the page's screenshots (empty page, a list of two
// days, an entry opened with its original, the rule form and the editor) per
// theme to BRIMVALE_UI_SHOTS_DIR (default <repository>/build/ui-shots). Needs
// a built interface in BRIMVALE_UI_OUT_DIR or dist/. The last line is
// "history-page: N passed, N failed".

import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeBridge } from './fake-bridge.mjs';
import { backEnd, countBridgeEvents, createChecks, deliver, runBrowserSuite, settledShot } from './page-session.mjs';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
const shotsDir = resolve(process.env.BRIMVALE_UI_SHOTS_DIR || join(uiDir, '..', 'build', 'ui-shots'));
const VIEWPORT = { width: 900, height: 700 };
const WAIT_MS = 30_000;
const THEMES = ['dark', 'light', 'cream'];
const BASE_SETTINGS = { theme: 'dark', language: 'en', updater_auto_check_enabled: false, onboarding_completed: true, hotkey_combination: ['ctrl', 'alt'] };

const checks = createChecks();
const { check } = checks;

const DAY_MS = 86_400_000;
const entry = (id, fields = {}) => ({
  id,
  timestamp: new Date(Date.now() - (fields.ago ?? 0)).toISOString(),
  text: `Entry number ${id}`,
  raw_text: null,
  language: 'en',
  model_id: 'tiny',
  service: 'whisper-cpp',
  duration_secs: 3.2,
  is_starred: false,
  audio_path: null,
  audio_exists: false,
  llm_mode: null,
  llm_provider: null,
  llm_model: null,
  ...fields,
});
const ok = (value) => ({ ok: true, value });
/** A promise the test settles later: `answer(value)` gives the command its reply. */
function held() {
  let answer;
  const promise = new Promise((r) => (answer = r));
  return { promise, answer };
}


/** A second of a 440 Hz tone as a 16 kHz mono 16-bit WAV, base64. */
function toneWav() {
  const rate = 16_000;
  const samples = rate;
  const data = Buffer.alloc(44 + samples * 2);
  data.write('RIFF', 0);
  data.writeUInt32LE(36 + samples * 2, 4);
  data.write('WAVEfmt ', 8);
  data.writeUInt32LE(16, 16);
  data.writeUInt16LE(1, 20);
  data.writeUInt16LE(1, 22);
  data.writeUInt32LE(rate, 24);
  data.writeUInt32LE(rate * 2, 28);
  data.writeUInt16LE(2, 32);
  data.writeUInt16LE(16, 34);
  data.write('data', 36);
  data.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * 440 * i) / rate) * (i / samples)), 44 + i * 2);
  return data.toString('base64');
}

const today = new Date();
const isoDay = (offset) => {
  const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() - offset);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};
const ACTIVITY = [0, 1, 4, 0, 2, 0, 8];
const RICH_STATS = {
  today_count: 3,
  today_duration: 95,
  today_words: 240,
  month_count: 40,
  month_duration: 3660,
  total_count: 120,
  total_duration: 7199,
  total_words: 4000,
  avg_duration: 12.4,
  top_model: 'large-v3',
  record_day: { date: isoDay(20), count: 6 },
  model_breakdown: [10, 9, 8, 7, 6, 5, 4].map((count, i) => ({ model_id: `model-${i + 1}`, count })),
  streak_days: 3,
};
const statsEngine = (stats) => ({
  get_history_stats: () => ok(stats),
  get_daily_activity: ({ days }) => ok({ days: ACTIVITY.slice(0, days).map((count, i) => ({ date: isoDay(6 - i), count })) }),
});

async function openHistory(browser, dist, { settings = {}, engine = {} } = {}) {
  const { calls, commands } = backEnd({ ...BASE_SETTINGS, ...settings }, { 'plugin:app|version': () => ok('0.1.0') }, engine);
  const bridge = await startFakeBridge({ distDir: dist, commands });
  const context = await browser.newContext({ viewport: VIEWPORT, extraHTTPHeaders: { Authorization: `Bearer ${bridge.token}` } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://127.0.0.1:${bridge.port}` });
  await context.addInitScript(() => window.localStorage.setItem('bv_settings_last_section', 'history'));
  await context.addInitScript(countBridgeEvents);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // The engine commands whose answers the page has received in full, in order.
  const answered = [];
  page.on('requestfinished', (r) => {
    const command = /"command":"([^"]+)"/.exec(r.postData() ?? '')?.[1];
    if (command) answered.push(command);
  });
  await page.goto(`http://127.0.0.1:${bridge.port}/?mode=settings#token=${bridge.token}&label=settings`, { waitUntil: 'load' });
  await page.waitForSelector('[data-page="history"]', { timeout: 20_000, state: 'attached' });
  return {
    calls,
    bridge,
    page,
    errors,
    engineCalls: (command) => calls.filter((c) => c.cmd === 'engine_command' && c.args.command === command),
    /** Whether every `command` the page sent has had its answer back. */
    allAnswered: (command) => answered.filter((c) => c === command).length === calls.filter((c) => c.cmd === 'engine_command' && c.args.command === command).length,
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

const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.trim() ?? null, selector);
const texts = (page, selector) => page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => e.textContent.trim()), selector);
const countOf = (page, selector) => page.evaluate((s) => document.querySelectorAll(s).length, selector);

async function emptyStates(browser, dist) {
  for (const [keys, hint] of [
    [['ctrl', 'alt'], 'Hold Ctrl + Alt and speak — the recording will appear here'],
    [[], 'Hold Ctrl+Alt and speak — the recording will appear here'],
  ]) {
    const s = await openHistory(browser, dist, { settings: { hotkey_combination: keys }, engine: { get_history: () => ok({ entries: [], has_more: false, next_cursor: null, total: 0 }) } });
    try {
      const shown = await waitFor(async () => (await textOf(s.page, '[data-history-empty-hint]')) === hint);
      check(`empty page with ${JSON.stringify(keys)}`, shown && (await textOf(s.page, '[data-history-empty-title]')) === 'No transcriptions yet', await textOf(s.page, '[data-history-empty]'));
      check('no Total, Export, Clear all or Copy all on an empty list', (await countOf(s.page, '[data-history-total], [data-history-export], [data-history-clear-all], [data-history-copy-all]')) === 0, '');
      check(`empty ${JSON.stringify(keys)}: no page errors`, s.errors.length === 0, s.errors.join('; '));
    } finally {
      await s.close();
    }
  }
}

async function pagingAndScrolling(browser, dist) {
  const all = Array.from({ length: 120 }, (_, i) => entry(120 - i, { ago: i * 60_000 }));
  const s = await openHistory(browser, dist, {
    engine: {
      get_history: ({ cursor, limit }) => {
        const from = typeof cursor === 'number' ? cursor : 0;
        const entries = all.slice(from, from + limit);
        const next = from + entries.length;
        return ok({ entries, has_more: next < all.length, next_cursor: next < all.length ? next : null, total: all.length });
      },
    },
  });
  try {
    const entries = () => countOf(s.page, '[data-history-entry]');
    check('the first page holds 50', await waitFor(async () => (await entries()) === 50), String(await entries()));
    check('the total reads 120', (await textOf(s.page, '[data-history-total]')) === 'Total entries: 120', await textOf(s.page, '[data-history-total]'));
    // A DOM click: scrolling the button into view would load more by itself.
    await s.page.evaluate(() => document.querySelector('[data-history-load-more]').click());
    check('"Load more" gives 100', await waitFor(async () => (await entries()) === 100), String(await entries()));
    await s.page.evaluate(() => {
      const box = document.querySelector('[data-settings-page]');
      box.scrollTop = box.scrollHeight;
    });
    check('scrolling to the bottom gives 120', await waitFor(async () => (await entries()) === 120), String(await entries()));
    check('then no "Load more"', (await countOf(s.page, '[data-history-load-more]')) === 0, '');
    const cursors = s.engineCalls('get_history').map((c) => c.args.params.cursor ?? null);
    check('three page loads with their cursors', JSON.stringify(cursors) === '[null,50,100]', JSON.stringify(cursors));
  } finally {
    await s.close();
  }
}

async function races(browser, dist) {
  const first = held();
  let loads = 0;
  const searches = [];
  const s = await openHistory(browser, dist, {
    engine: {
      get_history: () => {
        loads += 1;
        if (loads === 1) return first.promise;
        return ok({ entries: [entry(2), entry(1)], has_more: false, next_cursor: null, total: 2 });
      },
      search_history: ({ query }) => {
        const h = held();
        searches.push({ query, ...h });
        return h.promise;
      },
    },
  });
  try {
    await waitFor(() => loads === 1);
    // Both events reach the page; a load they wrongly started would reach the back end within the pause.
    await deliver(s.page, s.bridge, 'bv:history_entry_added', { id: 2 });
    await deliver(s.page, s.bridge, 'bv:history_entry_added', { id: 2 });
    await s.page.waitForTimeout(200);
    check('no request while the first load runs', loads === 1, String(loads));
    first.answer(ok({ entries: [entry(1)], has_more: false, next_cursor: null, total: 1 }));
    check('one full reload after it', await waitFor(async () => (await countOf(s.page, '[data-history-entry]')) === 2), String(loads));
    await s.page.waitForTimeout(300);
    check('exactly one reload', loads === 2, String(loads));

    // Searching: two searches, the older answer arrives last and is dropped.
    await s.page.fill('[data-history-search]', 'ent');
    await waitFor(() => searches.length === 1);
    await s.page.fill('[data-history-search]', 'entry');
    await waitFor(() => searches.length === 2);
    check('each pause in typing searches once', JSON.stringify(searches.map((q) => q.query)) === '["ent","entry"]', JSON.stringify(searches.map((q) => q.query)));
    check('a search sends its limit and filter', JSON.stringify(s.engineCalls('search_history')[0].args.params) === '{"query":"ent","limit":100,"starred_only":false}', JSON.stringify(s.engineCalls('search_history')[0]?.args.params));
    searches[1].answer(ok({ entries: [entry(7, { text: 'newer answer' })] }));
    await waitFor(async () => (await texts(s.page, '[data-entry-text]')).join() === 'newer answer');
    searches[0].answer(ok({ entries: [entry(8, { text: 'older answer' })] }));
    // The older answer is back in full; the pause is the time it would take to show.
    await waitFor(() => s.allAnswered('search_history'));
    await s.page.waitForTimeout(300);
    check('an older search answer arriving later is dropped', (await texts(s.page, '[data-entry-text]')).join() === 'newer answer', (await texts(s.page, '[data-entry-text]')).join());
    check('no date separators or total while searching', (await countOf(s.page, '[data-history-day], [data-history-total]')) === 0, '');

    await deliver(s.page, s.bridge, 'bv:history_entry_added', { id: 9 });
    await s.page.waitForTimeout(300);
    check('a new entry while searching adds nothing', loads === 2 && (await countOf(s.page, '[data-history-entry]')) === 1, String(loads));

    // "Starred only" during a search repeats it with the filter.
    await s.page.click('[data-history-starred]');
    await waitFor(() => searches.length === 3);
    check('"Starred only" repeats the search with the filter', JSON.stringify(s.engineCalls('search_history')[2]?.args.params) === '{"query":"entry","limit":100,"starred_only":true}', JSON.stringify(s.engineCalls('search_history')[2]?.args.params));
    searches[2].answer(ok({ entries: [] }));
    check('an empty search shows its own empty text', await waitFor(async () => (await textOf(s.page, '[data-history-empty-title]')) === 'No results found. Clear the search or change the query.'), '');
    check('and no hint', (await countOf(s.page, '[data-history-empty-hint]')) === 0, '');
    await s.page.click('[data-history-search-clear]');
    check('clearing the search loads the list at once', await waitFor(() => loads === 3), String(loads));
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function reprocessAndText(browser, dist) {
  const entries = [
    entry(3, { text: 'hello there' }),
    entry(2, { text: 'Hallo', raw_text: 'hello', llm_mode: 'translate:German', llm_model: 'gpt' }),
    entry(1, { text: '<b>x</b>', model_id: '<i>m</i>' }),
  ];
  const s = await openHistory(browser, dist, {
    settings: { llm_modes: [{ id: 'formal', name: 'Formal' }, { id: 'casual', name: 'Casual' }], llm_mode: 'formal' },
    engine: {
      get_history: () => ok({ entries, has_more: false, next_cursor: null, total: 3 }),
      rerefine_from_history: ({ id, mode }) => ok({ id, text: 'Good day to you.', raw_text: 'hello there', llm_mode: mode, llm_provider: 'p', llm_model: 'model-x' }),
    },
  });
  try {
    await waitFor(async () => (await countOf(s.page, '[data-history-entry]')) === 3);
    const markup = await s.page.evaluate(() => {
      const text = document.querySelector('[data-history-entry="1"] [data-entry-text]');
      const model = document.querySelector('[data-history-entry="1"] [data-entry-model]');
      return { text: text.textContent, bold: text.querySelector('b') !== null, model: model.textContent, italic: model.querySelector('i') !== null };
    });
    check('texts and model ids show as text, not markup', markup.text === '<b>x</b>' && !markup.bold && markup.model === '<i>m</i>' && !markup.italic, JSON.stringify(markup));

    await s.page.click('[data-history-entry="2"] [data-entry-original-toggle]');
    check('a translation names its language', (await textOf(s.page, '[data-history-entry="2"] [data-entry-provenance]')) === 'Translated to German', await textOf(s.page, '[data-history-entry="2"] [data-entry-provenance]'));

    check('an entry without raw text has no "AI" badge or original', (await countOf(s.page, '[data-history-entry="3"] [data-entry-ai], [data-history-entry="3"] [data-entry-original-toggle]')) === 0, '');
    await s.page.click('[data-history-entry="3"] [data-action="rerefine"]');
    await s.page.click('[data-history-entry="3"] [data-action="rerefine-run"]');
    const sent = await waitFor(() => s.engineCalls('rerefine_from_history').length === 1);
    check('re-processing sends the entry and the stored mode', sent && JSON.stringify(s.engineCalls('rerefine_from_history')[0].args.params) === '{"id":3,"mode":"formal"}', JSON.stringify(s.engineCalls('rerefine_from_history')));
    check('the answer patches the text', await waitFor(async () => (await textOf(s.page, '[data-history-entry="3"] [data-entry-text]')) === 'Good day to you.'), '');
    check('and closes the bar', (await countOf(s.page, '[data-history-entry="3"] [data-entry-rerefine]')) === 0, '');
    check('"Show original (before AI)" appears', (await textOf(s.page, '[data-history-entry="3"] [data-entry-original-toggle]')) === 'Show original (before AI)', '');
    await s.page.click('[data-history-entry="3"] [data-entry-original-toggle]');
    const original = await textOf(s.page, '[data-history-entry="3"] [data-entry-original]');
    check('the original box shows the raw text and the rewrite', original.includes('hello there') && original.includes('Rewritten with Formal (model-x)'), original);
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}


async function statistics(browser, dist) {
  const stat = (page, name) => textOf(page, `[data-stat="${name}"] [data-stat-value]`);
  const s = await openHistory(browser, dist, { engine: statsEngine(RICH_STATS) });
  try {
    check('the statistics block shows', await waitFor(async () => (await countOf(s.page, '[data-history-stats]')) === 1), '');
    check('"Saved ~" for 4000 words reads 1h 40m', (await stat(s.page, 'saved')) === '1h 40m', await stat(s.page, 'saved'));
    const rows = await texts(s.page, '[data-model-row]');
    check('seven models give five rows and "Others (2)"', rows.length === 6 && rows[5].replace(/\s+/g, ' ') === 'Others (2) 9 18%', JSON.stringify(rows));
    check('a streak of 3 reads "3 days in a row"', (await textOf(s.page, '[data-stats-streak]')) === '3 days in a row', await textOf(s.page, '[data-stats-streak]'));
    check('today 3 of a record 6 fills half the ring', (await s.page.getAttribute('[data-ring-fill]', 'data-ring-fill')) === '0.5', '');
    const heights = await s.page.evaluate(() => [...document.querySelectorAll('[data-activity-bar]')].map((b) => b.style.height));
    check('the activity bars', JSON.stringify(heights) === JSON.stringify(['0%', '12.5%', '50%', '0%', '25%', '0%', '100%']), JSON.stringify(heights));
    check('"All time" and its duration', (await stat(s.page, 'all-time')) === '120' && (await textOf(s.page, '[data-stat="all-time"] .sub')).startsWith('2h ·'), await textOf(s.page, '[data-stat="all-time"]'));
    check('the hist-stats and hist-vc tour markers', (await countOf(s.page, '[data-tour="hist-stats"], [data-tour="hist-vc"], [data-tour="hist-toolbar"], [data-tour="hist-search"]')) === 4, '');
  } finally {
    await s.close();
  }
  let cleared = false;
  const plain = { ...RICH_STATS, total_words: 100, streak_days: 1, model_breakdown: [{ model_id: 'tiny', count: 120 }] };
  const p = await openHistory(browser, dist, {
    engine: {
      ...statsEngine(plain),
      get_history_stats: () => ok(cleared ? { ...plain, total_count: 0 } : plain),
      clear_stats: () => {
        cleared = true;
        return ok({ success: true });
      },
    },
  });
  try {
    await waitFor(async () => (await countOf(p.page, '[data-history-stats]')) === 1);
    check('"Saved ~" for 100 words reads —', (await stat(p.page, 'saved')) === '—', await stat(p.page, 'saved'));
    check('no streak line for 1 day and no rows for one model', (await countOf(p.page, '[data-stats-streak], [data-stats-models]')) === 0, '');
    await p.page.click('[data-stats-clear]');
    check('Clear asks first', (await textOf(p.page, '[data-component="confirm-dialog"] .confirm-message')) === 'Reset all accumulated statistics? This cannot be undone.', '');
    await p.page.click('[data-component="confirm-dialog"] [data-action="confirm"]');
    check('confirming clears and the empty statistics hide the block', await waitFor(async () => cleared && (await countOf(p.page, '[data-history-stats]')) === 0), '');
    check('no page errors', p.errors.length === 0, p.errors.join('; '));
  } finally {
    await p.close();
  }
}

async function voiceCommands(browser, dist) {
  const answers = [
    () => ok({ stats: [{ command_id: 'new-line', fire_count: 3, last_fired_at: new Date().toISOString() }] }),
    () => ({ ok: false, error: 'db locked' }),
    () => ok({ stats: [] }),
  ];
  let asked = 0;
  const s = await openHistory(browser, dist, { engine: { get_voice_command_stats: () => answers[Math.min(asked++, answers.length - 1)]() } });
  try {
    check('the block loads at mount', await waitFor(() => asked === 1), String(asked));
    check('closed at first, with the count in its title', await waitFor(async () => (await textOf(s.page, '[data-vc-title]')) === 'Voice commands (1)') && (await countOf(s.page, '[data-vc-body]')) === 0, await textOf(s.page, '[data-vc-title]'));
    await s.page.click('[data-vc-toggle]');
    check('opening loads again', await waitFor(() => asked === 2), String(asked));
    // The failure is back; the pause is the time it would take to empty the table.
    await waitFor(() => s.allAnswered('get_voice_command_stats'));
    await s.page.waitForTimeout(200);
    const row = await s.page.evaluate(() => [...document.querySelectorAll('[data-vc-row] td')].map((c) => c.textContent.trim()));
    check('a failed load keeps the table', JSON.stringify(row) === '["new-line","3","Just now"]', JSON.stringify(row));
    await s.page.click('[data-vc-toggle]');
    await s.page.click('[data-vc-toggle]');
    check('an empty answer shows its note', await waitFor(async () => (await textOf(s.page, '[data-vc-empty]')) === 'No commands fired yet.'), '');
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function audioPlayer(browser, dist) {
  const wav = toneWav();
  let pending = null;
  const s = await openHistory(browser, dist, {
    engine: {
      get_history: () => ok({ entries: [entry(3, { audio_path: '/a/3.wav', audio_exists: true }), entry(2, { audio_path: '/a/2.wav', audio_exists: true }), entry(1, { audio_path: '/a/1.wav', audio_exists: false })], has_more: false, next_cursor: null, total: 3 }),
      read_history_audio: ({ id }) => {
        if (id === 2) return { ok: false, error: 'Audio file not found: /a/2.wav' };
        if (pending) {
          const waiting = pending;
          pending = null;
          return waiting.promise;
        }
        return ok({ data: wav, mime: 'audio/wav' });
      },
    },
  });
  try {
    await waitFor(async () => (await countOf(s.page, '[data-history-entry]')) === 3);
    check('no "Play audio" without the audio file', (await countOf(s.page, '[data-history-entry="1"] [data-action="play"]')) === 0, '');
    await s.page.click('[data-history-entry="3"] [data-action="play"]');
    const ready = await waitFor(async () => (await s.page.getAttribute('[data-history-entry="3"] [data-audio-player]', 'data-state')) === 'ready');
    check('the player loads the recording', ready, await s.page.getAttribute('[data-history-entry="3"] [data-audio-player]', 'data-state'));
    const drawn = await s.page.evaluate(() => {
      const canvas = document.querySelector('[data-history-entry="3"] [data-player-wave]');
      const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let painted = 0;
      for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) painted++;
      return { painted, height: canvas.getBoundingClientRect().height };
    });
    check('the waveform is drawn, 40 px high', drawn.painted > 200 && drawn.height === 40, JSON.stringify(drawn));
    await s.page.click('[data-history-entry="3"] [data-player-toggle]');
    check('playing turns the button to "Pause"', await waitFor(async () => (await s.page.getAttribute('[data-history-entry="3"] [data-player-toggle]', 'aria-label')) === 'Pause'), await s.page.getAttribute('[data-history-entry="3"] [data-player-toggle]', 'aria-label'));
    await s.page.click('[data-history-entry="3"] [data-player-toggle]');
    await s.page.click('[data-history-entry="2"] [data-action="play"]');
    check('a missing file shows "Failed to load audio"', await waitFor(async () => (await textOf(s.page, '[data-history-entry="2"] [data-player-error]')) === 'Failed to load audio'), '');
    check('with the button disabled', await s.page.evaluate(() => document.querySelector('[data-history-entry="2"] [data-player-toggle]').disabled), '');
    // Closing before the answer: the late answer finds no view.
    await s.page.click('[data-history-entry="3"] [data-player-close]');
    const late = held();
    pending = late;
    await s.page.click('[data-history-entry="3"] [data-action="play"]');
    await s.page.click('[data-history-entry="3"] [data-action="play"]');
    late.answer(ok({ data: wav, mime: 'audio/wav' }));
    // The late answer is back; the pause is the time it would take to open a view.
    await waitFor(() => s.allAnswered('read_history_audio'));
    await s.page.waitForTimeout(300);
    check('a player closed before its answer leaves no view', (await countOf(s.page, '[data-history-entry="3"] [data-audio-player], [data-history-entry="3"] audio')) === 0, '');
    check('no page errors', s.errors.length === 0, s.errors.join('; '));
  } finally {
    await s.close();
  }
}

async function screenshots(browser, dist) {
  mkdirSync(shotsDir, { recursive: true });
  const long = 'This dictation is long enough to be cut: '.repeat(8).trim();
  for (const theme of THEMES) {
    const empty = await openHistory(browser, dist, { settings: { theme }, engine: { get_history: () => ok({ entries: [], has_more: false, next_cursor: null, total: 0 }) } });
    try {
      await waitFor(async () => (await countOf(empty.page, '[data-history-empty]')) === 1);
      await settledShot(empty.page, { path: join(shotsDir, `history-empty-${theme}.png`) });
    } finally {
      await empty.close();
    }
    const entries = [
      entry(4, { text: 'Send the report to Anna before lunch.', raw_text: 'send the report to anna before lunch', llm_mode: 'formal', llm_model: 'model-x', ago: 60_000, is_starred: true }),
      entry(3, { text: long, ago: 3_600_000 }),
      entry(2, { text: 'Yesterday I wrote this one.', ago: DAY_MS + 60_000 }),
      entry(1, { text: 'And this one as well.', ago: DAY_MS + 120_000 }),
    ];
    const s = await openHistory(browser, dist, {
      settings: { theme, llm_modes: [{ id: 'formal', name: 'Formal' }] },
      engine: { get_history: () => ok({ entries, has_more: false, next_cursor: null, total: 4 }) },
    });
    const st = await openHistory(browser, dist, {
      settings: { theme },
      engine: {
        ...statsEngine(RICH_STATS),
        get_voice_command_stats: () => ok({ stats: [{ command_id: 'new-line', fire_count: 3, last_fired_at: new Date().toISOString() }, { command_id: 'open-browser', fire_count: 1, last_fired_at: new Date(Date.now() - 7_200_000).toISOString() }] }),
        get_history: () => ok({ entries: [entry(9, { text: 'A dictation with its recording.', audio_path: '/a/9.wav', audio_exists: true })], has_more: false, next_cursor: null, total: 1 }),
        read_history_audio: () => ok({ data: toneWav(), mime: 'audio/wav' }),
      },
    });
    try {
      await waitFor(async () => (await countOf(st.page, '[data-history-stats]')) === 1);
      await st.page.click('[data-vc-toggle]');
      await waitFor(async () => (await countOf(st.page, '[data-vc-row]')) === 2);
      await settledShot(st.page, { path: join(shotsDir, `history-stats-${theme}.png`), fullPage: false });
      await st.page.click('[data-history-entry="9"] [data-action="play"]');
      await waitFor(async () => (await st.page.getAttribute('[data-audio-player]', 'data-state')) === 'ready');
      await st.page.evaluate(() => document.querySelector('[data-audio-player]').scrollIntoView({ block: 'center' }));
      await settledShot(st.page, { path: join(shotsDir, `history-player-${theme}.png`) });
      check(`${theme} statistics: no page errors`, st.errors.length === 0, st.errors.join('; '));
    } finally {
      await st.close();
    }
    try {
      await waitFor(async () => (await countOf(s.page, '[data-history-entry]')) === 4);
      const days = await texts(s.page, '[data-history-day]');
      check(`${theme}: two day separators`, days.length === 2 && days[0] === 'Today' && days[1] === 'Yesterday', JSON.stringify(days));
      await settledShot(s.page, { path: join(shotsDir, `history-list-${theme}.png`) });
      await s.page.click('[data-history-entry="4"] [data-entry-original-toggle]');
      await s.page.click('[data-history-entry="4"] [data-action="rule"]');
      await s.page.click('[data-history-entry="3"] [data-action="edit"]');
      await s.page.waitForTimeout(100);
      await settledShot(s.page, { path: join(shotsDir, `history-entry-open-${theme}.png`) });
      check(`${theme}: no page errors`, s.errors.length === 0, s.errors.join('; '));
    } finally {
      await s.close();
    }
  }
}

await runBrowserSuite('history-page', checks, async (browser, dist) => {
  await emptyStates(browser, dist);
  await pagingAndScrolling(browser, dist);
  await races(browser, dist);
  await reprocessAndText(browser, dist);
  await statistics(browser, dist);
  await voiceCommands(browser, dist);
  await audioPlayer(browser, dist);
  await screenshots(browser, dist);
});


