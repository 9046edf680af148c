import type { EngineCommandFn, ListenFn } from '../../lib/api';
import { toAppError } from '../../lib/api';
// The History page's store: the loaded entries, paging, search and the
// starred-only filter. It lives as long as the settings window, so the list
// survives page changes. Overlapping requests are settled by a request
// counter (only the latest request's reply is applied) and a pending-reload
// flag (a full reload asked for while a load runs happens once after it).

export const PAGE_SIZE = 50;
export const SEARCH_LIMIT = 100;

export interface HistoryEntry {
  id: number;
  timestamp: string;
  text: string;
  raw_text?: string | null;
  language?: string | null;
  model_id?: string | null;
  service?: string | null;
  duration_secs?: number | null;
  is_starred?: boolean;
  audio_path?: string | null;
  audio_exists?: boolean;
  llm_mode?: string | null;
  llm_provider?: string | null;
  llm_model?: string | null;
  [field: string]: unknown;
}

export interface HistoryStoreDeps {
  engineCommand: EngineCommandFn;
  listen: ListenFn;
  log: { error(message: string, context?: Record<string, unknown>): void };
}

export const HISTORY_ENTRY_ADDED = 'bv:history_entry_added';

interface PageReply {
  entries?: unknown;
  has_more?: unknown;
  next_cursor?: unknown;
  total?: unknown;
}
const entriesOf = (reply: unknown): HistoryEntry[] => {
  const entries = (reply as PageReply | null)?.entries;
  return Array.isArray(entries) ? (entries as HistoryEntry[]) : [];
};
const totalOf = (reply: unknown): number | null => {
  const total = (reply as PageReply | null)?.total;
  return typeof total === 'number' && Number.isFinite(total) ? total : null;
};
const cursorOf = (reply: unknown): unknown => (reply as PageReply | null)?.next_cursor ?? null;

export function createHistoryStore(deps: HistoryStoreDeps) {
  const state = $state({
    entries: [] as HistoryEntry[],
    hasMore: false,
    nextCursor: null as unknown,
    loading: false,
    total: null as number | null,
    query: '',
    searching: false,
    starredOnly: false,
  });
  let latest = 0;
  let pendingReload = false;
  let unsubscribe: (() => void) | null = null;

  const failed = (message: string, error: unknown) => deps.log.error(message, { component: 'history', error: toAppError(error).message });

  /** Ends a request: only the latest one clears `loading` and runs a remembered reload. */
  function finish(request: number): void {
    if (request !== latest) return;
    state.loading = false;
    if (!pendingReload) return;
    pendingReload = false;
    // A search's results stay: the reload would replace them with the plain list.
    if (!state.searching) void loadPage();
  }

  /** Drops every running request's reply. */
  function invalidate(): void {
    latest += 1;
    state.loading = false;
  }

  async function loadPage(cursor?: unknown): Promise<void> {
    const more = cursor !== undefined && cursor !== null;
    if (state.loading) {
      if (!more) pendingReload = true;
      return;
    }
    state.loading = true;
    const request = ++latest;
    try {
      const params: { limit: number; starred_only: boolean; cursor?: unknown } = { limit: PAGE_SIZE, starred_only: state.starredOnly };
      if (more) params.cursor = cursor;
      const reply = await deps.engineCommand('get_history', params);
      if (request !== latest) return;
      const entries = entriesOf(reply);
      if (more) {
        state.entries = [...state.entries, ...entries];
      } else {
        state.entries = entries;
        state.total = totalOf(reply);
      }
      state.hasMore = (reply as PageReply | null)?.has_more === true;
      state.nextCursor = cursorOf(reply);
    } catch (error) {
      failed('Failed to load history', error);
    } finally {
      finish(request);
    }
  }

  function loadMore(): Promise<void> {
    if (!state.hasMore || state.nextCursor === null || state.nextCursor === undefined) return Promise.resolve();
    return loadPage(state.nextCursor);
  }

  async function search(query: string): Promise<void> {
    state.query = query;
    if (query.trim() === '') {
      state.searching = false;
      invalidate();
      return loadPage();
    }
    state.searching = true;
    state.loading = true;
    const request = ++latest;
    try {
      const reply = await deps.engineCommand('search_history', { query, limit: SEARCH_LIMIT, starred_only: state.starredOnly });
      if (request !== latest) return;
      state.entries = entriesOf(reply);
      state.hasMore = false;
      state.nextCursor = null;
    } catch (error) {
      failed('Failed to search history', error);
    } finally {
      finish(request);
    }
  }

  /** The page opens on an empty search: the query and any running request are dropped. */
  function resetSearch(): void {
    state.query = '';
    state.searching = false;
    pendingReload = false;
    invalidate();
  }

  async function mergeNewEntries(): Promise<void> {
    if (state.searching) return;
    if (state.loading) {
      pendingReload = true;
      return;
    }
    const request = latest;
    try {
      const reply = await deps.engineCommand('get_history', { limit: PAGE_SIZE, starred_only: state.starredOnly });
      // A load or search that started meanwhile owns the list now.
      if (request !== latest || state.searching) return;
      const wasEmpty = state.entries.length === 0;
      const known = new Set(state.entries.map((entry) => entry.id));
      const added = entriesOf(reply).filter((entry) => !known.has(entry.id));
      state.entries = [...added, ...state.entries];
      const total = totalOf(reply);
      if (total !== null) state.total = total;
      if (wasEmpty) {
        state.hasMore = (reply as PageReply | null)?.has_more === true;
        state.nextCursor = cursorOf(reply);
      }
    } catch (error) {
      failed('Failed to merge history update', error);
    }
  }

  async function remove(id: number): Promise<void> {
    try {
      await deps.engineCommand('delete_history_entry', { id });
    } catch (error) {
      failed('Failed to delete history entry', error);
      throw error;
    }
    state.entries = state.entries.filter((entry) => entry.id !== id);
    if (state.total !== null && state.total > 0) state.total -= 1;
  }

  function patch(id: unknown, fields: Partial<HistoryEntry>): void {
    state.entries = state.entries.map((entry) => (entry.id === id ? { ...entry, ...fields } : entry));
  }

  async function toggleStar(id: number): Promise<void> {
    let reply: { id?: unknown; is_starred?: unknown } | null;
    try {
      reply = await deps.engineCommand('toggle_history_star', { id });
    } catch (error) {
      failed('Failed to toggle star', error);
      throw error;
    }
    if (reply) patch(reply.id, { is_starred: reply.is_starred === true });
  }

  /** A failure is passed on unlogged: the entry's editor reports it. */
  async function updateText(id: number, text: string): Promise<void> {
    const reply = await deps.engineCommand('update_history_text', { id, text });
    if (reply && typeof reply.text === 'string') patch(reply.id, { text: reply.text });
  }

  async function clearStats(): Promise<void> {
    try {
      await deps.engineCommand('clear_stats', {});
    } catch (error) {
      failed('Failed to clear stats', error);
      throw error;
    }
  }

  async function clearAll(): Promise<void> {
    try {
      await deps.engineCommand('clear_history', { delete_files: true });
    } catch (error) {
      failed('Failed to clear history', error);
      throw error;
    }
    state.entries = [];
    state.hasMore = false;
    state.nextCursor = null;
    state.total = 0;
  }

  function setStarredOnly(flag: boolean): Promise<void> {
    state.starredOnly = flag;
    if (state.searching && state.query.trim() !== '') return search(state.query);
    return loadPage();
  }

  /** Follows new dictations; one subscription per window however often it is called. */
  function subscribe(): void {
    if (unsubscribe) return;
    unsubscribe = deps.listen(HISTORY_ENTRY_ADDED, () => void mergeNewEntries());
  }

  function unsubscribeAll(): void {
    unsubscribe?.();
    unsubscribe = null;
  }

  return {
    get state() {
      return state;
    },
    loadPage,
    loadMore,
    search,
    resetSearch,
    mergeNewEntries,
    remove,
    toggleStar,
    updateText,
    patch,
    clearStats,
    clearAll,
    setStarredOnly,
    subscribe,
    unsubscribe: unsubscribeAll,
  };
}

export type HistoryStore = ReturnType<typeof createHistoryStore>;
