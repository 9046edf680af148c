/** The lines a Wayland user adds to the desktop's own key bindings, so that
 * the desktop starts and stops push-to-talk in every window. */

const SWAY_MODIFIERS: Record<string, string> = { ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', win: 'Mod4' };
const HYPRLAND_MODIFIERS: Record<string, string> = { ctrl: 'CTRL', alt: 'ALT', shift: 'SHIFT', win: 'SUPER' };
/** Bound with the hotkey's modifiers where the hotkey has no other key: a
 * compositor binds a key, not modifiers alone. */
const FALLBACK_KEY = 'd';

export const PRESS_COMMAND = 'brimvale --start-transcription';
export const RELEASE_COMMAND = 'brimvale --stop-transcription';
export const TOGGLE_COMMAND = 'brimvale --toggle-transcription';

function split(keys: readonly string[]): { modifiers: string[]; key: string } {
  const modifiers = keys.filter((k) => k in SWAY_MODIFIERS);
  const other = keys.find((k) => !(k in SWAY_MODIFIERS) && k !== 'capslock');
  return { modifiers: modifiers.length > 0 ? modifiers : ['ctrl', 'alt'], key: (other ?? FALLBACK_KEY).toLowerCase() };
}

/** sway's two lines: the press (no key repeat) and the release. */
export function swayLines(keys: readonly string[]): string[] {
  const { modifiers, key } = split(keys);
  const combo = [...modifiers.map((m) => SWAY_MODIFIERS[m]), key].join('+');
  return [`bindsym --no-repeat ${combo} exec ${PRESS_COMMAND}`, `bindsym --release ${combo} exec ${RELEASE_COMMAND}`];
}

/** Hyprland's two lines: `bind` on the press, `bindr` on the release. */
export function hyprlandLines(keys: readonly string[]): string[] {
  const { modifiers, key } = split(keys);
  const mods = modifiers.map((m) => HYPRLAND_MODIFIERS[m]).join(' ');
  return [`bind = ${mods}, ${key.toUpperCase()}, exec, ${PRESS_COMMAND}`, `bindr = ${mods}, ${key.toUpperCase()}, exec, ${RELEASE_COMMAND}`];
}

/** The hotkey path the back end reports (`get_system_info`'s `hotkey_path`). */
export interface HotkeyPathReport {
  path: string;
  trigger: string;
  configurable: boolean;
  /** Whether the keys are read from the keyboard devices (Escape and a bare
   * cancel key in every window); an older back end says nothing. */
  input_devices?: boolean;
}

/** What the note says about the active hotkey path: the text keys of its
 * line (the path, then what would be better), whether the desktop's own
 * configuration can be opened, and whether the only-X11 warning stands. A
 * missing report is the compositor bindings, the path that always exists. */
export function hotkeyPathNote(report: HotkeyPathReport | undefined): {
  lines: string[];
  configurable: boolean;
  onlyX11: boolean;
} {
  const path = report?.path ?? 'compositor_bindings';
  if (path === 'portal') {
    // Escape and a cancel key without a modifier are never bound through the
    // desktop (they would be taken from every program): read from the keys,
    // they reach Wayland windows only through the keyboard devices.
    const escape = report?.input_devices === false ? ['wayland_hotkey.escape_needs_input_devices'] : [];
    return { lines: ['wayland_hotkey.path_portal', ...escape], configurable: report?.configurable === true, onlyX11: false };
  }
  if (path === 'input_devices') {
    return { lines: ['wayland_hotkey.path_input_devices', 'wayland_hotkey.better_portal'], configurable: false, onlyX11: false };
  }
  return {
    lines: ['wayland_hotkey.path_bindings', 'wayland_hotkey.better_portal', 'wayland_hotkey.better_input_devices'],
    configurable: false,
    onlyX11: true,
  };
}
