// The default value of every setting: the back end's resources/settings.default.json
// itself, bundled at build time, so the interface and the back end share one list.
// The interface never writes this record into the settings ("Reset all settings"
// asks the back end); pages read it for built-in lists and reset targets.
import defaults from '../../../resources/settings.default.json';

type DeepReadonly<T> = T extends (infer Item)[]
  ? readonly DeepReadonly<Item>[]
  : T extends object
    ? { readonly [Key in keyof T]: DeepReadonly<T[Key]> }
    : T;

export type DefaultSettings = DeepReadonly<typeof defaults>;
export type SettingKey = keyof DefaultSettings;

function deepFreeze<T>(value: T): T {
  if (value !== null && typeof value === 'object') {
    for (const inner of Object.values(value)) deepFreeze(inner);
    Object.freeze(value);
  }
  return value;
}

/** Every setting's default, frozen: a page that wants to edit a list copies it first. */
export const DEFAULT_SETTINGS: DefaultSettings = deepFreeze(defaults);

/** The built-in voice commands (the default `voice_commands_list`). */
export const BUILTIN_VOICE_COMMANDS = DEFAULT_SETTINGS.voice_commands_list;
/** The default English action verbs of voice commands. */
export const DEFAULT_ACTION_VERBS_EN = DEFAULT_SETTINGS.voice_commands_action_verbs_en;
/** The default Russian action verbs of voice commands. */
export const DEFAULT_ACTION_VERBS_RU = DEFAULT_SETTINGS.voice_commands_action_verbs_ru;
