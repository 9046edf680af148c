import { describe, expect, it } from 'vitest';
import { IpcError } from '../../../lib/ipc';
import {
  catalogCard,
  catalogEntries,
  defaultSelection,
  eventConcerns,
  installedRows,
  interfaceLanguage,
  rowSubtitle,
  shownProgress,
  type LocalLlmEntry,
} from './localLlm';
import { createLocalLlm } from './localLlm.svelte';

const entry = (over: Partial<LocalLlmEntry> = {}): LocalLlmEntry => ({
  id: 'qwen',
  name: 'Qwen',
  repo: 'Qwen/Qwen2.5-GGUF',
  file: 'qwen.gguf',
  license: 'Apache-2.0',
  recommended_lang: 'en',
  size_mb: 1100,
  thinking: false,
  downloaded: false,
  active: false,
  path: '',
  ...over,
});
const TEXTS = { description: 'DESC', thinking: 'THINK' };

describe('catalogue cards and installed rows', () => {
  it('map an entry to a card: size, bytes, author, description and the recommended mark', () => {
    const cases: { over: Partial<LocalLlmEntry>; language: unknown; expect: Record<string, unknown> }[] = [
      { over: { size_mb: 2458 }, language: 'en', expect: { size_str: '2.4 GB', size_bytes: 2458 * 1024 * 1024, author: 'Qwen', recommended: true } },
      { over: { size_mb: 2500, repo: '' }, language: 'en-GB', expect: { size_str: '2.4 GB', author: '', recommended: true } },
      { over: { size_mb: 1100, recommended_lang: 'ru' }, language: 'ru', expect: { size_str: '1.1 GB', recommended: true } },
      { over: { recommended_lang: 'en' }, language: undefined, expect: { recommended: false } },
      { over: { thinking: true }, language: 'en', expect: { description: 'DESC\n\nTHINK', thinking: true } },
      { over: { thinking: false }, language: 'en', expect: { description: 'DESC', format_type: 'GGUF', downloads: 0, likes: 0, tags: [] } },
    ];
    for (const c of cases) {
      const card = catalogCard(entry(c.over), interfaceLanguage(c.language), TEXTS);
      expect(card, JSON.stringify(c)).toMatchObject(c.expect);
    }
  });

  it('list one row per downloaded entry, loaded only when active and the model is in memory', () => {
    const entries = [entry({ id: 'a', downloaded: true, active: true, path: '/m/a.gguf' }), entry({ id: 'b' }), entry({ id: 'c', downloaded: true, thinking: true, license: '' })];
    expect(installedRows(entries, true).map((r) => [r.id, r.is_loaded, r.path])).toEqual([
      ['a', true, '/m/a.gguf'],
      ['c', false, ''],
    ]);
    expect(installedRows(entries, false)[0].is_loaded).toBe(false);
    const [a, c] = installedRows(entries, true);
    expect(rowSubtitle(a, 'Thinking')).toBe('1.1 GB · Apache-2.0');
    expect(rowSubtitle(c, 'Thinking')).toBe('1.1 GB · Thinking');
  });

  it('read a catalogue answer safely', () => {
    expect(catalogEntries(null)).toEqual({ entries: [], loaded: false });
    const { entries, loaded } = catalogEntries({ models: [{ id: 'x', size_mb: '12', downloaded: 1 }, { name: 'no id' }, null], loaded: true });
    expect(loaded).toBe(true);
    expect(entries).toEqual([entry({ id: 'x', name: '', repo: '', file: '', license: '', recommended_lang: '', size_mb: 12 })]);
  });
});

describe('the dialog selection, events and progress', () => {
  const entries = [entry({ id: 'ru1', recommended_lang: 'ru' }), entry({ id: 'en1', recommended_lang: 'en' }), entry({ id: 'act', recommended_lang: 'ru', active: true })];

  it('selects the active entry, else the one for the interface language, else the first, only when it must', () => {
    const cases: [boolean, 'recommended' | 'search', LocalLlmEntry[], string | null, 'en' | 'ru', string | null][] = [
      [true, 'recommended', entries, null, 'en', 'act'],
      [true, 'recommended', entries.slice(0, 2), null, 'en', 'en1'],
      [true, 'recommended', entries.slice(0, 1), '', 'en', 'ru1'],
      [true, 'recommended', entries.slice(0, 2), 'owner/repo-GGUF', 'en', 'en1'],
      [true, 'recommended', entries, 'ru1', 'en', null],
      [true, 'search', entries, null, 'en', null],
      [false, 'recommended', entries, null, 'en', null],
      [true, 'recommended', [], null, 'en', null],
    ];
    for (const [open, tab, list, selected, language, want] of cases) {
      expect(defaultSelection(open, tab, list, selected, language), JSON.stringify([open, tab, list.length, selected])).toBe(want);
    }
  });

  it('takes an event for a catalogue id, a key with progress or a remembered path, and nothing else', () => {
    const cases: [unknown, boolean][] = [
      ['en1', true],
      ['tiny-Q4_K_M.gguf', true],
      ['other.gguf', true],
      ['tiny', false],
      ['', false],
      [undefined, false],
    ];
    for (const [id, want] of cases) expect(eventConcerns(id, entries, { 'tiny-Q4_K_M.gguf': 0 }, { 'other.gguf': '/m/o.gguf' }), String(id)).toBe(want);
  });

  it('hides the progress of a downloaded entry and shows a stored 0', () => {
    const list = [entry({ id: 'done', downloaded: true }), entry({ id: 'run' })];
    const progress = { done: 50, run: 0, 'f.gguf': 40 };
    expect(['done', 'run', 'f.gguf', 'none'].map((k) => shownProgress(k, list, progress))).toEqual([null, 0, 40, null]);
  });

});

type Answer = ((params: Record<string, unknown>) => unknown) | Record<string, unknown> | Error | null;

function harness(
  answers: Record<string, Answer> = {},
  settings: Record<string, unknown> = { llm_provider: 'local', language: 'en' },
  refuse: Record<string, string> = {},
) {
  const sent: { name: string; params: Record<string, unknown>; timeout?: number }[] = [];
  const writes: [string, unknown][] = [];
  const toasts: string[] = [];
  const logs: string[] = [];
  const timers = new Map<number, { fn: () => void; ms: number }>();
  let nextTimer = 1;
  const llm = createLocalLlm({
    engineCommand: async (name, params = {}, options) => {
      sent.push({ name, params, timeout: options?.timeout });
      const answer = answers[name];
      const value = typeof answer === 'function' ? (answer as (p: Record<string, unknown>) => unknown)(params) : answer;
      if (value instanceof Error) throw value;
      return value ?? null;
    },
    settings: () => settings,
    setSetting: async (key, value) => {
      if (Object.hasOwn(refuse, key)) throw new Error(refuse[key]);
      writes.push([key, value]);
      settings[key] = value;
    },
    notifyError: (m) => toasts.push(m),
    t: (key) => key,
    log: (m) => logs.push(m),
    setTimer: (fn, ms) => {
      timers.set(nextTimer, { fn, ms });
      return nextTimer++;
    },
    clearTimer: (timer) => timers.delete(timer as number),
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const fire = () => {
    const all = [...timers.entries()];
    timers.clear();
    all.forEach(([, t]) => t.fn());
  };
  return { llm, sent, writes, toasts, logs, timers, settle, fire, names: () => sent.map((s) => s.name) };
}

const CATALOGUE = {
  models: [
    { id: 'qwen', name: 'Qwen', repo: 'Qwen/x', file: 'qwen.gguf', recommended_lang: 'en', size_mb: 1100, downloaded: true, active: true, path: '/m/qwen.gguf' },
    { id: 'other', name: 'Other', repo: 'o/x', file: 'other.gguf', recommended_lang: 'ru', size_mb: 2500, downloaded: true, path: '/m/other.gguf' },
    { id: 'fresh', name: 'Fresh', repo: 'o/y', file: 'fresh.gguf', recommended_lang: 'ru', size_mb: 900 },
  ],
  loaded: false,
};

describe('the block state', () => {
  it('activates: both settings in order, a long load, then a reload; a failed load toasts', async () => {
    const h = harness({ list_local_llm_catalog: CATALOGUE, load_local_llm: new Error('boom') });
    await h.llm.activate('other', '/m/other.gguf');
    expect(h.writes).toEqual([
      ['llm_local_model', 'other'],
      ['llm_local_model_path', '/m/other.gguf'],
    ]);
    expect(h.sent.find((s) => s.name === 'load_local_llm')).toEqual({ name: 'load_local_llm', params: {}, timeout: 300_000 });
    expect(h.names().at(-1)).toBe('list_local_llm_catalog');
    expect(h.toasts).toEqual(['settings.llm.local_load_failed']);
    expect(h.llm.state.activatingId).toBeNull();
  });

  it('deletes: the active model empties both settings, another leaves them; a failure toasts and still reloads', async () => {
    const h = harness({ list_local_llm_catalog: CATALOGUE, delete_local_llm: (p) => (p.model_id === 'bad' ? new Error('x') : { success: true }) });
    const settings = { llm_provider: 'local', llm_local_model: 'qwen', llm_local_model_path: '/m/qwen.gguf' };
    const g = harness({ list_local_llm_catalog: CATALOGUE, delete_local_llm: (p) => (p.model_id === 'bad' ? new Error('x') : { success: true }) }, settings);
    await g.llm.loadCatalog();
    g.llm.askDelete('other');
    expect(g.llm.state.confirm).toEqual({ open: true, id: 'other', name: 'Other' });
    await g.llm.confirmDelete();
    expect(g.writes).toEqual([]);
    g.llm.askDelete('qwen');
    await g.llm.confirmDelete();
    expect(g.writes).toEqual([
      ['llm_local_model', ''],
      ['llm_local_model_path', ''],
    ]);
    expect(g.sent.filter((s) => s.name === 'delete_local_llm').map((s) => s.params)).toEqual([{ model_id: 'other' }, { model_id: 'qwen' }]);

    h.llm.askDelete('bad');
    expect(h.llm.state.confirm.name).toBe('bad');
    await h.llm.confirmDelete();
    expect(h.toasts).toEqual(['settings.llm.local_delete_failed']);
    expect(h.names()).toEqual(['delete_local_llm', 'list_local_llm_catalog']);
  });

  it('takes an own file trimmed, empties the catalogue id and loads nothing', async () => {
    const h = harness({ list_local_llm_catalog: CATALOGUE });
    await h.llm.setOwnPath('  /srv/models/other.gguf ');
    expect(h.writes).toEqual([
      ['llm_local_model_path', '/srv/models/other.gguf'],
      ['llm_local_model', ''],
    ]);
    expect(h.names()).toEqual(['list_local_llm_catalog']);
  });

  it('keeps every setting when the own file is refused, and shows why until a path is taken', async () => {
    const settings: Record<string, unknown> = { llm_provider: 'local', language: 'en', llm_local_model: 'qwen', llm_local_model_path: '/m/qwen.gguf' };
    const refuse: Record<string, string> = { llm_local_model_path: 'Not a GGUF model file: /no/such.gguf' };
    const h = harness({ list_local_llm_catalog: CATALOGUE }, settings, refuse);
    await h.llm.setOwnPath('/no/such.gguf');
    expect(h.writes).toEqual([]);
    expect(settings).toMatchObject({ llm_local_model: 'qwen', llm_local_model_path: '/m/qwen.gguf' });
    expect(h.llm.state.ownPathError).toBe('Not a GGUF model file: /no/such.gguf');

    delete refuse.llm_local_model_path;
    await h.llm.setOwnPath('/srv/models/other.gguf');
    expect(h.llm.state.ownPathError).toBe('');
    expect(settings).toMatchObject({ llm_local_model: '', llm_local_model_path: '/srv/models/other.gguf' });
  });

  it('activates a download that is already present at once, without progress', async () => {
    const h = harness({ list_local_llm_catalog: CATALOGUE, download_local_llm: { status: 'already_downloaded', path: '/m/x.gguf' } });
    await h.llm.downloadCatalog('fresh');
    expect(h.writes).toEqual([
      ['llm_local_model', 'fresh'],
      ['llm_local_model_path', '/m/x.gguf'],
    ]);
    expect(h.names()).toContain('load_local_llm');
    expect(h.llm.state.progress).toEqual({});
  });

  it('follows download events: progress rounded, completion activates with the remembered path, errors toast by their cause', async () => {
    const h = harness({ list_local_llm_catalog: CATALOGUE, download_hf_gguf: { status: 'downloading', path: '/m/tiny.gguf' } });
    await h.llm.loadCatalog();
    await h.llm.downloadHubFile('owner/tiny-GGUF', 'tiny-Q4_K_M.gguf');
    expect(h.sent.at(-1)).toMatchObject({ name: 'download_hf_gguf', params: { repo: 'owner/tiny-GGUF', file: 'tiny-Q4_K_M.gguf' } });
    h.llm.onDownloadProgress({ model_id: 'tiny-Q4_K_M.gguf', percent: 39.6 });
    h.llm.onDownloadProgress({ model_id: 'someone-else', percent: 10 });
    expect(h.llm.state.progress).toEqual({ 'tiny-Q4_K_M.gguf': 40 });
    h.llm.onDownloadProgress({ model_id: 'tiny-Q4_K_M.gguf' });
    expect(h.llm.progressOf('tiny-Q4_K_M.gguf')).toBe(0);

    h.llm.onDownloadCompleted({ model_id: 'tiny-Q4_K_M.gguf' });
    await h.settle();
    expect(h.writes.slice(0, 2)).toEqual([
      ['llm_local_model', 'tiny-Q4_K_M.gguf'],
      ['llm_local_model_path', '/m/tiny.gguf'],
    ]);

    h.llm.onDownloadProgress({ model_id: 'fresh', percent: 5 });
    h.llm.onDownloadError({ model_id: 'fresh', error: 'Engine error: Already downloading model: tiny', code: 'busy' });
    h.llm.onDownloadError({ model_id: 'qwen', error: 'Engine error: Already downloading model: tiny', code: 'network' });
    h.llm.onDownloadError({ model_id: 'unrelated', error: 'timeout' });
    expect(h.toasts).toEqual(['settings.llm.local_download_busy', 'settings.llm.local_download_failed']);
    expect(h.llm.state.progress).toEqual({});
  });

  it('drops the progress after a cancel by key and after a failed start', async () => {
    const h = harness({ download_local_llm: new IpcError('Engine error: Already downloading model: small', 'busy'), cancel_download: new Error('No download in progress') });
    h.llm.state.progress = { 'f.gguf': 30 };
    await h.llm.cancel('f.gguf');
    expect(h.sent.at(-1)).toEqual({ name: 'cancel_download', params: { task_id: 'f.gguf' }, timeout: undefined });
    expect(h.llm.state.progress).toEqual({});
    await h.llm.downloadCatalog('fresh');
    expect(h.llm.state.progress).toEqual({});
    expect(h.toasts).toEqual(['settings.llm.local_download_busy']);
  });

  it.each([
    ['its completion', (h: ReturnType<typeof harness>) => h.llm.onDownloadCompleted({ model_id: 'fresh' })],
    ['its error', (h: ReturnType<typeof harness>) => h.llm.onDownloadError({ model_id: 'fresh', error: 'timeout' })],
    ['a cancel', (h: ReturnType<typeof harness>) => h.llm.cancel('fresh')],
    ['deleting the model', async (h: ReturnType<typeof harness>) => {
      h.llm.askDelete('fresh');
      await h.llm.confirmDelete();
    }],
  ])('a progress report arriving after %s brings no download back; a new download shows progress again', async (_what, end) => {
    const h = harness({ list_local_llm_catalog: CATALOGUE, download_local_llm: { status: 'downloading' } });
    await h.llm.loadCatalog();
    await h.llm.downloadCatalog('fresh');
    h.llm.onDownloadProgress({ model_id: 'fresh', percent: 99.7 });
    await end(h);
    await h.settle();
    h.llm.onDownloadProgress({ model_id: 'fresh', percent: 100 });
    expect(h.llm.progressOf('fresh')).toBeNull();

    await h.llm.downloadCatalog('fresh');
    h.llm.onDownloadProgress({ model_id: 'fresh', percent: 12 });
    expect(h.llm.progressOf('fresh')).toBe(12);
  });

  it('a cancel the user asked for is no failure: no toast, the row is back to its download control', async () => {
    const h = harness({ list_local_llm_catalog: CATALOGUE, download_local_llm: { status: 'downloading' }, cancel_download: { cancelled: true } });
    await h.llm.loadCatalog();
    await h.llm.downloadCatalog('fresh');
    h.llm.onDownloadProgress({ model_id: 'fresh', percent: 40 });
    await h.llm.cancel('fresh');
    // The back end ends the cancelled transfer with an error event of its own wording.
    h.llm.onDownloadError({ model_id: 'fresh', error: 'Download failed: transfer stopped' });
    // Another block's download cancelled elsewhere says so by its code.
    h.llm.onDownloadError({ model_id: 'other', error: 'Download cancelled', code: 'cancelled' });
    expect(h.toasts).toEqual([]);
    expect(h.llm.progressOf('fresh')).toBeNull();

    // A real failure of the next download of the same key still toasts.
    await h.llm.downloadCatalog('fresh');
    h.llm.onDownloadError({ model_id: 'fresh', error: 'timeout' });
    expect(h.toasts).toEqual(['settings.llm.local_download_failed']);
  });

  it('only a catalogue card starts a download from its control; a hub repository is just selected', async () => {
    const h = harness({ download_local_llm: { status: 'downloading' } });
    h.llm.downloadCard('owner/tiny-GGUF');
    expect(h.llm.state.dialog.selectedId).toBe('owner/tiny-GGUF');
    expect(h.sent).toEqual([]);
    h.llm.downloadCard('fresh');
    await h.settle();
    expect(h.sent).toEqual([{ name: 'download_local_llm', params: { model_id: 'fresh' }, timeout: undefined }]);
  });

  it('searches 400 ms after the last change of at least two characters, keeps only the newest answer and words a failure', async () => {
    let fail = false;
    const h = harness({ search_hf_gguf: (p) => (fail ? new Error('net') : { models: [{ model_id: `r/${String(p.query)}-${String(p.sort)}`, name: 'r' }] }) });
    h.llm.openDialog();
    h.llm.setTab('search');
    h.llm.setQuery('q');
    expect(h.timers.size).toBe(0);
    expect(h.llm.state.dialog.searching).toBe(false);
    h.llm.setQuery('qw');
    h.llm.setQuery(' qw ');
    expect([...h.timers.values()].map((t) => t.ms)).toEqual([400]);
    expect(h.llm.state.dialog.searching).toBe(true);
    h.fire();
    await h.settle();
    expect(h.sent).toEqual([{ name: 'search_hf_gguf', params: { query: 'qw', sort: 'downloads' }, timeout: undefined }]);
    expect(h.llm.state.dialog.results.map((r) => r.model_id)).toEqual(['r/qw-downloads']);

    h.llm.setSort('likes');
    h.fire();
    h.llm.setQuery('qwe'); // a newer change before the answer: the likes answer is dropped
    await h.settle();
    h.fire();
    await h.settle();
    expect(h.sent.map((s) => s.params)).toEqual([
      { query: 'qw', sort: 'downloads' },
      { query: 'qw', sort: 'likes' },
      { query: 'qwe', sort: 'likes' },
    ]);
    expect(h.llm.state.dialog.results.map((r) => r.model_id)).toEqual(['r/qwe-likes']);

    fail = true;
    h.llm.setQuery('qwen');
    h.fire();
    await h.settle();
    expect(h.llm.state.dialog).toMatchObject({ results: [], failed: true, searching: false });
    h.llm.setQuery('qwen2');
    expect(h.llm.state.dialog.failed).toBe(false);
    h.llm.setTab('recommended');
    expect(h.timers.size).toBe(0);
    h.llm.setTab('search');
    h.llm.destroy();
    expect(h.timers.size).toBe(0);
  });

  it('selects the default card when the dialog opens and after the catalogue loads', async () => {
    const h = harness({ list_local_llm_catalog: { models: CATALOGUE.models.map((m) => ({ ...m, active: false })) } });
    h.llm.openDialog();
    expect(h.llm.state.dialog.selectedId).toBeNull();
    await h.llm.loadCatalog();
    expect(h.llm.state.dialog.selectedId).toBe('qwen');
    h.llm.select('owner/repo');
    h.llm.closeDialog();
    h.llm.openDialog();
    expect(h.llm.state.dialog.selectedId).toBe('qwen');
  });
});
