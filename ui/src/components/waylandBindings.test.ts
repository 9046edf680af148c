import { describe, expect, it } from 'vitest';
import { hyprlandLines, swayLines } from './waylandBindings';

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
