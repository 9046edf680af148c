// The wizard's rules that need no page: the model advice, the first model
// and microphone it picks, the verdict of the system check, the step
// navigation and when Enter acts as Next.

import { isVirtualDevice, type AudioDevice } from '../stores/dictation.svelte';
import { LAST_STEP, STEP, type WizardFlow } from './wizardData';
import { recommendedModel } from '../lib/modelAdvice';

export { GIGAAM_FULL_VRAM_MB, modelAdvice, PARAKEET_FULL_VRAM_MB, RUSSIAN_WHISPER_MIN_VRAM_MB, WHISPER_VRAM_STEPS } from '../lib/modelAdvice';

export type Verdict = 'issue' | 'warning' | 'ready';

export interface Probe {
  working: boolean;
  hasSignal: boolean;
}
export type ProbeResults = Record<number, Probe>;

export interface SystemInfo {
  gpu_available: boolean;
  gpu_name: string | null;
  vram_total_mb: number;
  ram_total_mb: number;
  disk_free_gb: number;
  os_version: string;
  /** The back end's platform name ("linux", …); empty when unknown. */
  platform: string;
  mic_available: boolean;
  mic_name: string | null;
  has_model: boolean;
  /** Whether the desktop shows the tray icon (a notification area runs). */
  tray_icon_shown: boolean;
}

export const MIN_DISK_GB = 1;
export const LOW_DISK_GB = 4;
export const MIN_RAM_GB = 8;

/** The model the wizard proposes first: the recommended one. */
export function initialModel(gpuAvailable: boolean, vramMb: number, russian: boolean): string {
  return recommendedModel({ gpuAvailable, vramMb }, russian);
}

/** Among real devices the default, else the first; all virtual: the default, else the first. */
function preferred<T extends Pick<AudioDevice, 'name' | 'is_default'>>(list: readonly T[]): T | null {
  const real = list.filter((d) => !isVirtualDevice(d.name));
  const pool = real.length > 0 ? real : list;
  return pool.find((d) => d.is_default) ?? pool[0] ?? null;
}

/** The microphone the wizard selects: by signal, then by working, then any (see `preferred`). */
export function defaultMicrophone<T extends Pick<AudioDevice, 'name' | 'is_default' | 'index'>>(
  devices: readonly T[],
  probes?: ProbeResults,
): T | null {
  if (devices.length <= 1) return devices[0] ?? null;
  if (!probes) return preferred(devices);
  return (
    preferred(devices.filter((d) => probes[d.index]?.hasSignal === true)) ??
    preferred(devices.filter((d) => probes[d.index]?.working === true)) ??
    preferred(devices)
  );
}

/** The probe answer as index → result: `devices` first, then `alternative_devices` for indexes not yet present. */
export function probeResults(answer: unknown): ProbeResults {
  const results: ProbeResults = {};
  const body = answer !== null && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  for (const list of [body.devices, body.alternative_devices]) {
    if (!Array.isArray(list)) continue;
    for (const entry of list as Record<string, unknown>[]) {
      const index = entry?.index;
      if (typeof index !== 'number' || Object.hasOwn(results, index)) continue;
      results[index] = { working: entry.working === true, hasSignal: entry.has_signal === true };
    }
  }
  return results;
}

export function systemVerdict(info: Pick<SystemInfo, 'mic_available' | 'disk_free_gb' | 'ram_total_mb' | 'gpu_available'>): Verdict {
  if (!info.mic_available || info.disk_free_gb < MIN_DISK_GB) return 'issue';
  if (info.disk_free_gb < LOW_DISK_GB || info.ram_total_mb / 1024 < MIN_RAM_GB || !info.gpu_available) return 'warning';
  return 'ready';
}

/** RAM in GB rounded to one decimal, as the check shows it. */
export const ramGb = (ramMb: number): number => Math.round((ramMb / 1024) * 10) / 10;

export type DiskState = 'ok' | 'warning' | 'error';
export const diskState = (gb: number): DiskState => (gb >= LOW_DISK_GB ? 'ok' : gb >= MIN_DISK_GB ? 'warning' : 'error');

/** Steps a flow leaves out: the model flow shows Model, Try it and Done; one microphone needs no choice. */
export function skippedSteps(flow: WizardFlow, inputDeviceCount: number): Set<number> {
  if (flow === 'model') return new Set([STEP.welcome, STEP.microphone, STEP.hotkey]);
  return new Set(inputDeviceCount === 1 ? [STEP.microphone] : []);
}

export function nextStep(step: number, skipped: ReadonlySet<number>): number {
  let next = step + 1;
  while (next < LAST_STEP && skipped.has(next)) next++;
  return Math.min(next, LAST_STEP);
}

/** The nearest earlier step not skipped; the step itself when there is none. */
export function previousStep(step: number, skipped: ReadonlySet<number>): number {
  for (let back = step - 1; back >= 0; back--) if (!skipped.has(back)) return back;
  return step;
}

/** "Step {current} of {total}": the position among the steps shown and their number. */
export function stepper(step: number, skipped: ReadonlySet<number>): { current: number; total: number } {
  const shown = [0, 1, 2, 3, 4, 5].filter((s) => !skipped.has(s));
  return { current: shown.indexOf(step) + 1, total: shown.length };
}

export interface KeyLike {
  key: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
}
export interface FocusLike {
  tagName?: string;
  isContentEditable?: boolean;
}

const FOCUS_KEEPS_ENTER = ['INPUT', 'TEXTAREA', 'SELECT', 'BUTTON'];

/** Enter is Next with no modifier, on steps up to Hotkey, with the skip question closed and the focus on no control. */
export function enterActsAsNext(event: KeyLike, step: number, confirmOpen: boolean, focused: FocusLike | null): boolean {
  if (event.key !== 'Enter' || event.ctrlKey || event.altKey || event.shiftKey || event.metaKey) return false;
  if (step > STEP.hotkey || confirmOpen) return false;
  if (focused && (FOCUS_KEEPS_ENTER.includes((focused.tagName ?? '').toUpperCase()) || focused.isContentEditable === true)) return false;
  return true;
}
