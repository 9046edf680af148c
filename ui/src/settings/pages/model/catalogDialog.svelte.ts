// The state and actions of the model catalogue dialog: which engine and
// list tab show, the search of the model hub, the filters and favourites,
// which rows count as installed (with the Parakeet status checks), the
// download, cancel and activation of the selected row, and the message line.
// The dialog's view only renders this; tests drive it with a fake store.

import { catalogDownloadErrorKey } from '../../../lib/errorWording';
import type { DownloadProgress, ModelEntry } from '../../../stores/models.svelte';
import {
  idsMatch,
  installedByAlias,
  recommendedIdFor,
  rowsOf,
  shownRows,
  type CatalogRow,
  type CatalogService,
  type LangFilter,
  type SizeFilter,
  type SortBy,
} from './catalog';
import type { EngineCommandFn } from '../../../lib/api';
import { recommendedModel, type AdviceMachine } from '../../../lib/modelAdvice';
import { toAppError } from '../../../lib/api';

export type EngineTab = CatalogService | 'all';
export type ListTab = 'search' | 'recommended';

export const SEARCH_DELAY_MS = 500;
export const MIN_SEARCH_CHARS = 2;
export const MESSAGE_MS = 3000;
export const ERROR_MESSAGE_MS = 5000;
export const ACTIVATION_GUARD_MS = 180_000;
export const HUB_SEARCH_LIMIT = 30;
const SEARCH_TEXT: Record<EngineTab, string> = { 'whisper-cpp': 'whisper', parakeet: 'parakeet', gigaam: 'gigaam', all: '' };

export interface CatalogStore {
  readonly models: readonly ModelEntry[];
  readonly downloads: Readonly<Record<string, DownloadProgress>>;
  readonly currentModel: string | null;
  readonly currentModelLoaded: boolean;
  readonly loadError: unknown;
  refreshModels(): Promise<unknown>;
  checkModelStatus(service: string, id: string): Promise<unknown>;
  downloadModel(id: string, service?: string): Promise<unknown>;
  downloadGgmlFromHub(repo: string, file: string): Promise<unknown>;
  cancelDownload(id: string): Promise<void>;
  loadModel(id: string): Promise<unknown>;
  selectModel(id: string): Promise<void>;
  selectModelForService(id: string, service: string): Promise<void>;
}

export interface CatalogDialogDeps {
  store: CatalogStore;
  settings(): Record<string, unknown> | null;
  setSetting(key: string, value: unknown): Promise<unknown>;
  engineCommand: EngineCommandFn;
  vramTotalMb(): number;
  /** Whether the interface speaks Russian (the recommended model depends on it). */
  russian(): boolean;
  t(key: string): string;
  log: { info(message: string, context?: Record<string, unknown>): void; warn(message: string, context?: Record<string, unknown>): void; error(message: string, context?: Record<string, unknown>): void };
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
}
const record = (value: unknown): Record<string, unknown> => (value !== null && typeof value === 'object' ? (value as Record<string, unknown>) : {});

export function createCatalogDialog(deps: CatalogDialogDeps) {
  // The performance figures report no video memory without a GPU.
  const machine = (): AdviceMachine => {
    const vramMb = deps.vramTotalMb();
    return { gpuAvailable: vramMb > 0, vramMb };
  };
  const state = $state({
    engine: 'whisper-cpp' as EngineTab,
    listTab: 'search' as ListTab,
    searchQuery: '',
    results: null as CatalogRow[] | null,
    searching: false,
    selectedId: null as string | null,
    lang: 'all' as LangFilter,
    size: 'all' as SizeFilter,
    sort: 'downloads' as SortBy,
    installedOnly: false,
    favoritesOnly: false,
    installedIds: new Set<string>() as ReadonlySet<string>,
    parakeetInstalled: new Set<string>() as ReadonlySet<string>,
    checking: false,
    message: null as string | null,
    activatingId: null as string | null,
  });

  let searchTimer: unknown = null;
  let messageTimer: unknown = null;
  let guardTimer: unknown = null;
  let searchGeneration = 0;
  let checkGeneration = 0;

  const service = (): string => {
    const s = deps.settings()?.service;
    return typeof s === 'string' && s !== '' ? s : 'whisper-cpp';
  };
  const favorites = (): string[] => {
    const f = deps.settings()?.favorite_model_ids;
    return Array.isArray(f) ? f.filter((x): x is string => typeof x === 'string') : [];
  };

  function rebuildInstalled(): void {
    state.installedIds = new Set(deps.store.models.filter((m) => m.is_installed === true).map((m) => m.id));
  }

  async function refreshInstalled(): Promise<void> {
    try {
      await deps.store.refreshModels();
    } catch (error) {
      deps.log.warn('Refreshing the model list failed', { error: toAppError(error).message });
    }
    rebuildInstalled();
  }

  async function checkParakeet(): Promise<void> {
    const generation = ++checkGeneration;
    state.checking = true;
    const found = new Set<string>();
    await Promise.all(
      rowsOf('parakeet').map(async (row) => {
        try {
          if (record(await deps.store.checkModelStatus('parakeet', row.model_id)).installed === true) found.add(row.model_id);
        } catch (error) {
          deps.log.warn('Parakeet status check failed', { model: row.model_id, error: toAppError(error).message });
        }
      }),
    );
    if (generation !== checkGeneration) return;
    state.parakeetInstalled = found;
    state.checking = false;
  }

  function isInstalled(id: string): boolean {
    return state.parakeetInstalled.has(id) || installedByAlias(id, state.installedIds);
  }

  const isActive = (id: string): boolean =>
    deps.store.currentModelLoaded && deps.store.currentModel !== null && idsMatch(deps.store.currentModel, id);

  function showMessage(text: string, ms: number | null): void {
    if (messageTimer !== null) deps.clearTimer(messageTimer);
    messageTimer = null;
    state.message = text;
    if (ms === null) return;
    messageTimer = deps.setTimer(() => {
      messageTimer = null;
      state.message = null;
    }, ms);
  }

  function setActivating(id: string | null): void {
    if (guardTimer !== null) deps.clearTimer(guardTimer);
    guardTimer = null;
    state.activatingId = id;
    if (id === null) return;
    guardTimer = deps.setTimer(() => {
      guardTimer = null;
      deps.log.warn('Model activation timed out', { model: id, ms: ACTIVATION_GUARD_MS });
      state.activatingId = null;
    }, ACTIVATION_GUARD_MS);
  }

  function cancelSearch(): void {
    if (searchTimer !== null) deps.clearTimer(searchTimer);
    searchTimer = null;
  }

  /** The steps of each opening; `select` picks the engine's recommended row. */
  function open(select = true): void {
    const current = service();
    state.engine = current === 'parakeet' || current === 'gigaam' ? current : 'whisper-cpp';
    state.searchQuery = SEARCH_TEXT[state.engine];
    cancelSearch();
    state.results = null;
    if (select) state.selectedId = recommendedIdFor(state.engine, deps.vramTotalMb());
    setActivating(null);
    void refreshInstalled();
    if (state.engine === 'parakeet') void checkParakeet();
  }

  function setEngine(tab: EngineTab): void {
    state.engine = tab;
    state.searchQuery = SEARCH_TEXT[tab];
    cancelSearch();
    state.results = null;
    state.selectedId = tab === 'all' ? null : recommendedIdFor(tab, deps.vramTotalMb());
    if ((tab === 'parakeet' || tab === 'all') && state.parakeetInstalled.size === 0) void checkParakeet();
  }

  async function searchHub(query: string): Promise<void> {
    const generation = ++searchGeneration;
    state.searching = true;
    try {
      const answer = record(await deps.engineCommand('search_models', { query, filter: 'ggml', limit: HUB_SEARCH_LIMIT }));
      if (generation !== searchGeneration) return;
      if (typeof answer.error === 'string' && answer.error !== '') {
        deps.log.warn('Model search failed', { query, error: answer.error });
        state.results = null;
      } else {
        state.results = Array.isArray(answer.models) ? (answer.models as CatalogRow[]) : [];
      }
    } catch (error) {
      if (generation !== searchGeneration) return;
      deps.log.warn('Model search failed', { query, error: toAppError(error).message });
      state.results = null;
    } finally {
      if (generation === searchGeneration) state.searching = false;
    }
  }

  /** The user changed the search text. */
  function setSearchQuery(query: string): void {
    state.searchQuery = query;
    cancelSearch();
    if (query.length < MIN_SEARCH_CHARS) {
      searchGeneration++;
      state.searching = false;
      state.results = null;
      return;
    }
    if (state.engine !== 'whisper-cpp') return;
    searchTimer = deps.setTimer(() => {
      searchTimer = null;
      void searchHub(query);
    }, SEARCH_DELAY_MS);
  }

  function engineRows(): CatalogRow[] {
    const rows = rowsOf(state.engine);
    if (state.listTab !== 'search' || state.engine === 'whisper-cpp' || state.engine === 'all') return rows;
    const q = state.searchQuery.toLowerCase();
    return rows.filter((r) => r.name.toLowerCase().includes(q) || r.model_id.toLowerCase().includes(q));
  }

  /** The rows before the filters: search results on the search tab, else the engine's rows. */
  function baseRows(): CatalogRow[] {
    if (state.listTab === 'search') {
      if (state.searchQuery.length < MIN_SEARCH_CHARS) return [];
      if (state.engine === 'whisper-cpp' && state.results !== null) return state.results;
    }
    return engineRows();
  }

  const rows = $derived.by(() =>
    shownRows({
      rows: baseRows(),
      lang: state.lang,
      size: state.size,
      sort: state.sort,
      installedOnly: state.installedOnly,
      favoritesOnly: state.favoritesOnly,
      isInstalled: (r) => isInstalled(r.model_id),
      favorites: favorites(),
    }),
  );

  const serviceOfRow = (row: CatalogRow): string => (state.engine === 'all' ? (row.service ?? 'whisper-cpp') : state.engine);

  /** The one recommended model of this machine, the same the wizard proposes. */
  function isRecommended(row: CatalogRow): boolean {
    return row.model_id === recommendedModel(machine(), deps.russian());
  }

  async function toggleFavorite(id: string): Promise<void> {
    const current = favorites();
    const next = current.includes(id) ? current.filter((f) => f !== id) : [...current, id];
    try {
      await deps.setSetting('favorite_model_ids', next);
    } catch (error) {
      deps.log.error('Saving favourites failed', { error: toAppError(error).message });
    }
  }

  const selectedRow = (): CatalogRow | null => {
    const id = state.selectedId;
    if (id === null) return null;
    return rows.find((r) => r.model_id === id) ?? baseRows().find((r) => r.model_id === id) ?? rowsOf('all').find((r) => r.model_id === id) ?? null;
  };

  async function download(row: CatalogRow): Promise<void> {
    state.selectedId = row.model_id;
    if (isInstalled(row.model_id)) {
      await refreshInstalled();
      showMessage(deps.t('dialogs.model_download.already_installed'), MESSAGE_MS);
      return;
    }
    showMessage(deps.t('dialogs.model_download.download_starting'), null);
    try {
      await deps.store.downloadModel(row.model_id, serviceOfRow(row));
    } catch (error) {
      deps.log.error('Model download failed', { model: row.model_id, error: toAppError(error).message });
      showMessage(deps.t(catalogDownloadErrorKey(error)), ERROR_MESSAGE_MS);
    }
  }

  /** A card's download button: selects the row; a hub repository in the Whisper tab is only selected. */
  function downloadCard(row: CatalogRow): void {
    state.selectedId = row.model_id;
    if (state.engine === 'whisper-cpp' && row.model_id.includes('/')) return;
    void download(row);
  }

  async function downloadQuant(repo: string, file: string): Promise<void> {
    try {
      await deps.store.downloadGgmlFromHub(repo, file);
    } catch (error) {
      deps.log.error('Hub file download failed', { repo, file, error: toAppError(error).message });
      showMessage(deps.t(catalogDownloadErrorKey(error)), ERROR_MESSAGE_MS);
    }
  }

  async function cancel(id: string): Promise<void> {
    try {
      await deps.store.cancelDownload(id);
    } catch (error) {
      deps.log.warn('Cancelling the download failed', { model: id, error: toAppError(error).message });
    }
    setActivating(null);
    showMessage(deps.t('dialogs.model_download.download_cancelled'), MESSAGE_MS);
  }

  /** "Activate and close": answers whether the dialog may close. */
  async function activate(row: CatalogRow): Promise<boolean> {
    if (isActive(row.model_id)) return true;
    setActivating(row.model_id);
    try {
      const rowService = serviceOfRow(row);
      if (rowService === service()) await deps.store.selectModel(row.model_id);
      else await deps.store.selectModelForService(row.model_id, rowService);
      await deps.store.loadModel(row.model_id);
      return true;
    } catch (error) {
      setActivating(null);
      deps.log.error('Model activation failed', { model: row.model_id, error: toAppError(error).message });
      return false;
    }
  }

  let knownDownloads = new Set<string>();

  /** Follows the store: ended downloads, the activated model, load errors. */
  function observe(): void {
    const now = new Set(Object.keys(deps.store.downloads));
    const ended = [...knownDownloads].filter((id) => !now.has(id));
    knownDownloads = now;
    for (const id of ended) {
      // A download also leaves the list when it fails or is cancelled: only one that
      // installed its model leads to the activation the store starts after it.
      void refreshInstalled().then(() => {
        const selected = state.selectedId;
        if (selected !== null && idsMatch(id, selected) && (isInstalled(id) || isInstalled(selected))) setActivating(selected);
      });
      if (id.startsWith('parakeet-') || id.startsWith('nemo-')) void checkParakeet();
    }
    if (state.activatingId !== null && (isActive(state.activatingId) || deps.store.loadError)) setActivating(null);
  }

  function destroy(): void {
    cancelSearch();
    if (messageTimer !== null) deps.clearTimer(messageTimer);
    if (guardTimer !== null) deps.clearTimer(guardTimer);
    messageTimer = guardTimer = null;
  }

  return {
    state,
    get rows() {
      return rows;
    },
    get selectedRow() {
      return selectedRow();
    },
    get favorites() {
      return favorites();
    },
    open,
    setEngine,
    setSearchQuery,
    isInstalled,
    isActive,
    isRecommended,
    serviceOfRow,
    toggleFavorite,
    download,
    downloadCard,
    downloadQuant,
    cancel,
    activate,
    observe,
    refreshInstalled,
    checkParakeet,
    destroy,
  };
}

export type CatalogDialog = ReturnType<typeof createCatalogDialog>;
