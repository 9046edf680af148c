import { describe, expect, it } from 'vitest';
import { hotkeyPathNote, hyprlandLines, swayLines } from './waylandBindings';

describe('the desktop bindings of push-to-talk', () => {
  it.each([
    [['ctrl', 'alt'], 'Ctrl+Alt+d', 'CTRL ALT, D'],
    [['ctrl', 'shift', 'space'], 'Ctrl+Shift+space', 'CTRL SHIFT, SPACE'],
    [['win', 'f9'], 'Mod4+f9', 'SUPER, F9'],
    [['capslock'], 'Ctrl+Alt+d', 'CTRL ALT, D'],
  ])('%j binds %s in sway and %s in Hyprland', (keys, sway, hypr) => {
    expect(swayLines(keys)).toEqual([
      `bindsym --no-repeat ${sway} exec brimvale --start-transcription`,
      `bindsym --release ${sway} exec brimvale --stop-transcription`,
    ]);
    expect(hyprlandLines(keys)).toEqual([
      `bind = ${hypr}, exec, brimvale --start-transcription`,
      `bindr = ${hypr}, exec, brimvale --stop-transcription`,
    ]);
  });
});

describe('the active hotkey path', () => {
  it.each([
    ['the portal, configurable', { path: 'portal', trigger: 'Ctrl+Alt+B', configurable: true },
      { lines: ['wayland_hotkey.path_portal'], configurable: true, onlyX11: false }],
    ['the portal of version 1', { path: 'portal', trigger: '', configurable: false },
      { lines: ['wayland_hotkey.path_portal'], configurable: false, onlyX11: false }],
    ['the portal without the keyboard devices: Escape needs them', { path: 'portal', trigger: '', configurable: true, input_devices: false },
      { lines: ['wayland_hotkey.path_portal', 'wayland_hotkey.escape_needs_input_devices'], configurable: true, onlyX11: false }],
    ['the portal beside the keyboard devices', { path: 'portal', trigger: '', configurable: true, input_devices: true },
      { lines: ['wayland_hotkey.path_portal'], configurable: true, onlyX11: false }],
    ['the input devices: the portal would be better', { path: 'input_devices', trigger: '', configurable: false },
      { lines: ['wayland_hotkey.path_input_devices', 'wayland_hotkey.better_portal'], configurable: false, onlyX11: false }],
    ['the compositor bindings: both better paths named', { path: 'compositor_bindings', trigger: '', configurable: true },
      { lines: ['wayland_hotkey.path_bindings', 'wayland_hotkey.better_portal', 'wayland_hotkey.better_input_devices'],
        configurable: false, onlyX11: true }],
    ['an older back end that reports none', undefined,
      { lines: ['wayland_hotkey.path_bindings', 'wayland_hotkey.better_portal', 'wayland_hotkey.better_input_devices'],
        configurable: false, onlyX11: true }],
  ])('%s', (_what, report, expected) => {
    expect(hotkeyPathNote(report)).toEqual(expected);
  });
});
