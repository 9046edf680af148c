// The wizard's state, one per main window: the step and flow, the system
// check and what it found, the chosen model and microphone. It outlives the
// wizard's view, so a rerun starts at the first step with the earlier choices.

import type { AudioDevice } from '../stores/dictation.svelte';
import type { ModelEntry } from '../stores/models.svelte';
import { LAST_STEP, serviceOfModel, STARTING_MODEL, STEP_IDS, WHISPER_SERVICE, wizardModel, type WizardFlow } from './wizardData';
import {
  defaultMicrophone,
  initialModel,
  nextStep,
  previousStep,
  probeResults,
  skippedSteps,
  stepper,
  type ProbeResults,
  type SystemInfo,
} from './wizardLogic';
import type { EngineCommandFn } from '../lib/api';

/** The microphone probe may take this long before it counts as failed. */
export const PROBE_TIMEOUT_MS = 15_000;

export interface OnboardingStoreDeps {
  engineCommand: EngineCommandFn;
  settings(): Record<string, unknown> | null;
  log: { info(message: string, context?: Record<string, unknown>): void; warn(message: string, context?: Record<string, unknown>): void };
}

const record = (value: unknown): Record<string, unknown> =>
  value !== null && typeof value === 'object' ? (value as Record<string, unknown>) : {};
const numberOr = (value: unknown, fallback: number): number => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
const textOr = <T>(value: unknown, fallback: T): string | T => (typeof value === 'string' && value !== '' ? value : fallback);

export const UNKNOWN_SYSTEM: SystemInfo = {
  gpu_available: false,
  gpu_name: null,
  vram_total_mb: 0,
  ram_total_mb: 0,
  disk_free_gb: 0,
  os_version: 'Unknown',
  platform: '',
  mic_available: false,
  mic_name: null,
  has_model: false,
  tray_icon_shown: false,
};

export function createOnboardingStore(deps: OnboardingStoreDeps) {
  const state = $state({
    step: 0,
    flow: 'full' as WizardFlow,
    /** +1 after Next or a forward jump, -1 after Back; the step animation slides from that side. */
    direction: 1,
    systemInfo: null as SystemInfo | null,
    checking: true,
    installedModels: [] as ModelEntry[],
    selectedModel: STARTING_MODEL,
    selectedService: WHISPER_SERVICE,
    /** The user picked the model: the wizard chooses for them no more. */
    modelChosen: false,
    /** The language the user switched to in the wizard; the setting's until then. */
    language: null as string | null,
    inputDevices: [] as AudioDevice[],
    selectedDeviceIndex: null as number | null,
    probes: {} as ProbeResults,
  });
  let checks = 0;

  const skipped = () => skippedSteps(state.flow, state.inputDevices.length);

  function selectDevice(index: number | null): void {
    state.selectedDeviceIndex = index;
  }

  function selectModel(id: string, service: string = serviceOfModel(id)): void {
    state.selectedModel = id;
    state.selectedService = service;
  }

  async function probeMicrophones(check: number): Promise<void> {
    try {
      const answer = await deps.engineCommand('test_all_microphones', {}, { timeout: PROBE_TIMEOUT_MS });
      if (check !== checks) return;
      state.probes = probeResults(answer);
      if (state.inputDevices.length === 0) return;
      const chosen = defaultMicrophone(state.inputDevices, state.probes);
      if (!chosen) return;
      selectDevice(chosen.index);
      if (state.systemInfo) state.systemInfo = { ...state.systemInfo, mic_name: chosen.name };
    } catch {
      // Without probe results the first choice stands.
    }
  }

  /**
   * The settings' model when it is installed, else the advice for this
   * machine and the language (the one switched to in the wizard, else the
   * stored setting). A model the user picked stays.
   */
  function chooseStartingModel(info: SystemInfo): void {
    if (state.modelChosen) return;
    const settings = deps.settings() ?? {};
    const stored = settings.model_size;
    if (typeof stored === 'string' && state.installedModels.some((m) => m.id === stored)) {
      selectModel(stored, wizardModel(stored)?.service ?? textOr(settings.service, WHISPER_SERVICE));
      return;
    }
    selectModel(recommendedFor(info));
  }

  /** The recommended model for this machine in the wizard's language. */
  function recommendedFor(info: SystemInfo): string {
    const language = state.language ?? deps.settings()?.language;
    return initialModel(info.gpu_available, info.vram_total_mb, language === 'ru');
  }

  /** Asks for the machine, its microphones and models at once; each may fail alone. */
  async function runSystemCheck(): Promise<void> {
    const check = ++checks;
    state.checking = true;
    try {
      const [system, audio, models] = await Promise.allSettled([
        deps.engineCommand('get_system_info'),
        deps.engineCommand('get_audio_devices'),
        deps.engineCommand('get_models'),
      ]);
      const modelRows = models.status === 'fulfilled' ? record(models.value).models : undefined;
      state.installedModels = Array.isArray(modelRows) ? (modelRows as ModelEntry[]).filter((m) => m?.is_installed === true) : [];

      const deviceRows = audio.status === 'fulfilled' ? record(audio.value).devices : undefined;
      const devices = Array.isArray(deviceRows) ? (deviceRows as AudioDevice[]) : [];
      const inputs = devices.filter((d) => d?.is_input === true);
      if (devices.length > 0 && state.inputDevices.length === 0) {
        state.inputDevices = inputs;
        if (state.selectedDeviceIndex === null) selectDevice(defaultMicrophone(inputs)?.index ?? null);
      }

      const sys = system.status === 'fulfilled' ? record(system.value) : {};
      const chosen = defaultMicrophone(inputs);
      const info: SystemInfo = {
        gpu_available: sys.gpu_available === true,
        gpu_name: textOr(sys.gpu_name, null),
        vram_total_mb: numberOr(sys.vram_total_mb, 0),
        ram_total_mb: numberOr(sys.ram_total_mb, 0),
        disk_free_gb: numberOr(sys.disk_free_gb, 0),
        os_version: textOr(sys.platform_version, 'Unknown'),
        platform: textOr(sys.platform, ''),
        mic_available: inputs.length > 0,
        mic_name: inputs.length > 0 ? (chosen ?? inputs[0]).name : null,
        has_model: state.installedModels.length > 0,
        tray_icon_shown: sys.tray_icon_shown === true,
      };
      state.systemInfo = info;
      void probeMicrophones(check);
      chooseStartingModel(info);
    } catch (error) {
      deps.log.warn('Onboarding: system check failed', { component: 'Onboarding', error: String(error) });
      state.systemInfo = { ...UNKNOWN_SYSTEM };
    } finally {
      if (check === checks) state.checking = false;
    }
  }

  function goTo(step: number): void {
    const target = Math.max(0, Math.min(LAST_STEP, step));
    state.direction = target >= state.step ? 1 : -1;
    state.step = target;
  }

  return {
    get step() {
      return state.step;
    },
    set step(value: number) {
      state.step = value;
    },
    get flow() {
      return state.flow;
    },
    set flow(value: WizardFlow) {
      state.flow = value;
    },
    get direction() {
      return state.direction;
    },
    get stepId() {
      return STEP_IDS[state.step];
    },
    get systemInfo() {
      return state.systemInfo;
    },
    get checking() {
      return state.checking;
    },
    get installedModels() {
      return state.installedModels;
    },
    /** The model badged "recommended": null until the system check answers. */
    get recommendedModel(): string | null {
      return state.systemInfo ? recommendedFor(state.systemInfo) : null;
    },
    get selectedModel() {
      return state.selectedModel;
    },
    get selectedService() {
      return state.selectedService;
    },
    get inputDevices() {
      return state.inputDevices;
    },
    set inputDevices(devices: AudioDevice[]) {
      state.inputDevices = devices;
    },
    get selectedDeviceIndex() {
      return state.selectedDeviceIndex;
    },
    get probes() {
      return state.probes;
    },
    get skipped() {
      return skipped();
    },
    get stepper() {
      return stepper(state.step, skipped());
    },
    get isFirstShown() {
      return previousStep(state.step, skipped()) === state.step;
    },
    runSystemCheck,
    /** The user's own pick of a model. */
    chooseModel: (id: string, service?: string) => {
      state.modelChosen = true;
      selectModel(id, service);
    },
    /** The interface language changed: while the user has not picked a model, the wizard chooses again for it. */
    languageChanged: (language: string) => {
      state.language = language;
      if (state.systemInfo) chooseStartingModel(state.systemInfo);
    },
    selectDevice,
    next: () => goTo(nextStep(state.step, skipped())),
    back: () => goTo(previousStep(state.step, skipped())),
    /** Jumps back to an earlier step (the stepper offers no forward jumps). */
    jumpBack: (step: number) => {
      if (step < state.step && !skipped().has(step)) goTo(step);
    },
  };
}

export type OnboardingStore = ReturnType<typeof createOnboardingStore>;
