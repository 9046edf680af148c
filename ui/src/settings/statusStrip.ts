// What the settings window's status strip shows: the model chip's state and
// the LLM, translation, update and words-today chips, from the stores' and
// settings' values (no rendering here).

export type ChipTone = 'error' | 'warning' | 'ready' | 'neutral';

export interface ModelChip {
  tone: ChipTone;
  /** Text key of the chip's label; `model` and `percent` follow it when set. */
  labelKey: string;
  model: string | null;
  percent: number | null;
  spinner: boolean;
  /** Tooltip: a literal text, or a text key when `tooltipKey` is set. */
  tooltip: string | null;
  tooltipKey: string | null;
}

export interface ModelChipInput {
  loadError: { model: string; error: string } | null;
  loadingModel: boolean;
  loadingProgress: { percent: number } | null;
  currentModelLoaded: boolean;
  currentModel: string | null;
  gpuFallbackActive: boolean;
  gpuFallbackReason: string;
  /** The strip's first model refresh has not ended yet. */
  refreshPending: boolean;
}

const chip = (tone: ChipTone, labelKey: string, extra: Partial<ModelChip> = {}): ModelChip => ({
  tone,
  labelKey,
  model: null,
  percent: null,
  spinner: false,
  tooltip: null,
  tooltipKey: null,
  ...extra,
});

/** The model chip: the first state that holds, from load error down to "No model loaded". */
export function modelChip(s: ModelChipInput): ModelChip {
  if (s.loadError) return chip('error', 'settings.header.model_error', { tooltip: s.loadError.error });
  if (s.loadingModel) {
    const percent = s.loadingProgress && Number.isFinite(s.loadingProgress.percent) ? Math.round(s.loadingProgress.percent) : null;
    return chip('warning', 'settings.header.loading_model', { spinner: true, percent });
  }
  if (s.currentModelLoaded && s.gpuFallbackActive) {
    const reason = s.gpuFallbackReason.trim();
    return chip('warning', 'settings.header.cpu_fallback', {
      model: s.currentModel,
      tooltip: reason === '' ? null : reason,
      tooltipKey: reason === '' ? 'floating_bar.cpu_fallback_hint' : null,
    });
  }
  if (s.currentModelLoaded) return chip('ready', 'settings.header.ready', { model: s.currentModel, tooltip: s.currentModel });
  if (s.refreshPending) return chip('neutral', 'settings.header.checking', { spinner: true });
  return chip('neutral', 'settings.header.model_not_loaded');
}

const nonBlank = (value: unknown) => typeof value === 'string' && value.trim() !== '';

/** Whether the chosen LLM provider has a model set (a file for the local provider, a name otherwise). */
export function llmModelConfigured(settings: Record<string, unknown> | null): boolean {
  if (!settings) return false;
  return settings.llm_provider === 'local' ? nonBlank(settings.llm_local_model_path) : nonBlank(settings.llm_model);
}

export function showsLlmChip(settings: Record<string, unknown> | null): boolean {
  return settings?.llm_auto_postprocess === true && llmModelConfigured(settings);
}

/** The translation target to show, or null when no chip shows. */
export function translationTarget(settings: Record<string, unknown> | null): string | null {
  const target = settings?.translate_target_language;
  if (typeof target !== 'string' || target === '' || !llmModelConfigured(settings)) return null;
  return target;
}

/** The language name of a stored target: its dictionary text when one exists, else the value as stored. */
export function translationLabel(target: string, hasText: (key: string) => boolean, t: (key: string) => string): string {
  const key = `settings.llm.langs.${target.toLowerCase()}`;
  return hasText(key) ? t(key) : target;
}
