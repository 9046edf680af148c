// The performance page's figures: polled through get_performance_stats while
// the page shows, skipping ticks while the document is hidden; every answer
// replaces the whole record.

import { engineCommand } from '../lib/api';
import { logger } from '../app/logger';
import type { EngineCommandFn } from '../lib/api';

export interface PerformanceStats {
  ram_mb: number;
  ram_process_percent: number;
  ram_percent: number;
  cpu_percent: number;
  cpu_count: number;
  vram_mb: number;
  vram_total_mb: number;
  vram_percent: number;
  model_status: string;
  current_model: string | null;
  last_transcription_ms: number | null;
  [more: string]: unknown;
}

export const INITIAL_STATS: Readonly<PerformanceStats> = {
  ram_mb: 0,
  ram_process_percent: 0,
  ram_percent: 0,
  cpu_percent: 0,
  cpu_count: 0,
  vram_mb: 0,
  vram_total_mb: 0,
  vram_percent: 0,
  model_status: 'unloaded',
  current_model: null,
  last_transcription_ms: null,
};

export const DEFAULT_POLL_MS = 2000;

export interface ClearCacheAnswer {
  success: boolean;
  cleared_bytes: number;
  cleared_files: number;
  cleared_mb: number;
  errors: string[];
}

export interface PerformanceDeps {
  engineCommand: EngineCommandFn;
  logError(message: string, error: unknown): void;
  /** Whether the page is hidden now (a hidden window's ticks are skipped). */
  isHidden(): boolean;
}

export function createPerformanceStats(deps: PerformanceDeps) {
  const state = $state<{ stats: PerformanceStats }>({ stats: { ...INITIAL_STATS } });
  let timer: ReturnType<typeof setInterval> | null = null;

  async function fetchStats(): Promise<PerformanceStats> {
    const answer = await deps.engineCommand('get_performance_stats');
    state.stats = answer;
    return answer;
  }

  function stopPolling(): void {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  /** Fetches once at once, then every `intervalMs`; an earlier poller stops first. */
  function startPolling(intervalMs = DEFAULT_POLL_MS): void {
    stopPolling();
    fetchStats().catch((error: unknown) => deps.logError('[Performance] Failed to load initial stats', error));
    timer = setInterval(() => {
      if (deps.isHidden()) return;
      fetchStats().catch((error: unknown) => deps.logError('[Performance] Failed to poll stats', error));
    }, intervalMs);
  }

  return {
    get stats(): PerformanceStats {
      return state.stats;
    },
    fetchStats,
    startPolling,
    stopPolling,
    /** Empties the temporary-file folders; answers clear_cache's answer as it is. */
    clearCache: () => deps.engineCommand('clear_cache'),
    warmupModel: () => deps.engineCommand('warmup_model'),
  };
}

export const performanceStats = createPerformanceStats({
  engineCommand,
  logError: (message, error) => logger.error(message, error),
  isHidden: () => typeof document !== 'undefined' && document.visibilityState === 'hidden',
});
