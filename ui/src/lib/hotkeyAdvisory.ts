// Warns about key combinations that make a poor dictation hotkey: the
// dictionary key of the warning for a list of key names, or null.

const ALIASES: Readonly<Record<string, string>> = {
  control: 'ctrl',
  meta: 'win',
  super: 'win',
  windows: 'win',
  escape: 'esc',
  delete: 'del',
};
const MODIFIERS = ['ctrl', 'alt', 'shift', 'win'] as const;
const LANGUAGE_SWITCH = new Set(['alt+shift', 'ctrl+shift']);
const COMMON_SHORTCUTS = new Set(['ctrl+c', 'ctrl+v', 'ctrl+x', 'ctrl+z', 'ctrl+y', 'ctrl+a', 'ctrl+s']);
const OS_RESERVED = new Set([
  'shift+win+s',
  'ctrl+shift+esc',
  'alt+tab',
  'win+tab',
  'alt+f4',
  'ctrl+alt+del',
  'win+l',
  'win+d',
  'win+r',
  'win+e',
  // Linux desktops: the run dialog and the terminal.
  'alt+f2',
  'ctrl+alt+t',
]);

export const ADVISORY_KEYS = {
  languageSwitch: 'settings.hotkeys.advisory_language_switch',
  modifierOnly: 'settings.hotkeys.advisory_modifier_only',
  commonShortcut: 'settings.hotkeys.advisory_common_shortcut',
  osReserved: 'settings.hotkeys.advisory_os_reserved',
  winReserved: 'settings.hotkeys.advisory_win_reserved',
} as const;

export function hotkey_advisory(keys: readonly string[]): string | null {
  const names = new Set(
    keys
      .map((key) => String(key).trim().toLowerCase())
      .map((key) => ALIASES[key] ?? key)
      .filter((key) => key !== ''),
  );
  if (names.size === 0) return null;
  const modifiers = MODIFIERS.filter((m) => names.has(m));
  const others = [...names].filter((k) => !(MODIFIERS as readonly string[]).includes(k)).sort();
  if (others.length === 0) {
    return LANGUAGE_SWITCH.has(modifiers.join('+')) ? ADVISORY_KEYS.languageSwitch : ADVISORY_KEYS.modifierOnly;
  }
  const combo = [...modifiers, ...others].join('+');
  if (COMMON_SHORTCUTS.has(combo)) return ADVISORY_KEYS.commonShortcut;
  if (OS_RESERVED.has(combo)) return ADVISORY_KEYS.osReserved;
  if (modifiers.includes('win')) return ADVISORY_KEYS.winReserved;
  return null;
}
