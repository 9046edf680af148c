import { describe, expect, it } from 'vitest';
import {
  PROVIDERS,
  activeMode,
  canResetPrompt,
  cloudListTrigger,
  formatCost,
  loadedMatches,
  modeAfterDelete,
  modelBadge,
  modelConfigured,
  modesOf,
  newModeId,
  NUMBER_FIELDS,
  parseClamped,
  providerDisplayName,
  reasoningWarning,
  serverAddress,
  showMismatch,
  shownModels,
  shownNumber,
  slowCommandTimeoutMs,
  spendCells,
  triggerLoads,
  uniqueModels,
  type BannerInput,
} from './llmRules';

describe('providers', () => {
  it('lists the nine providers in select order, each cloud one with its own key setting', () => {
    expect(PROVIDERS.map((p) => p.value)).toEqual(['local', 'ollama', 'lmstudio', 'openai', 'anthropic', 'google', 'deepseek', 'openrouter', 'custom']);
    const keys = PROVIDERS.map((p) => p.keySetting).filter((k) => k !== null);
    expect(new Set(keys).size).toBe(keys.length);
    expect(PROVIDERS.find((p) => p.value === 'custom')?.keySetting).toBe('llm_api_key');
  });

  it('names a provider by its name, custom and unknown values by themselves', () => {
    const cases: [string, string][] = [
      ['ollama', 'Ollama'],
      ['lmstudio', 'LM Studio'],
      ['google', 'Google Gemini'],
      ['custom', 'custom'],
      ['mystery', 'mystery'],
    ];
    for (const [value, name] of cases) expect(providerDisplayName(value), value).toBe(name);
  });

  it('counts a model as configured by the model file for local and by llm_model otherwise', () => {
    const cases: [Record<string, unknown> | null, boolean][] = [
      [null, false],
      [{ llm_provider: 'local', llm_model: 'qwen', llm_local_model_path: '' }, false],
      [{ llm_provider: 'local', llm_local_model_path: '/m/a.gguf' }, true],
      [{ llm_provider: 'local', llm_local_model_path: '   ' }, false],
      [{ llm_provider: 'ollama', llm_model: 'qwen' }, true],
      [{ llm_provider: 'openai', llm_model: '  ', llm_local_model_path: '/m/a.gguf' }, false],
      [{ llm_provider: 'custom', llm_model: 'x' }, true],
    ];
    for (const [settings, wanted] of cases) expect(modelConfigured(settings), JSON.stringify(settings)).toBe(wanted);
  });

  it('names the trimmed base URL or the local server default in "Cannot reach"', () => {
    expect(serverAddress('ollama', '  http://127.0.0.1:9/ ')).toBe('http://127.0.0.1:9/');
    expect(serverAddress('ollama', '')).toBe('http://localhost:11434');
    expect(serverAddress('lmstudio', undefined)).toBe('http://localhost:1234');
  });
});

describe('model list', () => {
  const answer = {
    models: [
      { id: 'z-free', is_free: true },
      { id: 'a-priced', prompt_price: 0.5 },
      { id: 'openai/gpt-4o-mini', prompt_price: 0.15 },
      { id: 'r-think', is_reasoning: true, prompt_price: 2 },
      { id: 'no-price' },
      { id: 'a-priced', prompt_price: 9 },
      { name: 'no id' },
    ],
  };
  const entries = uniqueModels(answer);

  it('keeps the first entry of each id in order and drops entries without an id', () => {
    expect(entries.map((m) => m.id)).toEqual(['z-free', 'a-priced', 'openai/gpt-4o-mini', 'r-think', 'no-price']);
    expect(entries[1].prompt_price).toBe(0.5);
    expect(uniqueModels(null)).toEqual([]);
    expect(uniqueModels({ models: 'x' })).toEqual([]);
  });

  it('orders recommended first, then by price (free first, no price last) or by id', () => {
    const cases: [boolean, 'price' | 'name', string[]][] = [
      [false, 'price', ['openai/gpt-4o-mini', 'z-free', 'a-priced', 'r-think', 'no-price']],
      [false, 'name', ['openai/gpt-4o-mini', 'a-priced', 'no-price', 'r-think', 'z-free']],
      [true, 'price', ['z-free']],
    ];
    for (const [freeOnly, sort, ids] of cases) expect(shownModels(entries, freeOnly, sort).map((m) => m.id), `${freeOnly} ${sort}`).toEqual(ids);
  });

  it('badges recommended over reasoning over free over price, none without a price', () => {
    const cases: [Parameters<typeof modelBadge>[0], ReturnType<typeof modelBadge>][] = [
      [{ id: 'OpenAI/GPT-4o-mini', is_reasoning: true, is_free: true }, { kind: 'recommended' }],
      [{ id: 'deepseek-chat-v3' }, { kind: 'recommended' }],
      [{ id: 'r1', is_reasoning: true, is_free: true }, { kind: 'reasoning' }],
      [{ id: 'f', is_free: true, prompt_price: 3 }, { kind: 'free' }],
      [{ id: 'p', prompt_price: 0.5 }, { kind: 'price', price: '$0.50/1M' }],
      [{ id: 'p0', prompt_price: 0 }, { kind: 'price', price: '$0.00/1M' }],
      [{ id: 'n' }, null],
    ];
    for (const [model, badge] of cases) expect(modelBadge(model), model.id).toEqual(badge);
  });

  it('warns about a listed reasoning model that is not recommended', () => {
    expect(reasoningWarning(entries, 'r-think')).toBe(true);
    expect(reasoningWarning(entries, 'a-priced')).toBe(false);
    expect(reasoningWarning(entries, 'unlisted')).toBe(false);
    expect(reasoningWarning([{ id: 'gemini-2.5-flash-thinking', is_reasoning: true }], 'gemini-2.5-flash-thinking')).toBe(false);
  });

  it('loads a cloud list by itself only when (provider, has key) changes to one with a key', () => {
    const openaiKey = cloudListTrigger('openai', { llm_api_key_openai: '****abcd' });
    const anthropicNone = cloudListTrigger('anthropic', { llm_api_key_openai: '****abcd', llm_api_key_anthropic: '' });
    const anthropicKey = cloudListTrigger('anthropic', { llm_api_key_anthropic: 'sk-ant-1' });
    const cases: [string | null, string | null, boolean][] = [
      [null, openaiKey, true],
      [openaiKey, openaiKey, false],
      [openaiKey, anthropicNone, false],
      [anthropicNone, anthropicKey, true],
      [anthropicKey, cloudListTrigger('anthropic', { llm_api_key_anthropic: 'sk-ant-2' }), false],
      [openaiKey, cloudListTrigger('ollama', {}), false],
      [cloudListTrigger('ollama', {}), cloudListTrigger('custom', { llm_api_key: 'k' }), false],
    ];
    for (const [previous, next, loads] of cases) expect(triggerLoads(previous, next), `${previous} -> ${next}`).toBe(loads);
  });
});

describe('local server', () => {
  it('matches a loaded model to the configured one equal or by a ":" tag, ignoring case and spaces', () => {
    const cases: [string, string, boolean][] = [
      ['llama3:8b', 'llama3', true],
      ['llama3', 'llama3:8b', true],
      ['qwen2.5', 'qwen', false],
      [' Qwen2.5 ', 'qwen2.5', true],
      ['LLAMA3:8B', ' llama3 ', true],
      ['llama3-instruct', 'llama3', false],
      ['llama3', '', false],
      ['', '  ', false],
    ];
    for (const [loaded, configured, match] of cases) expect(loadedMatches(loaded, configured), `${loaded} / ${configured}`).toBe(match);
  });

  it('shows the mismatch banner only when every condition holds', () => {
    const base: BannerInput = { provider: 'ollama', supported: true, loaded: ['qwen2.5'], model: 'qwen', strategy: 'configured', dismissed: false };
    expect(showMismatch(base)).toBe(true);
    expect(showMismatch({ ...base, provider: 'lmstudio' })).toBe(true);
    const off: Partial<BannerInput>[] = [
      { provider: 'openai' },
      { provider: 'custom' },
      { supported: false },
      { loaded: [] },
      { model: '  ' },
      { model: undefined },
      { strategy: 'loaded' },
      { dismissed: true },
      { loaded: ['qwen2.5', 'qwen:7b'] },
    ];
    for (const change of off) expect(showMismatch({ ...base, ...change }), JSON.stringify(change)).toBe(false);
  });
});

describe('numeric fields', () => {
  const [temperature, maxTokens, timeout] = NUMBER_FIELDS;

  it('ignores blank and non-numeric text and clamps numbers to the field', () => {
    const cases: [typeof temperature, string, number | null][] = [
      [temperature, '5', 2],
      [temperature, '-1', 0],
      [temperature, 'abc', null],
      [temperature, '', null],
      [temperature, '   ', null],
      [temperature, '0.35', 0.35],
      [maxTokens, '40000', 32000],
      [maxTokens, '8', 16],
      [timeout, '1000', 600],
      [timeout, '1', 5],
    ];
    for (const [field, text, value] of cases) expect(parseClamped(text, field), `${field.key} ${text}`).toBe(value);
  });

  it('shows stored values, or 0.3, 2048 and 60 when the keys are missing', () => {
    expect(NUMBER_FIELDS.map((f) => shownNumber({}, f))).toEqual([0.3, 2048, 60]);
    expect(NUMBER_FIELDS.map((f) => shownNumber({ llm_temperature: 1, llm_max_tokens: 100, llm_timeout: 30 }, f))).toEqual([1, 100, 30]);
  });

  it('gives the slow commands the back end\'s wait plus 15 s, at least 30 s', () => {
    const cases: [unknown, number][] = [
      [undefined, 45_000],
      [30, 45_000],
      [5, 30_000],
      [600, 615_000],
      ['x', 45_000],
    ];
    for (const [value, ms] of cases) expect(slowCommandTimeoutMs(value), String(value)).toBe(ms);
  });
});

describe('spend', () => {
  it('shows a cost above 0 with four decimals and 0 as a dash', () => {
    const cases: [unknown, string][] = [
      [0, '—'],
      [0.00004, '$0.0000'],
      [1.23456, '$1.2346'],
      [undefined, '—'],
      [-1, '—'],
    ];
    for (const [value, text] of cases) expect(formatCost(value), String(value)).toBe(text);
  });

  it('sums prompt and completion tokens per period with the locale\'s separators, 0 when missing', () => {
    const cells = spendCells({ today_cost_usd: 0.00004, today_prompt_tokens: 1234, today_completion_tokens: 10, month_cost_usd: 0, prompt_tokens: 1_000_000 }, 'en');
    expect(cells).toEqual([
      { id: 'today', cost: '$0.0000', tokens: '1,244' },
      { id: 'month', cost: '—', tokens: '0' },
      { id: 'total', cost: '—', tokens: '1,000,000' },
    ]);
    expect(spendCells(undefined, 'en').map((c) => c.tokens)).toEqual(['0', '0', '0']);
    expect(spendCells({ prompt_tokens: 12345 }, 'ru')[2].tokens).toBe((12345).toLocaleString('ru'));
  });
});

describe('processing modes', () => {
  const modes = modesOf([
    { id: 'improve', name: 'Improve', prompt: 'p', builtin: true },
    { id: 'formal', name: 'Formal', builtin: true },
    { id: 'mine', name: 'Mine', prompt: 'x', builtin: false },
    { name: 'no id' },
    null,
  ]);

  it('keeps well-formed modes and picks the active one by id, else the first', () => {
    expect(modes.map((m) => m.id)).toEqual(['improve', 'formal', 'mine']);
    expect(modes[1].prompt).toBe('');
    expect(activeMode(modes, 'mine')?.id).toBe('mine');
    expect(activeMode(modes, 'gone')?.id).toBe('improve');
    expect(activeMode([], 'improve')).toBeUndefined();
  });

  it('chooses the first remaining mode after a delete, or improve when none remain', () => {
    expect(modeAfterDelete(modes.slice(0, 2))).toBe('improve');
    expect(modeAfterDelete([modes[1]])).toBe('formal');
    expect(modeAfterDelete([])).toBe('improve');
  });

  it('makes a UUID id, or "m_" + time + six base-36 characters without one', () => {
    expect(newModeId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    expect(newModeId(null, () => 1700, () => 0.5)).toBe('m_1700_iiiiii');
  });

  it('offers "Reset to default" only for an edited built-in instruction', () => {
    const cases: [number, string, string, boolean][] = [
      [0, 'edited', 'default', true],
      [0, ' default ', 'default', false],
      [0, '   ', 'default', false],
      [2, 'edited', 'default', false],
    ];
    for (const [index, text, body, shown] of cases) expect(canResetPrompt(modes[index], text, body), `${index} ${text}`).toBe(shown);
    expect(canResetPrompt(undefined, 'x', '')).toBe(false);
  });
});
