// The Text enhancement page's rules: the providers and their links, when a
// model counts as configured, the model list's order and badges, the local
// server's model match and banner, the numeric fields, the spend figures,
// the processing modes and the time-out of the slow commands.

import { memberOf } from '../../../lib/shape';

export type ProviderKind = 'inapp' | 'local' | 'cloud' | 'custom';

export interface Provider {
  value: string;
  /** The name in texts; empty for `local` and `custom`. */
  name: string;
  kind: ProviderKind;
  /** The setting that holds the provider's API key, or null. */
  keySetting: string | null;
  /** The model example shown as the placeholder. */
  example?: string;
  /** The local server's default address (the back end's). */
  defaultUrl?: string;
  /** The usual form of the provider's keys (the key field's placeholder). */
  keyPrefix?: string;
}

/** The providers in the order of the provider select. */
export const PROVIDERS: readonly Provider[] = [
  { value: 'local', name: '', kind: 'inapp', keySetting: null },
  { value: 'ollama', name: 'Ollama', kind: 'local', keySetting: null, defaultUrl: 'http://localhost:11434' },
  { value: 'lmstudio', name: 'LM Studio', kind: 'local', keySetting: null, defaultUrl: 'http://localhost:1234' },
  { value: 'openai', name: 'OpenAI', kind: 'cloud', keySetting: 'llm_api_key_openai', example: 'gpt-4o-mini', keyPrefix: 'sk-' },
  { value: 'anthropic', name: 'Anthropic', kind: 'cloud', keySetting: 'llm_api_key_anthropic', example: 'claude-3-5-haiku-latest', keyPrefix: 'sk-ant-' },
  { value: 'google', name: 'Google Gemini', kind: 'cloud', keySetting: 'llm_api_key_google', example: 'gemini-2.5-flash', keyPrefix: 'AIza' },
  { value: 'deepseek', name: 'DeepSeek', kind: 'cloud', keySetting: 'llm_api_key_deepseek', example: 'deepseek-v4-flash', keyPrefix: 'sk-' },
  { value: 'openrouter', name: 'OpenRouter', kind: 'cloud', keySetting: 'llm_api_key_openrouter', example: 'openai/gpt-4o-mini', keyPrefix: 'sk-or-' },
  { value: 'custom', name: '', kind: 'custom', keySetting: 'llm_api_key', keyPrefix: 'sk-' },
];

/** The providers' own pages: where to install a local server, where to get a key. */
export const PROVIDER_LINKS: Readonly<Record<string, { install?: string; key?: string }>> = {
  ollama: { install: 'https://ollama.com/download' },
  lmstudio: { install: 'https://lmstudio.ai/download' },
  openai: { key: 'https://platform.openai.com/api-keys' },
  anthropic: { key: 'https://console.anthropic.com/settings/keys' },
  google: { key: 'https://aistudio.google.com/app/apikey' },
  deepseek: { key: 'https://platform.deepseek.com/api_keys' },
  openrouter: { key: 'https://openrouter.ai/keys' },
};

export function providerOf(value: unknown): Provider | undefined {
  return PROVIDERS.find((p) => p.value === value);
}

/** The name in texts: the provider's name; for `custom` (or an unknown value) the value itself. */
export function providerDisplayName(value: string): string {
  return providerOf(value)?.name || value;
}

export const isLocalServer = (provider: string) => providerOf(provider)?.kind === 'local';
export const isCloud = (provider: string) => providerOf(provider)?.kind === 'cloud';

export const keySettingOf = (provider: string): string | null => providerOf(provider)?.keySetting ?? null;

const blank = (value: unknown) => typeof value !== 'string' || value.trim() === '';

/** A model counts as configured: `local` by its model file, every other provider by `llm_model`. */
export function modelConfigured(settings: Record<string, unknown> | null | undefined): boolean {
  if (!settings) return false;
  return settings.llm_provider === 'local' ? !blank(settings.llm_local_model_path) : !blank(settings.llm_model);
}

// ---- the model list ----------------------------------------------------

export interface ModelMeta {
  id: string;
  is_free?: boolean;
  prompt_price?: number;
  is_reasoning?: boolean;
}

const RECOMMENDED = ['gpt-4o-mini', 'gemini-2.5-flash', 'gemini-flash', 'llama-3.3-70b-instruct', 'qwen-2.5-72b-instruct', 'mistral-nemo', 'deepseek-chat'];

export function isRecommended(id: string): boolean {
  const lower = id.toLowerCase();
  return RECOMMENDED.some((part) => lower.includes(part));
}

/** The answer's models in order, the first entry of each id; entries without a string id dropped. */
export function uniqueModels(answer: unknown): ModelMeta[] {
  const models = memberOf(answer, 'models');
  if (!Array.isArray(models)) return [];
  const seen = new Set<string>();
  const out: ModelMeta[] = [];
  for (const entry of models) {
    if (entry === null || typeof entry !== 'object') continue;
    const id = memberOf(entry, 'id');
    if (typeof id !== 'string' || seen.has(id)) continue;
    seen.add(id);
    out.push(entry as ModelMeta);
  }
  return out;
}

const price = (m: ModelMeta): number | null => (typeof m.prompt_price === 'number' && Number.isFinite(m.prompt_price) ? m.prompt_price : null);

function priceKey(m: ModelMeta): number {
  if (m.is_free === true) return -1;
  return price(m) ?? Number.MAX_VALUE;
}

export type ModelSort = 'price' | 'name';

/** The options shown: free ones only when asked, recommended first, then by price or by id. */
export function shownModels(entries: readonly ModelMeta[], freeOnly: boolean, sort: ModelSort): ModelMeta[] {
  const kept = freeOnly ? entries.filter((m) => m.is_free === true) : [...entries];
  const within = (a: ModelMeta, b: ModelMeta) =>
    sort === 'name' ? (a.id < b.id ? -1 : a.id > b.id ? 1 : 0) : priceKey(a) - priceKey(b);
  return kept.sort((a, b) => Number(isRecommended(b.id)) - Number(isRecommended(a.id)) || within(a, b));
}

export type BadgeKind = 'recommended' | 'reasoning' | 'free' | 'price';

/** The option's badge: recommended, else reasoning, else free, else its price; none without a price. */
export function modelBadge(m: ModelMeta): { kind: BadgeKind; price?: string } | null {
  if (isRecommended(m.id)) return { kind: 'recommended' };
  if (m.is_reasoning === true) return { kind: 'reasoning' };
  if (m.is_free === true) return { kind: 'free' };
  const p = price(m);
  return p === null ? null : { kind: 'price', price: `$${p.toFixed(2)}/1M` };
}

/** The configured model is a listed reasoning model that is not recommended. */
export function reasoningWarning(entries: readonly ModelMeta[], model: unknown): boolean {
  if (typeof model !== 'string') return false;
  const entry = entries.find((m) => m.id === model);
  return entry !== undefined && entry.is_reasoning === true && !isRecommended(entry.id);
}

/** The pair whose change loads a cloud provider's list by itself; null for other providers. */
export function cloudListTrigger(provider: string, settings: Record<string, unknown> | null | undefined): string | null {
  const key = keySettingOf(provider);
  if (!isCloud(provider) || key === null) return null;
  return `${provider}:${blank(settings?.[key]) ? 'no-key' : 'key'}`;
}

/** Whether a changed trigger loads the list: only a cloud provider that has a key. */
export const triggerLoads = (previous: string | null, next: string | null) => next !== null && next !== previous && next.endsWith(':key');

// ---- the local server ----------------------------------------------------

/** A loaded model matches the configured one: equal, or one is the other followed by ":" (a tag). */
export function loadedMatches(loaded: string, configured: string): boolean {
  const a = loaded.trim().toLowerCase();
  const b = configured.trim().toLowerCase();
  if (b === '') return false;
  return a === b || a.startsWith(`${b}:`) || b.startsWith(`${a}:`);
}

export interface BannerInput {
  provider: string;
  supported: boolean;
  loaded: readonly string[];
  model: unknown;
  strategy: unknown;
  dismissed: boolean;
}

/** The mismatch banner: a local server has models loaded and none of them is the configured one. */
export function showMismatch(input: BannerInput): boolean {
  if (!isLocalServer(input.provider) || !input.supported || input.loaded.length === 0 || input.dismissed) return false;
  if (typeof input.model !== 'string' || input.model.trim() === '') return false;
  if (input.strategy !== 'configured') return false;
  return !input.loaded.some((name) => loadedMatches(name, input.model as string));
}

/** The address named in "Cannot reach": the trimmed base URL, or the provider's default. */
export function serverAddress(provider: string, baseUrl: unknown): string {
  const typed = typeof baseUrl === 'string' ? baseUrl.trim() : '';
  return typed || providerOf(provider)?.defaultUrl || '';
}

// ---- the three numeric fields ----------------------------------------------

export interface NumberField {
  key: 'llm_temperature' | 'llm_max_tokens' | 'llm_timeout';
  min: number;
  max: number;
  step: number;
  fallback: number;
}

export const NUMBER_FIELDS: readonly NumberField[] = [
  { key: 'llm_temperature', min: 0, max: 2, step: 0.1, fallback: 0.3 },
  { key: 'llm_max_tokens', min: 16, max: 32000, step: 1, fallback: 2048 },
  { key: 'llm_timeout', min: 5, max: 600, step: 1, fallback: 60 },
];

/** The value to write for a typed text: null for blank or not a number, else clamped. */
export function parseClamped(text: string, field: Pick<NumberField, 'min' | 'max'>): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  if (!Number.isFinite(n)) return null;
  return Math.min(field.max, Math.max(field.min, n));
}

/** The value a field shows: the stored number, or the field's fallback when the key is missing. */
export function shownNumber(settings: Record<string, unknown> | null | undefined, field: NumberField): number {
  const value = settings?.[field.key];
  return typeof value === 'number' && Number.isFinite(value) ? value : field.fallback;
}

/**
 * The time-out of `test_llm` and `list_llm_models_meta`: the back end waits
 * up to `llm_timeout` seconds for the provider, so the page waits 15 s more
 * (at least 30 s).
 */
export function slowCommandTimeoutMs(llmTimeout: unknown): number {
  const seconds = typeof llmTimeout === 'number' && Number.isFinite(llmTimeout) && llmTimeout > 0 ? llmTimeout : 30;
  return Math.max(30, seconds + 15) * 1000;
}

// ---- spend ---------------------------------------------------------------

export const NO_COST = '\u2014';

/** "$" and four decimals for a cost above 0, else a dash. */
export function formatCost(value: unknown): string {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? `$${n.toFixed(4)}` : NO_COST;
}

/** Prompt plus completion tokens with the locale's thousands separators. */
export function formatTokens(prompt: unknown, completion: unknown, locale: string): string {
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return (num(prompt) + num(completion)).toLocaleString(locale);
}

export interface SpendCell {
  id: 'today' | 'month' | 'total';
  cost: string;
  tokens: string;
}

/** The three cells of the spend panel from a provider's usage entry (0 when missing). */
export function spendCells(entry: Record<string, unknown> | undefined, locale: string): SpendCell[] {
  const e = entry ?? {};
  return [
    { id: 'today', cost: formatCost(e.today_cost_usd), tokens: formatTokens(e.today_prompt_tokens, e.today_completion_tokens, locale) },
    { id: 'month', cost: formatCost(e.month_cost_usd), tokens: formatTokens(e.month_prompt_tokens, e.month_completion_tokens, locale) },
    { id: 'total', cost: formatCost(e.cost_usd), tokens: formatTokens(e.prompt_tokens, e.completion_tokens, locale) },
  ];
}

// ---- processing modes ------------------------------------------------------

export interface LlmMode {
  id: string;
  name: string;
  prompt: string;
  builtin: boolean;
}

/** The stored list's well-formed modes (an id string each), with their fields defaulted. */
export function modesOf(value: unknown): LlmMode[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((m): m is Record<string, unknown> => m !== null && typeof m === 'object' && typeof memberOf(m, 'id') === 'string')
    .map((m) => ({
      ...m,
      id: m.id as string,
      name: typeof m.name === 'string' ? m.name : '',
      prompt: typeof m.prompt === 'string' ? m.prompt : '',
      builtin: m.builtin === true,
    }));
}

/** The active mode: the one named by `llm_mode`, else the first. */
export function activeMode(modes: readonly LlmMode[], id: unknown): LlmMode | undefined {
  return modes.find((m) => m.id === id) ?? modes[0];
}

/** The mode chosen after deleting the active one: the first remaining, or `improve`. */
export function modeAfterDelete(remaining: readonly LlmMode[]): string {
  return remaining[0]?.id ?? 'improve';
}

/** A random UUID, or "m_" + milliseconds + "_" + six base-36 characters where there is none. */
export function newModeId(
  uuid: (() => string) | null = globalThis.crypto?.randomUUID?.bind(globalThis.crypto) ?? null,
  now: () => number = Date.now,
  random: () => number = Math.random,
): string {
  if (uuid) return uuid();
  const digits = '0123456789abcdefghijklmnopqrstuvwxyz';
  let tail = '';
  for (let i = 0; i < 6; i++) tail += digits[Math.min(Math.floor(random() * 36), 35)];
  return `m_${now()}_${tail}`;
}

/** "Reset to default" shows for a built-in mode whose instruction is set and differs from the default. */
export function canResetPrompt(mode: LlmMode | undefined, text: string, defaultBody: string): boolean {
  return mode?.builtin === true && text.trim() !== '' && text.trim() !== defaultBody.trim();
}

export { TRANSLATE_LANGUAGES } from '../../../lib/translateLanguages';

export type LlmTab = 'basic' | 'connection' | 'modes' | 'apps';
export const LLM_TABS: readonly LlmTab[] = ['basic', 'connection', 'modes', 'apps'];

let rememberedTab: LlmTab = 'basic';

/** The tab last shown while this window's page lives; `basic` at first. */
export const lastLlmTab = (): LlmTab => rememberedTab;
export function rememberLlmTab(tab: LlmTab): void {
  rememberedTab = tab;
}
export const isLlmTab = (value: unknown): value is LlmTab => typeof value === 'string' && (LLM_TABS as readonly string[]).includes(value);
