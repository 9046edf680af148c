// What the Options tab's overview shows: the status line's parts and the
// sample phrase of the pipeline (prefix, verb, command, action).
import { DEFAULT_PREFIX_EN, DEFAULT_PREFIX_RU, type VoiceCommand } from './commands';

/** A sample action longer than this is cut to ACTION_CUT characters and "…". */
export const ACTION_MAX = 26;
export const ACTION_CUT = 23;
/** The address shown when there is no sample command at all. */
export const SAMPLE_URL = 'https://example.com';

export interface OverviewInput {
  language: 'ru' | 'en';
  prefixRu: string;
  prefixEn: string;
  verbsRu: readonly string[];
  verbsEn: readonly string[];
  defaultVerbsRu: readonly string[];
  defaultVerbsEn: readonly string[];
  pauseInCalls: boolean;
  blacklist: readonly string[];
  auditLog: boolean;
  list: readonly VoiceCommand[];
  builtins: readonly VoiceCommand[];
}

/** The status line's parts as [dictionary key, params]. */
export function statusParts(o: OverviewInput): [string, Record<string, unknown>][] {
  const base = 'settings.voiceCommands.';
  const parts: [string, Record<string, unknown>][] = [];
  let verbs = o.verbsRu.length + o.verbsEn.length;
  if (verbs === 0) verbs = o.defaultVerbsRu.length + o.defaultVerbsEn.length;
  if (verbs > 0) parts.push([`${base}status_verbs`, { count: verbs }]);
  if (o.pauseInCalls) parts.push([`${base}status_quiet_calls`, {}]);
  if (o.blacklist.length > 0) parts.push([`${base}status_quiet_windows`, { count: o.blacklist.length }]);
  parts.push([o.auditLog ? `${base}status_audit_on` : `${base}status_audit_off`, {}]);
  return parts;
}

export interface Sample {
  prefix: string;
  verb: string;
  /** The sample command's phrase, or null for the dictionary's fallback phrase. */
  command: string | null;
  /** The action text, or null for the dictionary's "action runs". */
  action: string | null;
}

const hasPhrase = (c: VoiceCommand) => c.enabled && (c.phrases.ru.length > 0 || c.phrases.en.length > 0);

export function samplePhrase(o: OverviewInput): Sample {
  const ru = o.language === 'ru';
  const prefix = (ru ? o.prefixRu : o.prefixEn).trim() || (ru ? DEFAULT_PREFIX_RU : DEFAULT_PREFIX_EN);
  const [mine, other, defaults] = ru ? [o.verbsRu, o.verbsEn, o.defaultVerbsRu] : [o.verbsEn, o.verbsRu, o.defaultVerbsEn];
  const verb = mine[0] ?? other[0] ?? defaults[0] ?? (ru ? 'открой' : 'open');
  const sample = o.list.find(hasPhrase) ?? o.builtins.find(hasPhrase);
  if (!sample) return { prefix, verb, command: null, action: SAMPLE_URL };
  const phrases = ru ? [sample.phrases.ru, sample.phrases.en] : [sample.phrases.en, sample.phrases.ru];
  const command = phrases[0][0] ?? phrases[1][0] ?? null;
  const target = sample.action.target;
  const action = target === '' ? null : target.length > ACTION_MAX ? `${target.slice(0, ACTION_CUT)}…` : target;
  return { prefix, verb, command, action };
}
