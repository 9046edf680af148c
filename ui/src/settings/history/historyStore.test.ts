import { describe, expect, it } from 'vitest';
import { createTestBus, settle } from '../../stores/storeTestBus';
import { createHistoryStore, HISTORY_ENTRY_ADDED } from './historyStore.svelte';

const entry = (id: number, text = `entry ${id}`) => ({ id, timestamp: '2026-12-18T10:00:00+00:00', text, is_starred: false });
const page = (ids: number[], extra: Record<string, unknown> = {}) => ({ entries: ids.map((id) => entry(id)), has_more: false, next_cursor: null, total: ids.length, ...extra });

function harness() {
  const bus = createTestBus();
  bus.held.add('get_history');
  bus.held.add('search_history');
  const errors: string[] = [];
  const store = createHistoryStore({
    engineCommand: (name, params) => bus.engineCommand(name, params),
    listen: (event, handler) => bus.listen(event, handler),
    log: { error: (message) => void errors.push(message) },
  });
  /** Answers the oldest waiting call of that command. */
  const answer = async (name: string, value: unknown) => {
    const index = bus.pending.findIndex((call) => call.name === name);
    if (index < 0) throw new Error(`no waiting ${name}`);
    const [call] = bus.pending.splice(index, 1);
    if (value instanceof Error) call.reject(value);
    else call.resolve(value);
    await settle();
  };
  const ids = () => store.state.entries.map((e) => e.id);
  return { bus, store, errors, answer, ids };
}

describe('history store loading', () => {
  it('loads a page, appends the next one with its cursor and drops a load-more while a load runs', async () => {
    const h = harness();
    void h.store.loadPage();
    expect(h.bus.names('get_history')[0].params).toEqual({ limit: 50, starred_only: false });
    await h.answer('get_history', page([3, 2], { has_more: true, next_cursor: 'c1', total: 7 }));
    expect(h.ids()).toEqual([3, 2]);
    expect(h.store.state.total).toBe(7);

    void h.store.loadMore();
    void h.store.loadMore(); // dropped: a load runs
    expect(h.bus.names('get_history')).toHaveLength(2);
    expect(h.bus.names('get_history')[1].params).toEqual({ limit: 50, starred_only: false, cursor: 'c1' });
    await h.answer('get_history', { entries: [entry(1)], has_more: false, next_cursor: null, total: 99 });
    expect(h.ids()).toEqual([3, 2, 1]);
    expect(h.store.state.total).toBe(7); // only a full load sets the total
    expect(h.store.state.hasMore).toBe(false);
    void h.store.loadMore(); // nothing more to load
    expect(h.bus.names('get_history')).toHaveLength(2);
    expect(h.bus.pending).toHaveLength(0);
  });

  it('runs one full reload after a load during which a reload and new entries were asked for', async () => {
    const h = harness();
    h.store.subscribe();
    h.store.subscribe(); // once per window
    expect(h.bus.listenerCount(HISTORY_ENTRY_ADDED)).toBe(1);
    void h.store.loadPage();
    void h.store.loadPage();
    h.bus.emit(HISTORY_ENTRY_ADDED, {});
    h.bus.emit(HISTORY_ENTRY_ADDED, {});
    expect(h.bus.names('get_history')).toHaveLength(1);
    await h.answer('get_history', page([1]));
    expect(h.bus.names('get_history')).toHaveLength(2);
    expect(h.bus.names('get_history')[1].params).toEqual({ limit: 50, starred_only: false });
    await h.answer('get_history', page([2, 1]));
    expect(h.ids()).toEqual([2, 1]);
    expect(h.bus.pending).toHaveLength(0);
    h.store.unsubscribe();
    expect(h.bus.listenerCount(HISTORY_ENTRY_ADDED)).toBe(0);
  });

  it('merges new entries in front, keeps paging unless the list was empty, and logs a failed merge', async () => {
    const h = harness();
    h.store.subscribe();
    // Empty list: the merge takes the paging of its reply.
    h.bus.emit(HISTORY_ENTRY_ADDED, {});
    await h.answer('get_history', page([5, 4], { has_more: true, next_cursor: 'k', total: 60 }));
    expect(h.ids()).toEqual([5, 4]);
    expect([h.store.state.hasMore, h.store.state.nextCursor, h.store.state.total]).toEqual([true, 'k', 60]);
    // A list with entries: unknown ids in front in reply order, paging kept, total from the reply.
    h.bus.emit(HISTORY_ENTRY_ADDED, {});
    await h.answer('get_history', { entries: [entry(7), entry(6), entry(5)], has_more: false, next_cursor: null, total: 62 });
    expect(h.ids()).toEqual([7, 6, 5, 4]);
    expect([h.store.state.hasMore, h.store.state.nextCursor, h.store.state.total]).toEqual([true, 'k', 62]);
    // A reply without a total keeps the known one.
    h.bus.emit(HISTORY_ENTRY_ADDED, {});
    await h.answer('get_history', { entries: [entry(8)] });
    expect(h.store.state.total).toBe(62);
    h.bus.emit(HISTORY_ENTRY_ADDED, {});
    await h.answer('get_history', new Error('db gone'));
    expect(h.errors).toEqual(['Failed to merge history update']);
    expect(h.ids()).toEqual([8, 7, 6, 5, 4]);
  });

  it('keeps the previous list and logs when a load fails', async () => {
    const h = harness();
    void h.store.loadPage();
    await h.answer('get_history', page([1]));
    void h.store.loadPage();
    await h.answer('get_history', new Error('boom'));
    expect(h.ids()).toEqual([1]);
    expect(h.errors).toEqual(['Failed to load history']);
    expect(h.store.state.loading).toBe(false);
  });
});

describe('history store search', () => {
  it('overtakes a running load, whose late reply is dropped', async () => {
    const h = harness();
    void h.store.loadPage();
    void h.store.search('hello');
    expect(h.bus.names('search_history')[0].params).toEqual({ query: 'hello', limit: 100, starred_only: false });
    await h.answer('search_history', { entries: [entry(9)] });
    expect(h.ids()).toEqual([9]);
    await h.answer('get_history', page([1, 2, 3]));
    expect(h.ids()).toEqual([9]);
    expect(h.store.state.searching).toBe(true);
    expect(h.store.state.loading).toBe(false);
  });

  it('drops an older search answer arriving after a newer one', async () => {
    const h = harness();
    void h.store.search('he');
    void h.store.search('hello');
    await h.answer('search_history', { entries: [entry(2)] }); // the oldest call: "he"
    // "he" answered first but a newer search runs: dropped, still loading.
    expect(h.ids()).toEqual([]);
    expect(h.store.state.loading).toBe(true);
    await h.answer('search_history', { entries: [entry(1)] });
    expect(h.ids()).toEqual([1]);
    expect(h.store.state.loading).toBe(false);
  });

  it('adds nothing on a new entry while searching, and a blank query returns to the list at once', async () => {
    const h = harness();
    h.store.subscribe();
    void h.store.search('x');
    await h.answer('search_history', { entries: [entry(4)] });
    h.bus.emit(HISTORY_ENTRY_ADDED, {});
    expect(h.bus.names('get_history')).toHaveLength(0);
    void h.store.search('y');
    void h.store.search('   '); // invalidates the running search, loads the page without waiting
    expect(h.store.state.searching).toBe(false);
    expect(h.bus.names('get_history')).toHaveLength(1);
    await h.answer('search_history', { entries: [entry(99)] });
    expect(h.ids()).toEqual([4]);
    await h.answer('get_history', page([6, 5, 4]));
    expect(h.ids()).toEqual([6, 5, 4]);
  });

  it('repeats the search with the starred filter, and reloads the page when not searching', async () => {
    const h = harness();
    void h.store.search('note');
    await h.answer('search_history', { entries: [entry(1), entry(2)] });
    void h.store.setStarredOnly(true);
    expect(h.bus.names('search_history')[1].params).toEqual({ query: 'note', limit: 100, starred_only: true });
    await h.answer('search_history', { entries: [entry(2)] });
    expect(h.ids()).toEqual([2]);
    expect(h.bus.names('get_history')).toHaveLength(0);
    h.store.resetSearch();
    void h.store.setStarredOnly(false);
    expect(h.bus.names('get_history')[0].params).toEqual({ limit: 50, starred_only: false });
  });

  it('logs a failed search and keeps the previous results', async () => {
    const h = harness();
    void h.store.search('a');
    await h.answer('search_history', { entries: [entry(1)] });
    void h.store.search('ab');
    await h.answer('search_history', new Error('fts'));
    expect(h.ids()).toEqual([1]);
    expect(h.errors).toEqual(['Failed to search history']);
  });
});

describe('history store entry actions', () => {
  async function loaded() {
    const h = harness();
    void h.store.loadPage();
    await h.answer('get_history', page([3, 2, 1]));
    return h;
  }

  it('applies the replies of star, text, delete and clear to the list', async () => {
    const h = await loaded();
    h.bus.held.add('toggle_history_star');
    h.bus.held.add('update_history_text');
    void h.store.toggleStar(2);
    await h.answer('toggle_history_star', { id: 2, is_starred: true });
    void h.store.updateText(3, 'new');
    await h.answer('update_history_text', { id: 3, text: 'new text' });
    expect(h.store.state.entries.map((e) => [e.id, e.text, e.is_starred])).toEqual([
      [3, 'new text', false],
      [2, 'entry 2', true],
      [1, 'entry 1', false],
    ]);
    await h.store.remove(2);
    expect(h.ids()).toEqual([3, 1]);
    expect(h.store.state.total).toBe(2);
    await h.store.clearAll();
    expect(h.bus.names('clear_history')[0].params).toEqual({ delete_files: true });
    expect([h.ids(), h.store.state.total, h.store.state.hasMore]).toEqual([[], 0, false]);
  });

  it('logs and passes on failures, except for the text update which is passed on unlogged', async () => {
    const h = await loaded();
    for (const name of ['delete_history_entry', 'toggle_history_star', 'update_history_text', 'clear_stats', 'clear_history']) h.bus.held.add(name);
    const calls: [string, () => Promise<void>][] = [
      ['delete_history_entry', () => h.store.remove(1)],
      ['toggle_history_star', () => h.store.toggleStar(1)],
      ['update_history_text', () => h.store.updateText(1, 'x')],
      ['clear_stats', () => h.store.clearStats()],
      ['clear_history', () => h.store.clearAll()],
    ];
    for (const [name, call] of calls) {
      const running = call();
      await h.answer(name, new Error('nope'));
      await expect(running).rejects.toThrow('nope');
    }
    expect(h.errors).toEqual(['Failed to delete history entry', 'Failed to toggle star', 'Failed to clear stats', 'Failed to clear history']);
    expect(h.ids()).toEqual([3, 2, 1]);
    expect(h.store.state.total).toBe(3);
  });
});
