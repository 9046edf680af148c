// Per-application profiles: the record, the sanitiser of the stored list,
// the id of a new profile, the summary line, the model that follows a
// service change, the icon map and the picker's search.

import { slug } from '../../../lib/listHelpers';

export const SERVICES = ['whisper-cpp', 'parakeet', 'gigaam', 'openai', 'yandex', 'remote-server'] as const;
export type Service = (typeof SERVICES)[number];
export const CLOUD_SERVICES: readonly Service[] = ['openai', 'yandex', 'remote-server'];
export const LANGUAGES = ['auto', 'ru', 'en'] as const;
/** The global model setting of each local engine. */
export const ENGINE_MODEL_SETTING: Readonly<Partial<Record<Service, string>>> = {
  'whisper-cpp': 'whisper_model',
  parakeet: 'parakeet_model',
  gigaam: 'gigaam_model',
};

export interface Profile {
  id: string;
  name: string;
  enabled: boolean;
  match_exes: string[];
  override_asr: boolean;
  service: Service;
  model: string;
  transcribe_language: 'auto' | 'ru' | 'en';
  llm: { enabled: boolean; mode: string; translate_target: string };
}

export const NEW_PROFILE_ID = '__new__';

export function newProfile(): Profile {
  return {
    id: '',
    name: '',
    enabled: true,
    match_exes: [],
    override_asr: false,
    service: 'whisper-cpp',
    model: '',
    transcribe_language: 'auto',
    llm: { enabled: true, mode: 'improve', translate_target: '' },
  };
}

export const isCloudService = (service: string) => (CLOUD_SERVICES as readonly string[]).includes(service);
const isService = (value: unknown): value is Service => typeof value === 'string' && (SERVICES as readonly string[]).includes(value);
const record = (value: unknown): Record<string, unknown> | null => (value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null);

/** The stored list's well-formed profiles (a string id and name each), every field defaulted. */
export function sanitizeProfiles(value: unknown): Profile[] {
  if (!Array.isArray(value)) return [];
  const out: Profile[] = [];
  for (const item of value) {
    const p = record(item);
    if (!p || typeof p.id !== 'string' || typeof p.name !== 'string') continue;
    const llm = record(p.llm) ?? {};
    const language = LANGUAGES.find((l) => l === p.transcribe_language) ?? 'auto';
    out.push({
      id: p.id,
      name: p.name,
      enabled: typeof p.enabled === 'boolean' ? p.enabled : true,
      match_exes: Array.isArray(p.match_exes) ? p.match_exes.filter((e): e is string => typeof e === 'string') : [],
      override_asr: typeof p.override_asr === 'boolean' ? p.override_asr : false,
      service: isService(p.service) ? p.service : 'whisper-cpp',
      model: typeof p.model === 'string' ? p.model : '',
      transcribe_language: language,
      llm: {
        enabled: typeof llm.enabled === 'boolean' ? llm.enabled : false,
        mode: typeof llm.mode === 'string' && llm.mode !== '' ? llm.mode : 'improve',
        translate_target: typeof llm.translate_target === 'string' ? llm.translate_target : '',
      },
    });
  }
  return out;
}

/** A new profile's id: `slug` of the trimmed name (or "profile"), then "-2", "-3", … until free. */
export function newProfileId(name: string, taken: readonly string[]): string {
  const base = slug(name.trim()) || 'profile';
  if (!taken.includes(base)) return base;
  for (let n = 2; ; n++) if (!taken.includes(`${base}-${n}`)) return `${base}-${n}`;
}

/** Program names trimmed, lower-cased, without empty entries. */
export const cleanExes = (exes: readonly string[]) => exes.map((e) => e.trim().toLowerCase()).filter((e) => e !== '');

/** The record as saved: names cleaned, no model for a cloud service. */
export function profileRecord(p: Profile, id: string): Profile {
  return {
    ...p,
    id,
    name: p.name.trim(),
    match_exes: cleanExes(p.match_exes),
    model: isCloudService(p.service) ? '' : p.model,
    llm: { ...p.llm, translate_target: p.llm.translate_target ?? '' },
  };
}

export interface ModelInfo {
  id: string;
  name?: string;
  service?: string;
  is_installed?: boolean;
}

/** The installed models of a service, each id once. */
export function installedModels(models: readonly ModelInfo[], service: string): ModelInfo[] {
  const seen = new Set<string>();
  return models.filter((m) => {
    if (m.service !== service || m.is_installed !== true || seen.has(m.id)) return false;
    seen.add(m.id);
    return true;
  });
}

/** The model after a service change: none for a cloud service, else the engine's global model when installed, else the first installed. */
export function modelForService(service: Service, models: readonly ModelInfo[], settings: Record<string, unknown>): string {
  if (isCloudService(service)) return '';
  const installed = installedModels(models, service);
  const key = ENGINE_MODEL_SETTING[service];
  const global = key ? settings[key] : undefined;
  return installed.find((m) => m.id === global)?.id ?? installed[0]?.id ?? '';
}

/** The model select's options: the installed models, the profile's own first when the list lacks it. */
export function modelOptions(models: readonly ModelInfo[], service: string, current: string): { value: string; label: string }[] {
  const options = installedModels(models, service).map((m) => ({ value: m.id, label: m.name || m.id }));
  if (current !== '' && !options.some((o) => o.value === current)) options.unshift({ value: current, label: current });
  return options;
}

/** The summary line's parts: the LLM style, then (with custom recognition) service, local model and language. */
export function summaryParts(p: Profile, modes: readonly { id: string; name: string }[], serviceLabel: (s: Service) => string, off: string): string[] {
  const mode = modes.find((m) => m.id === p.llm.mode);
  const parts = [p.llm.enabled ? `LLM: ${mode?.name || p.llm.mode}` : `LLM: ${off}`];
  if (p.override_asr) {
    parts.push(serviceLabel(p.service));
    if (!isCloudService(p.service) && p.model !== '') parts.push(p.model);
    parts.push(p.transcribe_language);
  }
  return parts;
}

/** Unsaved changes: a new profile with a name, a program or custom recognition; an existing one that differs. */
export function hasUnsavedChanges(draft: Profile, stored: Profile | undefined, isNew: boolean): boolean {
  if (isNew) return draft.name.trim() !== '' || draft.match_exes.length > 0 || draft.override_asr;
  return JSON.stringify(draft) !== JSON.stringify(stored);
}

export interface CapturableTarget {
  title?: string;
  exe: string;
  icon?: string | null;
}

/** Only a PNG inline picture from the back end is drawn; anything else gets the letter badge. */
export function safeIcon(icon: unknown): string | null {
  return typeof icon === 'string' && icon.startsWith('data:image/png;base64,') ? icon : null;
}

/** Lower-case program name → the first icon seen among the windows, then the processes. */
export function iconMap(answer: unknown): Map<string, string> {
  const map = new Map<string, string>();
  const a = record(answer) ?? {};
  for (const list of [a.windows, a.processes]) {
    if (!Array.isArray(list)) continue;
    for (const item of list) {
      const t = record(item);
      const icon = safeIcon(t?.icon);
      if (!t || typeof t.exe !== 'string' || icon === null) continue;
      const key = t.exe.toLowerCase();
      if (!map.has(key)) map.set(key, icon);
    }
  }
  return map;
}

export function targetsOf(answer: unknown): { windows: CapturableTarget[]; processes: CapturableTarget[] } {
  const a = record(answer) ?? {};
  const list = (v: unknown) => (Array.isArray(v) ? v.filter((t): t is CapturableTarget => typeof record(t)?.exe === 'string') : []);
  return { windows: list(a.windows), processes: list(a.processes) };
}

/** The picker's search: windows by title or program name, processes by program name. */
export function searchTargets(targets: readonly CapturableTarget[], query: string, byTitle: boolean): CapturableTarget[] {
  const q = query.trim().toLowerCase();
  if (q === '') return [...targets];
  return targets.filter((t) => t.exe.toLowerCase().includes(q) || (byTitle && (t.title ?? '').toLowerCase().includes(q)));
}

/** A picker click: a listed name (any case, every copy) is removed, else the trimmed lower-case name appended. */
export function toggleExe(list: readonly string[], exe: string): string[] {
  const lower = exe.trim().toLowerCase();
  if (list.some((e) => e.toLowerCase() === lower)) return list.filter((e) => e.toLowerCase() !== lower);
  return [...list, lower];
}
