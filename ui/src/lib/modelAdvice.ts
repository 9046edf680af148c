// Which speech model suits this machine: the one rule the wizard's proposal,
// its model list and the model catalogue all badge as "recommended".

/** VRAM (MB) thresholds of the model advice. */
export const GIGAAM_FULL_VRAM_MB = 2000;
export const PARAKEET_FULL_VRAM_MB = 4000;
export const WHISPER_VRAM_STEPS: readonly [number, string][] = [
  [4000, 'large-v3'],
  [2000, 'large-v3-turbo'],
  [1000, 'small'],
  [500, 'base'],
];
/** Below this much VRAM a Russian interface starts with a GigaAM model. */
export const RUSSIAN_WHISPER_MIN_VRAM_MB = 4096;
/** The Whisper model proposed to a machine without a GPU. */
const CPU_WHISPER_MODEL = 'base';

/** The machine facts the advice reads. */
export interface AdviceMachine {
  gpuAvailable: boolean;
  vramMb: number;
}

/** The model of an engine that fits a VRAM size in MB. */
export function modelAdvice(engine: string, vramMb: number): string {
  const mb = Number.isFinite(vramMb) ? vramMb : 0;
  if (engine === 'gigaam') return mb >= GIGAAM_FULL_VRAM_MB ? 'gigaam-v3-e2e-ctc' : 'gigaam-v3-int8';
  if (engine === 'parakeet') return mb >= PARAKEET_FULL_VRAM_MB ? 'parakeet-large' : 'parakeet-large-int8';
  return WHISPER_VRAM_STEPS.find(([floor]) => mb >= floor)?.[1] ?? 'tiny';
}

/** The one recommended model for a machine and an interface language. */
export function recommendedModel(machine: AdviceMachine, russian: boolean): string {
  if (russian && machine.vramMb < RUSSIAN_WHISPER_MIN_VRAM_MB) return modelAdvice('gigaam', machine.vramMb);
  if (machine.gpuAvailable) return modelAdvice('whisper', machine.vramMb);
  return CPU_WHISPER_MODEL;
}
