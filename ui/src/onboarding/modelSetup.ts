// Gets the wizard's chosen model ready for the Try it step: applied to the
// settings, downloaded when missing (waiting for the download, with a limit
// and a cancel test), then loaded.

export type SetupPhase = 'checking' | 'downloading' | 'loading';

export const DOWNLOAD_POLL_MS = 500;
export const DOWNLOAD_LIMIT_MS = 1_800_000;

export interface ModelSetupDeps {
  selectModelForService(id: string, service: string): Promise<void>;
  refreshModels(): Promise<unknown>;
  downloadModel(id: string, service: string): Promise<unknown>;
  isInstalled(id: string): boolean;
  isDownloading(id: string): boolean;
  currentModel(): string | null;
  loadModel(id: string): Promise<unknown>;
  wait(ms: number): Promise<void>;
  now(): number;
}

/**
 * Answers true when the model is ready, false when `cancelled()` turned true
 * while waiting for the download; fails with the text the step shows.
 */
export async function setUpModel(
  deps: ModelSetupDeps,
  model: { id: string; service: string },
  onPhase: (phase: SetupPhase) => void,
  cancelled: () => boolean,
): Promise<boolean> {
  onPhase('checking');
  await deps.selectModelForService(model.id, model.service);
  await deps.refreshModels();
  if (!deps.isInstalled(model.id) && !deps.isDownloading(model.id)) {
    onPhase('downloading');
    // The download's own failure shows through the model store; the checks below notice the missing model.
    void deps.downloadModel(model.id, model.service).catch(() => undefined);
  }
  if (deps.isDownloading(model.id)) {
    onPhase('downloading');
    const started = deps.now();
    while (deps.isDownloading(model.id)) {
      await deps.wait(DOWNLOAD_POLL_MS);
      if (cancelled()) return false;
      if (deps.now() - started >= DOWNLOAD_LIMIT_MS) throw new Error(`Model download timed out: ${model.id}`);
    }
    await deps.refreshModels();
  }
  if (cancelled()) return false;
  if (!deps.isInstalled(model.id)) throw new Error('Selected model is not installed yet');
  if (deps.currentModel() !== model.id) {
    onPhase('loading');
    await deps.loadModel(model.id);
  }
  return true;
}
