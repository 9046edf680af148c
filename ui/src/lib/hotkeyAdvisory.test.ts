import { describe, expect, it } from 'vitest';
import { ADVISORY_KEYS, hotkey_advisory } from './hotkeyAdvisory';

describe('hotkey_advisory', () => {
  it.each([
    [['Shift', 'Alt'], ADVISORY_KEYS.languageSwitch],
    [['ctrl', 'SHIFT'], ADVISORY_KEYS.languageSwitch],
    [['ctrl', 'alt'], ADVISORY_KEYS.modifierOnly],
    [['Win'], ADVISORY_KEYS.modifierOnly],
    [['ctrl', 'alt', 'shift'], ADVISORY_KEYS.modifierOnly],
    [['Win', 'Shift', 'S'], ADVISORY_KEYS.osReserved],
    [['S', 'Win', 'Shift'], ADVISORY_KEYS.osReserved],
    [['super', 's', 'shift'], ADVISORY_KEYS.osReserved],
    [['Control', 'Alt', 'Delete'], ADVISORY_KEYS.osReserved],
    [['control', 'shift', 'Escape'], ADVISORY_KEYS.osReserved],
    [['alt', 'F4'], ADVISORY_KEYS.osReserved],
    [['Alt', 'F2'], ADVISORY_KEYS.osReserved],
    [['Ctrl', 'Alt', 'T'], ADVISORY_KEYS.osReserved],
    [['Ctrl', 'V'], ADVISORY_KEYS.commonShortcut],
    [['ctrl', 'ctrl', ' c '], ADVISORY_KEYS.commonShortcut],
    [['meta', 'k'], ADVISORY_KEYS.winReserved],
    [['ctrl', 'windows', 'space'], ADVISORY_KEYS.winReserved],
    [['ctrl', 'alt', 'v'], null],
    [['f9'], null],
    [['ctrl', 'shift', 'c'], null],
    [[], null],
    [[' ', ''], null],
  ])('%j → %s', (keys, expected) => {
    expect(hotkey_advisory(keys)).toBe(expected);
  });
});
