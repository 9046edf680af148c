// Export and import of the command list: the file name and text written,
// and what a chosen file would add.
import { mergeWithRename } from '../../../lib/listHelpers';
import { MAX_COMMANDS, sanitiseList, type VoiceCommand } from './commands';

/** The save dialog's file type: [name, patterns] pairs, as the back end reads them. */
export const EXPORT_FILETYPES: [string, string][] = [['JSON', '*.json']];

/** "brimvale-voice-commands-YYYY-MM-DD.json" with the UTC date of `now`. */
export function exportFileName(now: Date): string {
  return `brimvale-voice-commands-${now.toISOString().slice(0, 10)}.json`;
}

/** The list as JSON indented by two spaces. */
export function exportText(list: readonly VoiceCommand[]): string {
  return JSON.stringify(list, null, 2);
}

export type ImportPlan =
  | { ok: false; key: string; params?: Record<string, unknown> }
  | { ok: true; incoming: VoiceCommand[]; renamed: number; targets: string[] };

/**
 * What importing `text` into `current` would do: the refusal's dictionary
 * key, or the sanitised commands, how many would be renamed and the
 * programs and addresses they would add (shown before the user confirms).
 */
export function planImport(text: string, current: readonly VoiceCommand[]): ImportPlan {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { ok: false, key: 'settings.voiceCommands.import_bad_format' };
  }
  if (!Array.isArray(parsed)) return { ok: false, key: 'settings.voiceCommands.import_bad_format' };
  const incoming = sanitiseList(parsed);
  if (incoming.length === 0) return { ok: false, key: 'settings.voiceCommands.import_empty' };
  const { merged, renamed } = mergeWithRename(current, incoming);
  if (merged.length > MAX_COMMANDS) return { ok: false, key: 'settings.voiceCommands.error_too_many', params: { max: MAX_COMMANDS } };
  return { ok: true, incoming, renamed, targets: actionTargets(incoming) };
}

/** Every launch and URL target the commands hold (chain steps included), each once, in order. */
export function actionTargets(commands: readonly VoiceCommand[]): string[] {
  const found: string[] = [];
  const note = (type: string, target: string) => {
    if ((type === 'launch' || type === 'url') && target !== '' && !found.includes(target)) found.push(target);
  };
  for (const c of commands) {
    note(c.action.type, c.action.target);
    for (const step of c.action.steps ?? []) note(step.type, step.target);
  }
  return found;
}
