import { describe, expect, it } from 'vitest';
import { createLlmPage, PROCESSING_TICK_MS, WATCH_INTERVAL_MS } from './llmPage.svelte';

type Answer = unknown | ((params: Record<string, unknown>) => unknown);

function harness(settings: Record<string, unknown>, answers: Record<string, Answer> = {}) {
  const sent: { name: string; params: Record<string, unknown>; timeout?: number }[] = [];
  const writes: [string, unknown][] = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const repeating = new Map<number, { fn: () => void; ms: number }>();
  let nextTimer = 1;
  const page = createLlmPage({
    engineCommand: async (name, params = {}, options) => {
      sent.push({ name, params, timeout: options?.timeout });
      const answer = answers[name];
      const value = typeof answer === 'function' ? (answer as (p: Record<string, unknown>) => unknown)(params) : answer;
      if (value instanceof Error) throw value;
      return value ?? null;
    },
    settings: () => settings,
    setSetting: async (key, value) => {
      writes.push([key, value]);
      settings[key] = value;
    },
    listen: (event, handler) => {
      const set = handlers.get(event) ?? new Set();
      set.add(handler);
      handlers.set(event, set);
      return () => set.delete(handler);
    },
    logWarn: () => {},
    setRepeating: (fn, ms) => {
      repeating.set(nextTimer, { fn, ms });
      return nextTimer++;
    },
    clearRepeating: (timer) => repeating.delete(timer as number),
  });
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  const tick = (ms: number) => [...repeating.values()].filter((r) => r.ms === ms).forEach((r) => r.fn());
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const count = (name: string) => sent.filter((s) => s.name === name).length;
  return { page, sent, writes, handlers, repeating, emit, tick, settle, count };
}

describe('LLM page state', () => {
  it('runs the test with the longer time-out and keeps elapsed time and warning', async () => {
    const h = harness({ llm_timeout: 120 }, { test_llm: { success: true, elapsed_ms: 2345, warning: 'not_loaded' } });
    await h.page.testConnection();
    expect(h.sent[0]).toEqual({ name: 'test_llm', params: {}, timeout: 135_000 });
    expect(h.page.state.test).toEqual({ status: 'ok', error: '', failure: null, elapsedMs: 2345, warning: 'not_loaded', running: false });

    // The failed answer is kept whole: its code and reason word it.
    const answer = { success: false, error: 'Engine error: LLM request failed: timed out', code: 'network', reason: 'timed_out' };
    const failing = harness({}, { test_llm: answer });
    await failing.page.testConnection();
    expect(failing.page.state.test).toMatchObject({ status: 'failed', error: answer.error, failure: answer, elapsedMs: 0 });

    const thrown = harness({}, { test_llm: new Error("Command 'test_llm' timed out after 45000ms") });
    await thrown.page.testConnection();
    expect(thrown.page.state.test).toMatchObject({ status: 'failed', error: '', running: false });
  });

  it('loads the model list once per id, and a failure empties it with the message', async () => {
    const h = harness({}, { list_llm_models_meta: { models: [{ id: 'a' }, { id: 'b' }, { id: 'a', prompt_price: 1 }] } });
    await h.page.loadModels();
    expect(h.sent[0].timeout).toBe(45_000);
    expect(h.page.state.list).toMatchObject({ loading: false, loaded: true, error: '' });
    expect(h.page.state.list.entries.map((m) => m.id)).toEqual(['a', 'b']);

    const failing = harness({}, { list_llm_models_meta: new Error('HTTP 401') });
    failing.page.state.list.entries = [{ id: 'old' }];
    await failing.page.loadModels();
    expect(failing.page.state.list).toMatchObject({ entries: [], loaded: true, loading: false, error: 'HTTP 401' });
  });

  it('resets the test and last error on every write; provider and address also drop the list and the watch', async () => {
    for (const [key, drops] of [
      ['llm_model', false],
      ['llm_provider', true],
      ['llm_base_url', true],
    ] as const) {
      const h = harness({ llm_provider: 'ollama' });
      h.page.state.test.status = 'failed';
      h.page.state.lastError = 'boom';
      h.page.state.list.entries = [{ id: 'x' }];
      h.page.state.list.loaded = true;
      h.page.state.watch.reachable = true;
      h.page.state.watch.loaded = ['x'];
      await h.page.write(key, 'v');
      expect(h.writes).toEqual([[key, 'v']]);
      expect(h.page.state.test.status, key).toBe('idle');
      expect(h.page.state.lastError, key).toBe('');
      expect(h.page.state.list.entries.length === 0, key).toBe(drops);
      expect(h.page.state.watch.reachable, key).toBe(!drops);
    }
  });

  it('watches a local server only, and clears the watch on a failure or another provider', async () => {
    const settings: Record<string, unknown> = { llm_provider: 'ollama' };
    let answer: unknown = { supported: true, reachable: true, models: ['qwen2.5', 7] };
    const h = harness(settings, { list_loaded_llm_models: () => (answer instanceof Error ? answer : answer) });
    await h.page.runWatch();
    expect(h.page.state.watch).toEqual({ supported: true, reachable: true, loaded: ['qwen2.5'] });
    answer = { supported: true };
    await h.page.runWatch();
    expect(h.page.state.watch).toEqual({ supported: true, reachable: false, loaded: [] });
    answer = new Error('down');
    h.page.state.watch.reachable = true;
    await h.page.runWatch();
    expect(h.page.state.watch).toEqual({ supported: false, reachable: false, loaded: [] });
    settings.llm_provider = 'openai';
    h.page.state.watch.supported = true;
    await h.page.runWatch();
    expect(h.count('list_loaded_llm_models')).toBe(3);
    expect(h.page.state.watch.supported).toBe(false);
  });

  it('opens with the prompt parts, the events and the 4 s watch, and closes without a timer or listener left', async () => {
    const h = harness(
      { llm_provider: 'lmstudio', language: 'en' },
      { get_llm_prompt: { guard: 'G', default_body: 'D' }, list_loaded_llm_models: { supported: true, reachable: true, models: [] } },
    );
    h.page.start('formal');
    await h.settle();
    expect(h.sent.find((s) => s.name === 'get_llm_prompt')?.params).toEqual({ mode: 'formal', language: 'en' });
    expect([h.page.state.guard, h.page.state.defaultBody]).toEqual(['G', 'D']);
    expect(h.count('list_loaded_llm_models')).toBe(1);
    h.tick(WATCH_INTERVAL_MS);
    expect(h.count('list_loaded_llm_models')).toBe(2);

    h.page.state.lastError = 'old';
    h.emit('bv:llm_processing', { active: true });
    expect(h.page.state).toMatchObject({ processing: true, processingSeconds: 0, lastError: '' });
    h.tick(PROCESSING_TICK_MS);
    h.tick(PROCESSING_TICK_MS);
    expect(h.page.state.processingSeconds).toBe(2);
    h.emit('bv:llm_processing', { active: false });
    expect(h.page.state.processing).toBe(false);
    h.tick(PROCESSING_TICK_MS);
    expect(h.page.state.processingSeconds).toBe(2);
    expect(h.count('list_loaded_llm_models')).toBe(4);

    h.emit('bv:llm_error', { error: 'HTTP 429' });
    expect(h.page.state.lastError).toBe('HTTP 429');
    h.emit('bv:llm_error', {});
    expect(h.page.state.lastError).toBe('');

    h.emit('bv:llm_processing', { active: true });
    h.page.stop();
    expect(h.repeating.size).toBe(0);
    expect([...h.handlers.values()].every((set) => set.size === 0)).toBe(true);
  });

  it('asks for the prompt parts in Russian without a language, and empties both on a failure', async () => {
    const h = harness({}, { get_llm_prompt: new Error('no') });
    h.page.state.guard = 'old';
    await h.page.fetchPrompt('improve');
    expect(h.sent[0].params).toEqual({ mode: 'improve', language: 'ru' });
    expect([h.page.state.guard, h.page.state.defaultBody]).toEqual(['', '']);
  });
});
