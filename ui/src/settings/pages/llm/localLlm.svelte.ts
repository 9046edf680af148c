// The in-app local model block's state while the Text enhancement page is
// open: the catalogue and its loading, activation, deletion, the user's own
// file, downloads and their events, and the catalogue dialog with its hub
// search. Everything outside (commands, settings, toasts, the log, timers)
// comes in through the deps.

import {
  catalogEntries,
  defaultSelection,
  eventConcerns,
  interfaceLanguage,
  LOAD_TIMEOUT_MS,
  SEARCH_DELAY_MS,
  SEARCH_MIN_CHARS,
  shownProgress,
  type ListTab,
  type LocalLlmEntry,
  type SearchSort,
} from './localLlm';
import { isCancelledDownload, llmDownloadFailureKey } from '../../../lib/errorWording';
import type { CatalogRow } from '../model/catalog';
import type { EngineCommandFn } from '../../../lib/api';
import { eventPayload } from '../../../lib/contract';
import { toAppError } from '../../../lib/api';

export interface LocalLlmDeps {
  engineCommand: EngineCommandFn;
  settings(): Record<string, unknown> | null;
  setSetting(key: string, value: unknown): Promise<unknown>;
  notifyError(message: string): void;
  t(key: string): string;
  log(message: string, context?: Record<string, unknown>): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
}

export function createLocalLlm(deps: LocalLlmDeps) {
  const state = $state({
    entries: [] as LocalLlmEntry[],
    loaded: false,
    loadedOnce: false,
    activatingId: null as string | null,
    progress: {} as Record<string, number>,
    paths: {} as Record<string, string>,
    dialog: {
      open: false,
      tab: 'recommended' as ListTab,
      query: '',
      sort: 'downloads' as SearchSort,
      results: [] as CatalogRow[],
      searching: false,
      failed: false,
      selectedId: null as string | null,
    },
    confirm: { open: false, id: '', name: '' },
    // Why the own-file field's last path was refused ('' when it was taken).
    ownPathError: '',
  });
  // Keys whose download ended here (completed, failed, cancelled or the model
  // deleted): the back end's last progress report can arrive after its end,
  // and must not bring a download back. A new download of the key clears it.
  const ended = new Set<string>();
  // Keys the user cancelled: their download's error event is no failure.
  const cancelled = new Set<string>();
  let searchTimer: unknown = null;
  let searchGeneration = 0;
  let alive = true;

  const language = () => interfaceLanguage(deps.settings()?.language);
  const entryOf = (id: string) => state.entries.find((e) => e.id === id);

  async function write(key: string, value: unknown): Promise<void> {
    try {
      await deps.setSetting(key, value);
    } catch (e) {
      deps.log(`[LocalLLM] set_setting ${key} failed`, { error: toAppError(e).message });
    }
  }

  async function loadCatalog(): Promise<void> {
    try {
      const { entries, loaded } = catalogEntries(await deps.engineCommand('list_local_llm_catalog', {}));
      state.entries = entries;
      state.loaded = loaded;
    } catch (e) {
      state.entries = [];
      state.loaded = false;
      deps.log('[LocalLLM] Listing the catalogue failed', { error: toAppError(e).message });
    } finally {
      state.loadedOnce = true;
      selectDefault();
    }
  }

  /** The first load, once the provider is `local`. */
  function ensureLoaded(): void {
    if (!state.loadedOnce && deps.settings()?.llm_provider === 'local') void loadCatalog();
  }

  async function activate(id: string, path: string): Promise<void> {
    await write('llm_local_model', id);
    await write('llm_local_model_path', path);
    void loadCatalog();
    state.activatingId = id;
    try {
      await deps.engineCommand('load_local_llm', {}, { timeout: LOAD_TIMEOUT_MS });
    } catch (e) {
      deps.notifyError(deps.t('settings.llm.local_load_failed'));
      deps.log('[LocalLLM] Loading the model failed', { id, error: toAppError(e).message });
    } finally {
      state.activatingId = null;
      await loadCatalog();
    }
  }

  function askDelete(id: string): void {
    const entry = entryOf(id);
    state.confirm = { open: true, id, name: entry?.name || id };
  }

  function cancelDelete(): void {
    state.confirm = { open: false, id: '', name: '' };
  }

  async function confirmDelete(): Promise<void> {
    const id = state.confirm.id;
    cancelDelete();
    if (id === '') return;
    ended.add(id);
    dropProgress(id);
    try {
      await deps.engineCommand('delete_local_llm', { model_id: id });
      if (deps.settings()?.llm_local_model === id) {
        await write('llm_local_model', '');
        await write('llm_local_model_path', '');
      }
    } catch (e) {
      deps.notifyError(deps.t('settings.llm.local_delete_failed'));
      deps.log('[LocalLLM] Deleting the model failed', { id, error: toAppError(e).message });
    } finally {
      await loadCatalog();
    }
  }

  /**
   * The own-file field's change: the trimmed path is used as is and nothing
   * is loaded yet. A path the back end refuses changes no setting; its
   * reason shows at the field.
   */
  async function setOwnPath(value: string): Promise<void> {
    try {
      await deps.setSetting('llm_local_model_path', value.trim());
    } catch (e) {
      const reason = toAppError(e).message;
      deps.log('[LocalLLM] set_setting llm_local_model_path failed', { error: reason });
      state.ownPathError = reason;
      return;
    }
    state.ownPathError = '';
    await write('llm_local_model', '');
    await loadCatalog();
  }

  function dropProgress(key: string): void {
    if (!Object.hasOwn(state.progress, key)) return;
    const next = { ...state.progress };
    delete next[key];
    state.progress = next;
  }

  function downloadFailed(key: string, error: unknown): void {
    dropProgress(key);
    deps.notifyError(deps.t(llmDownloadFailureKey(error)));
  }

  async function startDownload(key: string, command: 'download_local_llm' | 'download_hf_gguf', params: Record<string, unknown>): Promise<void> {
    ended.delete(key);
    cancelled.delete(key);
    state.progress = { ...state.progress, [key]: 0 };
    try {
      const answer = await deps.engineCommand(command, params as never);
      const path = typeof answer?.path === 'string' ? answer.path : '';
      if (path !== '') state.paths = { ...state.paths, [key]: path };
      if (answer?.status === 'already_downloaded') {
        dropProgress(key);
        await activate(key, path);
      }
    } catch (e) {
      deps.log('[LocalLLM] Starting the download failed', { key, error: toAppError(e).message });
      downloadFailed(key, e);
    }
  }

  const downloadCatalog = (id: string) => startDownload(id, 'download_local_llm', { model_id: id });
  const downloadHubFile = (repo: string, file: string) => startDownload(file, 'download_hf_gguf', { repo, file });

  async function cancel(key: string): Promise<void> {
    ended.add(key);
    cancelled.add(key);
    try {
      await deps.engineCommand('cancel_download', { task_id: key });
    } catch (e) {
      deps.log('[LocalLLM] Cancelling the download failed', { key, error: toAppError(e).message });
    }
    dropProgress(key);
  }

  const progressOf = (key: string): number | null => shownProgress(key, state.entries, state.progress);

  function onDownloadProgress(payload: unknown): void {
    const { model_id, percent } = eventPayload('bv:llm_download_progress', payload);
    if (!eventConcerns(model_id, state.entries, state.progress, state.paths) || ended.has(model_id)) return;
    const value = Number(percent);
    state.progress = { ...state.progress, [model_id]: Number.isFinite(value) ? Math.round(value) : 0 };
  }

  function onDownloadCompleted(payload: unknown): void {
    const { model_id } = eventPayload('bv:llm_download_completed', payload);
    if (!eventConcerns(model_id, state.entries, state.progress, state.paths)) return;
    ended.add(model_id);
    dropProgress(model_id);
    const path = state.paths[model_id];
    if (path) void activate(model_id, path);
    else void loadCatalog();
  }

  function onDownloadError(payload: unknown): void {
    const { model_id, error } = eventPayload('bv:llm_download_error', payload);
    if (!eventConcerns(model_id, state.entries, state.progress, state.paths)) return;
    const text = typeof error === 'string' ? error : '';
    ended.add(model_id);
    // A cancel the user asked for ends the download without a failure notice.
    if (cancelled.delete(model_id) || isCancelledDownload(payload)) {
      deps.log('[LocalLLM] Download cancelled', { key: model_id });
      dropProgress(model_id);
      return;
    }
    deps.log('[LocalLLM] Download failed', { key: model_id, error: text });
    downloadFailed(model_id, payload);
  }

  // ---- the catalogue dialog -------------------------------------------

  function selectDefault(): void {
    const d = state.dialog;
    const pick = defaultSelection(d.open, d.tab, state.entries, d.selectedId, language());
    if (pick !== null) d.selectedId = pick;
  }

  function stopSearchWait(): void {
    if (searchTimer !== null) deps.clearTimer(searchTimer);
    searchTimer = null;
  }

  /** After any change of text, sort or tab: a new search 400 ms later, or none. */
  function searchChanged(): void {
    const d = state.dialog;
    d.failed = false;
    stopSearchWait();
    const generation = ++searchGeneration;
    if (d.tab !== 'search') {
      d.searching = false;
      return;
    }
    const query = d.query.trim();
    if (query.length < SEARCH_MIN_CHARS) {
      d.results = [];
      d.searching = false;
      return;
    }
    d.searching = true;
    const sort = d.sort;
    searchTimer = deps.setTimer(() => {
      searchTimer = null;
      void runSearch(query, sort, generation);
    }, SEARCH_DELAY_MS);
  }

  async function runSearch(query: string, sort: SearchSort, generation: number): Promise<void> {
    try {
      const answer = await deps.engineCommand('search_hf_gguf', { query, sort });
      if (generation !== searchGeneration || !alive) return;
      state.dialog.results = Array.isArray(answer?.models) ? answer.models : [];
    } catch (e) {
      if (generation !== searchGeneration || !alive) return;
      state.dialog.results = [];
      state.dialog.failed = true;
      deps.log('[LocalLLM] Hub search failed', { query, error: toAppError(e).message });
    } finally {
      if (generation === searchGeneration && alive) state.dialog.searching = false;
    }
  }

  function openDialog(): void {
    state.dialog.open = true;
    selectDefault();
  }

  function closeDialog(): void {
    state.dialog.open = false;
  }

  function setTab(tab: ListTab): void {
    if (state.dialog.tab === tab) return;
    state.dialog.tab = tab;
    searchChanged();
    selectDefault();
  }

  function setQuery(query: string): void {
    state.dialog.query = query;
    searchChanged();
  }

  function setSort(sort: SearchSort): void {
    if (state.dialog.sort === sort) return;
    state.dialog.sort = sort;
    searchChanged();
  }

  function select(id: string): void {
    state.dialog.selectedId = id;
  }

  /** A card's download control: it selects the card; only a catalogue card (no "/") starts a download. */
  function downloadCard(id: string): void {
    select(id);
    if (!id.includes('/')) void downloadCatalog(id);
  }

  /** Activates the selected catalogue entry and closes the dialog. */
  async function activateSelected(): Promise<void> {
    const entry = state.dialog.selectedId ? entryOf(state.dialog.selectedId) : undefined;
    if (!entry) return;
    closeDialog();
    await activate(entry.id, entry.path);
  }

  /** The page closes: a pending search wait ends and late answers are ignored. */
  function destroy(): void {
    alive = false;
    stopSearchWait();
    searchGeneration++;
  }

  return {
    state,
    loadCatalog,
    ensureLoaded,
    activate,
    askDelete,
    cancelDelete,
    confirmDelete,
    setOwnPath,
    downloadCatalog,
    downloadHubFile,
    cancel,
    progressOf,
    onDownloadProgress,
    onDownloadCompleted,
    onDownloadError,
    openDialog,
    closeDialog,
    setTab,
    setQuery,
    setSort,
    select,
    downloadCard,
    activateSelected,
    language,
    destroy,
  };
}

export type LocalLlm = ReturnType<typeof createLocalLlm>;
