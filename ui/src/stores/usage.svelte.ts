import type { EngineCommandFn } from '../lib/api';
import { toAppError } from '../lib/api';
import type { EngineAnswer } from '../lib/contract';
// LLM usage figures per provider and the OpenRouter balance, which the main
// window polls in the background and warns about when it runs low.

export const BALANCE_FIRST_POLL_MS = 10_000;
export const BALANCE_POLL_INTERVAL_MS = 10_800_000;
/** The low-balance warning shows at most once in this period. */
export const LOW_BALANCE_REPEAT_MS = 21_600_000;
export const LOW_BALANCE_TOAST_MS = 8000;
export const BALANCE_PROVIDER = 'openrouter';
export const BALANCE_KEY_SETTING = 'llm_api_key_openrouter';

export interface UsageEntry {
  provider: string;
  [field: string]: unknown;
}

/** The OpenRouter balance; `remaining` is null when the service gave no usable figures. */
export type Balance = EngineAnswer<'get_openrouter_balance'>;

/** The remaining balance as shown, two decimals; null when it is unknown. */
export function balanceAmount(balance: Balance | null): string | null {
  const remaining = balance?.remaining;
  return typeof remaining === 'number' && Number.isFinite(remaining) ? remaining.toFixed(2) : null;
}

export interface UsageStoreDeps {
  engineCommand: EngineCommandFn;
  settings(): Record<string, unknown> | null;
  notifyWarning(message: string, options?: { duration?: number }): void;
  t(key: string, params?: Record<string, unknown>): string;
  logWarn(message: string, context?: Record<string, unknown>): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  setRepeating(fn: () => void, ms: number): unknown;
  clearRepeating(timer: unknown): void;
  now(): number;
}

export function createUsageStore(deps: UsageStoreDeps) {
  const state = $state({
    usage: [] as UsageEntry[],
    balance: null as Balance | null,
    balanceLoading: false,
    balanceError: '',
  });
  let lowWarnedAt: number | null = null;
  let firstPoll: unknown = null;
  let interval: unknown = null;

  async function refreshUsage(): Promise<void> {
    try {
      const answer = await deps.engineCommand('get_llm_usage', {});
      state.usage = Array.isArray(answer?.usage) ? (answer.usage as UsageEntry[]) : [];
    } catch (e) {
      deps.logWarn('[llmUsage] get_llm_usage failed', { error: toAppError(e).message });
    }
  }

  async function resetUsage(): Promise<void> {
    try {
      await deps.engineCommand('reset_llm_usage', {});
      state.usage = [];
    } catch (e) {
      deps.logWarn('[llmUsage] reset_llm_usage failed', { error: toAppError(e).message });
    }
  }

  function warnLow(balance: Balance): void {
    // A low balance always comes with its figure; without one there is nothing to warn of.
    const amount = balanceAmount(balance);
    if (amount === null) return;
    const now = deps.now();
    if (lowWarnedAt !== null && now - lowWarnedAt < LOW_BALANCE_REPEAT_MS) return;
    lowWarnedAt = now;
    deps.notifyWarning(deps.t('settings.llm.usage.low_balance', { amount }), {
      duration: LOW_BALANCE_TOAST_MS,
    });
  }

  async function refreshBalance(): Promise<void> {
    const settings = deps.settings();
    const key = settings?.[BALANCE_KEY_SETTING];
    if (settings?.llm_provider !== BALANCE_PROVIDER || typeof key !== 'string' || key === '') {
      state.balance = null;
      return;
    }
    state.balanceLoading = true;
    state.balanceError = '';
    try {
      const answer = await deps.engineCommand('get_openrouter_balance', {});
      state.balance = answer;
      if (answer.low) warnLow(answer);
    } catch (e) {
      state.balanceError = toAppError(e).message;
      state.balance = null;
    } finally {
      state.balanceLoading = false;
    }
  }

  function startBalancePolling(): void {
    if (firstPoll !== null || interval !== null) return;
    firstPoll = deps.setTimer(() => {
      void refreshBalance();
      interval = deps.setRepeating(() => void refreshBalance(), BALANCE_POLL_INTERVAL_MS);
    }, BALANCE_FIRST_POLL_MS);
  }

  function stopBalancePolling(): void {
    if (firstPoll !== null) deps.clearTimer(firstPoll);
    if (interval !== null) deps.clearRepeating(interval);
    firstPoll = null;
    interval = null;
  }

  return {
    get usage() {
      return state.usage;
    },
    get balance() {
      return state.balance;
    },
    get balanceLoading() {
      return state.balanceLoading;
    },
    get balanceError() {
      return state.balanceError;
    },
    usageFor: (provider: string): UsageEntry | undefined => state.usage.find((entry) => entry.provider === provider),
    refreshUsage,
    resetUsage,
    refreshBalance,
    startBalancePolling,
    stopBalancePolling,
  };
}

export type UsageStore = ReturnType<typeof createUsageStore>;
