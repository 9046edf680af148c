// Texts and choices shared by the benchmark views.

import type { BenchProgress, BenchStatus, LargestRecording } from '../../stores/perfTestStore.svelte';
import { stageLabel } from '../../stores/perfTestStore.svelte';

type Translate = (key: string, params?: Record<string, unknown>) => string;

export type AudioSource = 'bundled' | 'my_recording' | 'custom';

/** "Testing CPU — Loading (0%)". */
export const progressCaption = (progress: BenchProgress, t: Translate): string =>
  t('settings.performance.bench.progress_caption', {
    device: progress.device_label,
    stage: stageLabel(progress.stage, t),
    percent: progress.percent,
  });

/** The last segment of a path after "/" or "\". */
export const fileName = (path: string): string => path.split(/[/\\]/).pop() ?? path;

/** The audio a run uses: none means the bundled reference clip. */
export function audioPathOf(source: AudioSource, recording: LargestRecording | null, customPath: string | null): string | undefined {
  if (source === 'my_recording' && recording?.path) return recording.path;
  if (source === 'custom' && customPath) return customPath;
  return undefined;
}

export interface BenchStatusView {
  benchStatus: BenchStatus;
  progress: BenchProgress | null;
  restoring: boolean;
  results: readonly unknown[];
  benchError: string | null;
}

/**
 * The screen-reader status of a benchmark: the progress (or the paused
 * warning before any), the restore, the outcome. `resultsTitle` names the
 * completed results; `errorText` words the failure.
 */
export function benchStatusText(store: BenchStatusView, t: Translate, resultsTitle: string, errorText: (error: string) => string): string {
  if (store.benchStatus === 'running') {
    return store.progress ? progressCaption(store.progress, t) : t('settings.performance.bench.ptt_paused_warning');
  }
  if (store.restoring) return t('settings.performance.bench.restoring');
  if (store.benchStatus === 'complete') return `${resultsTitle} — ${store.results.length}`;
  if (store.benchStatus === 'cancelled') return t('settings.performance.bench.no_results');
  if (store.benchStatus === 'error' && store.benchError) return `${t('settings.performance.bench.error_title')}: ${errorText(store.benchError)}`;
  return '';
}
