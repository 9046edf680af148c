// The voice-command records of the voice-commands page and the pure rules
// around them: sanitising a list from outside, the list view's search,
// groups, phrase and summary, the editor's save checks, the record it
// writes, the conflict check's candidates and the hotkey equality rule.

export const ACTION_TYPES = ['key', 'launch', 'url', 'clipboard', 'chain'] as const;
export type ActionType = (typeof ACTION_TYPES)[number];
export const STEP_TYPES = ['key', 'launch', 'url', 'clipboard'] as const;
export type StepType = (typeof STEP_TYPES)[number];

/** At most this many commands in the list. */
export const MAX_COMMANDS = 200;
export const DEFAULT_PREFIX_RU = 'Zized';
export const DEFAULT_PREFIX_EN = 'Ziviz';
/** The first id a new command is offered; then "-2", "-3", … */
export const NEW_COMMAND_ID = 'custom-command';
/** How many phrases of each language the conflict check tries. */
export const CONFLICT_PHRASES_PER_LANGUAGE = 2;

export interface ChainStep {
  type: StepType;
  target: string;
  repeat?: number;
  delay_ms?: number;
}

export interface VoiceAction {
  type: ActionType;
  target: string;
  steps?: ChainStep[];
  repeat?: number;
  delay_ms?: number;
}

export interface VoiceCommand {
  id: string;
  enabled: boolean;
  phrases: { ru: string[]; en: string[] };
  action: VoiceAction;
  cooldown_ms?: number;
  confirm?: boolean;
  apps?: string[];
}

type Obj = Record<string, unknown>;
const isRecord = (value: unknown): value is Obj => value !== null && typeof value === 'object' && !Array.isArray(value);
const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const strings = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []);
const isActionType = (value: unknown): value is ActionType => typeof value === 'string' && (ACTION_TYPES as readonly string[]).includes(value);
const isStepType = (value: unknown): value is StepType => typeof value === 'string' && (STEP_TYPES as readonly string[]).includes(value);

function sanitiseStep(raw: Obj): ChainStep {
  const step: ChainStep = { type: raw.type as StepType, target: typeof raw.target === 'string' ? raw.target : '' };
  if (isNumber(raw.repeat)) step.repeat = raw.repeat;
  if (isNumber(raw.delay_ms)) step.delay_ms = raw.delay_ms;
  return step;
}

/** One element from outside as a command, or null when it lacks a required part. */
export function sanitiseCommand(raw: unknown): VoiceCommand | null {
  if (!isRecord(raw) || typeof raw.id !== 'string' || typeof raw.enabled !== 'boolean') return null;
  if (!isRecord(raw.phrases) || !isRecord(raw.action)) return null;
  const action = raw.action;
  if (!isActionType(action.type)) return null;
  if (action.type !== 'chain' && (typeof action.target !== 'string' || action.target === '')) return null;
  const clean: VoiceAction = { type: action.type, target: typeof action.target === 'string' ? action.target : '' };
  if (action.type === 'chain') {
    clean.steps = (Array.isArray(action.steps) ? action.steps : []).filter((s): s is Obj => isRecord(s) && isStepType(s.type)).map(sanitiseStep);
  }
  if (isNumber(action.repeat)) clean.repeat = action.repeat;
  if (isNumber(action.delay_ms)) clean.delay_ms = action.delay_ms;
  const command: VoiceCommand = {
    id: raw.id,
    enabled: raw.enabled,
    phrases: { ru: strings(raw.phrases.ru), en: strings(raw.phrases.en) },
    action: clean,
  };
  if (isNumber(raw.cooldown_ms)) command.cooldown_ms = raw.cooldown_ms;
  if (typeof raw.confirm === 'boolean') command.confirm = raw.confirm;
  if (Array.isArray(raw.apps)) command.apps = strings(raw.apps);
  return command;
}

/** The commands of a list from outside (settings, a file, the built-ins); anything else is dropped. */
export function sanitiseList(raw: unknown): VoiceCommand[] {
  if (!Array.isArray(raw)) return [];
  return raw.map(sanitiseCommand).filter((c): c is VoiceCommand => c !== null);
}

// ---- List view ----

/** Shown while searching when the id, the target or a phrase contains the text (lower case). */
export function matchesSearch(command: VoiceCommand, query: string): boolean {
  const needle = query.toLowerCase();
  if (needle === '') return true;
  const has = (text: string) => text.toLowerCase().includes(needle);
  return has(command.id) || has(command.action.target) || command.phrases.ru.some(has) || command.phrases.en.some(has);
}

export interface CommandGroup {
  type: ActionType;
  commands: VoiceCommand[];
}

/** The commands by action type in the fixed type order, list order kept, empty groups left out. */
export function groupCommands(commands: readonly VoiceCommand[]): CommandGroup[] {
  return ACTION_TYPES.map((type) => ({ type, commands: commands.filter((c) => c.action.type === type) })).filter((g) => g.commands.length > 0);
}

const upperFirst = (text: string) => (text === '' ? text : text.charAt(0).toUpperCase() + text.slice(1));

/** The phrase a row shows and how many more phrases its list holds. */
export function displayPhrase(command: VoiceCommand, language: 'ru' | 'en'): { phrase: string; more: number } {
  const other = language === 'ru' ? 'en' : 'ru';
  const list = command.phrases[language].length > 0 ? command.phrases[language] : command.phrases[other];
  if (list.length === 0) return { phrase: upperFirst(command.id), more: 0 };
  return { phrase: upperFirst(list[0]), more: list.length - 1 };
}

/** The dictionary key and its parameters of an action's one-line summary. */
export function summaryKey(action: VoiceAction): { key: string; params: Record<string, unknown> } {
  switch (action.type) {
    case 'key':
      return { key: 'settings.voiceCommands.act_key', params: { keys: action.target } };
    case 'launch':
      return { key: 'settings.voiceCommands.act_launch', params: { target: action.target } };
    case 'url':
      return { key: 'settings.voiceCommands.act_url', params: { target: action.target } };
    case 'clipboard':
      return { key: 'settings.voiceCommands.act_clipboard', params: {} };
    case 'chain':
      return { key: 'settings.voiceCommands.act_chain', params: { count: action.steps?.length ?? 0 } };
  }
}

/** "custom-command", or the first free "custom-command-N" from 2 on. */
export function newCommandId(commands: readonly VoiceCommand[]): string {
  const taken = new Set(commands.map((c) => c.id));
  if (!taken.has(NEW_COMMAND_ID)) return NEW_COMMAND_ID;
  let n = 2;
  while (taken.has(`${NEW_COMMAND_ID}-${n}`)) n++;
  return `${NEW_COMMAND_ID}-${n}`;
}

// ---- Editor ----

/** A hotkey text in one comparable form: names trimmed, lower case, aliases unified, sorted. */
export function normaliseHotkey(text: string): string {
  const alias: Record<string, string> = { control: 'ctrl', meta: 'win', super: 'win', cmd: 'win' };
  return text
    .split('+')
    .map((name) => name.trim().toLowerCase())
    .map((name) => alias[name] ?? name)
    .filter((name) => name !== '')
    .sort()
    .join('+');
}

/** Whether a key target is the recording hotkey; an empty side never collides. */
export function collidesWithHotkey(target: string, hotkey: string): boolean {
  const a = normaliseHotkey(target);
  const b = normaliseHotkey(hotkey);
  return a !== '' && b !== '' && a === b;
}

/** The recording hotkey as text from the `hotkey_combination` setting (a list of names or a text). */
export function hotkeyText(setting: unknown): string {
  if (Array.isArray(setting)) return setting.filter((v): v is string => typeof v === 'string').join('+');
  return typeof setting === 'string' ? setting : '';
}

/** A chain step while edited: its on-screen key is not saved. */
export interface DraftStep extends ChainStep {
  key: string;
}

/** The editor's working copy. */
export interface Draft {
  id: string;
  enabled: boolean;
  phrases: { ru: string[]; en: string[] };
  type: ActionType;
  target: string;
  steps: DraftStep[];
  repeat?: number;
  delay_ms?: number;
  cooldown_ms?: number;
  confirm?: boolean;
  apps: string[];
}

export interface SaveCheck {
  /** The dictionary key of the first failure, or null when the draft may be saved. */
  key: string | null;
  params?: Record<string, unknown>;
}

/**
 * The editor's six checks in their order. `original` is the id the editor
 * was opened with (null for a new command); `hotkey` the recording hotkey.
 */
export function checkDraft(draft: Draft, list: readonly VoiceCommand[], original: string | null, hotkey: string): SaveCheck {
  const base = 'settings.voiceCommands.';
  if (original === null && list.length >= MAX_COMMANDS) return { key: `${base}error_too_many`, params: { max: MAX_COMMANDS } };
  const id = draft.id.trim();
  if (id === '') return { key: `${base}error_id_empty` };
  if (list.some((c) => c.id === id && (original === null || c.id !== original))) return { key: `${base}error_id_duplicate` };
  if (draft.type === 'chain') {
    if (draft.steps.length === 0) return { key: `${base}error_chain_empty` };
    const empty = draft.steps.findIndex((s) => s.target.trim() === '');
    if (empty !== -1) return { key: `${base}error_chain_step_empty`, params: { index: empty + 1 } };
  } else if (draft.target.trim() === '') {
    return { key: `${base}error_target_empty` };
  }
  const keyTargets = draft.type === 'key' ? [draft.target] : draft.type === 'chain' ? draft.steps.filter((s) => s.type === 'key').map((s) => s.target) : [];
  if (keyTargets.some((target) => collidesWithHotkey(target, hotkey))) return { key: `${base}error_hotkey_collision` };
  const phrases = (list: string[]) => list.some((p) => p.trim() !== '');
  if (!phrases(draft.phrases.ru) && !phrases(draft.phrases.en)) return { key: `${base}error_phrases_empty` };
  return { key: null };
}

const trimmed = (list: readonly string[]) => list.map((p) => p.trim()).filter((p) => p !== '');

/** The record the editor saves: trimmed texts, optional fields only when set, steps without their keys. */
export function buildRecord(draft: Draft): VoiceCommand {
  const action: VoiceAction = { type: draft.type, target: draft.type === 'chain' ? '' : draft.target.trim() };
  if (draft.type === 'chain') {
    action.steps = draft.steps.map((s) => {
      const step: ChainStep = { type: s.type, target: s.target.trim() };
      if (s.repeat !== undefined && s.repeat > 1) step.repeat = s.repeat;
      if (s.delay_ms !== undefined && s.delay_ms > 0) step.delay_ms = s.delay_ms;
      return step;
    });
  }
  if (draft.type === 'key' && draft.repeat !== undefined && draft.repeat > 1) action.repeat = draft.repeat;
  if (draft.delay_ms !== undefined && draft.delay_ms > 0) action.delay_ms = draft.delay_ms;
  const record: VoiceCommand = {
    id: draft.id.trim(),
    enabled: draft.enabled,
    phrases: { ru: trimmed(draft.phrases.ru), en: trimmed(draft.phrases.en) },
    action,
  };
  if (draft.cooldown_ms !== undefined && draft.cooldown_ms > 0) record.cooldown_ms = draft.cooldown_ms;
  if (draft.confirm === true) record.confirm = true;
  const apps = trimmed(draft.apps);
  if (apps.length > 0) record.apps = apps;
  return record;
}

/** A working copy of a stored command; `nextKey` numbers the chain steps on screen. */
export function draftOf(command: VoiceCommand, nextKey: () => string): Draft {
  return {
    id: command.id,
    enabled: command.enabled,
    phrases: { ru: [...command.phrases.ru], en: [...command.phrases.en] },
    type: command.action.type,
    target: command.action.target,
    steps: (command.action.steps ?? []).map((s) => ({ ...s, key: nextKey() })),
    repeat: command.action.repeat,
    delay_ms: command.action.delay_ms,
    cooldown_ms: command.cooldown_ms,
    confirm: command.confirm,
    apps: [...(command.apps ?? [])],
  };
}

/** The working copy of a new command. */
export function newDraft(list: readonly VoiceCommand[]): Draft {
  return { id: newCommandId(list), enabled: true, phrases: { ru: [], en: [] }, type: 'key', target: '', steps: [], apps: [] };
}

/** The id a new command's phrases suggest: the first Russian phrase, else the first English one. */
export function phraseSource(phrases: { ru: string[]; en: string[] }): string {
  return phrases.ru[0] ?? phrases.en[0] ?? '';
}

/** A number field of the editor: rounded into [min, max]; not a number gives `fallback`. */
export function clampInt(value: unknown, min: number, max: number, fallback: number): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n)) return fallback;
  return Math.min(max, Math.max(min, Math.round(n)));
}

/** The per-command cooldown field: 0 or no number clears it; above 0 it is kept within 100..10000. */
export function cooldownField(value: unknown): number | undefined {
  const n = clampInt(value, 0, Number.MAX_SAFE_INTEGER, 0);
  return n <= 0 ? undefined : Math.min(10000, Math.max(100, n));
}

/** A chain step's repeat (kept above 1) or delay (kept above 0) field; otherwise cleared. */
export function stepNumber(value: unknown, above: number): number | undefined {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n) || n <= above) return undefined;
  return Math.trunc(n);
}

export interface ConflictCandidate {
  text: string;
  language: 'ru' | 'en';
}

/** The texts the conflict check tries, in order: two Russian phrases, then two English ones, each behind its prefix. */
export function conflictCandidates(phrases: { ru: string[]; en: string[] }, prefixRu: string, prefixEn: string): ConflictCandidate[] {
  const ru = prefixRu.trim() || DEFAULT_PREFIX_RU;
  const en = prefixEn.trim() || DEFAULT_PREFIX_EN;
  const take = (list: string[], prefix: string, language: 'ru' | 'en') =>
    list.slice(0, CONFLICT_PHRASES_PER_LANGUAGE).map((p) => ({ text: `${prefix} ${p}`, language })).filter((c) => c.text.trim() !== '' && c.text.trim() !== prefix);
  return [...take(phrases.ru, ru, 'ru'), ...take(phrases.en, en, 'en')];
}

/** Target suggestions of the editor by action type. */
export const KEY_SUGGESTIONS: readonly string[] = [
  'Ctrl+Z', 'Ctrl+Y', 'Ctrl+C', 'Ctrl+V', 'Ctrl+X', 'Ctrl+A', 'Ctrl+S', 'Ctrl+F', 'Ctrl+P', 'Ctrl+T', 'Ctrl+W', 'Ctrl+Tab',
  'Ctrl+Shift+Tab', 'Enter', 'Escape', 'Tab', 'Backspace', 'Delete', 'F1', 'F2', 'F5', 'F11', 'F12', 'Alt+F4', 'Alt+Tab',
];
export const LAUNCH_SUGGESTIONS: readonly string[] = ['browser', 'calculator', 'terminal', 'notepad', 'file-manager', 'word', 'excel'];
/** Secure home pages of widely used sites: two search engines, a video site, code hosting, webmail, a chat assistant. */
export const URL_SUGGESTIONS: readonly string[] = [
  'https://www.google.com/',
  'https://duckduckgo.com/',
  'https://www.youtube.com/',
  'https://github.com/',
  'https://mail.google.com/',
  'https://chatgpt.com/',
];

export function suggestionsFor(type: ActionType): readonly string[] {
  if (type === 'key') return KEY_SUGGESTIONS;
  if (type === 'launch') return LAUNCH_SUGGESTIONS;
  if (type === 'url') return URL_SUGGESTIONS;
  return [];
}

// ---- Reordering ----

/** A row takes a drop when it is another command of the dragged command's action type. */
export function canDrop(list: readonly VoiceCommand[], draggedId: string | null, targetId: string): boolean {
  if (draggedId === null || draggedId === targetId) return false;
  const dragged = list.find((c) => c.id === draggedId);
  const target = list.find((c) => c.id === targetId);
  return dragged !== undefined && target !== undefined && dragged.action.type === target.action.type;
}

/** The list with the dragged command at the index the target had before the move, or null when refused. */
export function moveCommand(list: readonly VoiceCommand[], draggedId: string, targetId: string): VoiceCommand[] | null {
  if (!canDrop(list, draggedId, targetId)) return null;
  const from = list.findIndex((c) => c.id === draggedId);
  const to = list.findIndex((c) => c.id === targetId);
  const next = [...list];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}
