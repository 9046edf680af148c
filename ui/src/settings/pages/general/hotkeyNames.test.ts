import { describe, expect, it } from 'vitest';
import { combinationToDisplay, displayToStored, judgeCapture, normaliseTapMs, type CaptureOutcome, type CaptureTarget } from './hotkeyNames';

describe('hotkey names', () => {
  it('shows stored names and stores shown ones', () => {
    const shown: [unknown, string][] = [
      [['ctrl', 'alt'], 'Ctrl+Alt'],
      [['ctrl', 'shift', 'space'], 'Ctrl+Shift+Space'],
      [['capslock'], 'CapsLock'],
      [['win', 'shift', 's'], 'Win+Shift+S'],
      [['ctrl', 'mouse4'], 'Ctrl+Mouse4'],
      [['alt', 'mouse5'], 'Alt+Mouse5'],
      [['ctrl', 'middlemouse'], 'Ctrl+MiddleMouse'],
      [['ctrl', 'f12'], 'Ctrl+F12'],
      [[], 'Ctrl+Alt'],
      [undefined, 'Ctrl+Alt'],
      ['ctrl+alt', 'Ctrl+Alt'],
    ];
    for (const [stored, display] of shown) expect(combinationToDisplay(stored), JSON.stringify(stored)).toBe(display);

    expect(displayToStored('Ctrl+Shift')).toEqual(['ctrl', 'shift']);
    expect(displayToStored('CapsLock')).toEqual(['capslock']);
    expect(displayToStored('Ctrl+Alt+MiddleMouse')).toEqual(['ctrl', 'alt', 'middlemouse']);
    // A round trip keeps every name the capture produces.
    for (const display of ['Ctrl+Alt+R', 'Win+Shift+S', 'CapsLock', 'Ctrl+Mouse4', 'Alt+MiddleMouse']) {
      expect(combinationToDisplay(displayToStored(display))).toBe(display);
    }
  });

  it('refuses captures the page can judge before the back end', () => {
    const none: CaptureOutcome = { kind: 'none' };
    const needModifier: CaptureOutcome = { kind: 'error', key: 'settings.hotkeys.error_need_modifier' };
    const needKey: CaptureOutcome = { kind: 'error', key: 'settings.hotkeys.error_need_key' };
    const apply = (hotkey: string): CaptureOutcome => ({ kind: 'apply', hotkey });
    const cases: [CaptureTarget, { keys?: unknown; hotkey?: unknown; cancelled?: unknown }, CaptureOutcome][] = [
      ['record', { keys: ['V'], hotkey: 'V', cancelled: false }, needModifier],
      ['repeat', { keys: ['V'], hotkey: 'V', cancelled: false }, needModifier],
      ['cancel', { keys: ['F5'], hotkey: 'F5', cancelled: false }, needModifier],
      ['record', { keys: ['Ctrl', 'Alt'], hotkey: 'Ctrl+Alt', cancelled: false }, apply('Ctrl+Alt')],
      ['record', { keys: ['CapsLock'], hotkey: 'CapsLock', cancelled: false }, apply('CapsLock')],
      ['repeat', { keys: ['Ctrl', 'Alt'], hotkey: 'Ctrl+Alt', cancelled: false }, needKey],
      ['cancel', { keys: ['Ctrl', 'Alt'], hotkey: 'Ctrl+Alt', cancelled: false }, needKey],
      ['repeat', { keys: ['Ctrl', 'Alt', 'R'], hotkey: 'Ctrl+Alt+R', cancelled: false }, apply('Ctrl+Alt+R')],
      ['cancel', { keys: ['Win', 'Escape'], hotkey: 'Win+Escape', cancelled: false }, apply('Win+Escape')],
      // Escape during a capture, or the capture cancelled: silence.
      ['record', { keys: [], hotkey: '', cancelled: true }, none],
      ['repeat', { keys: [], hotkey: '', cancelled: true }, none],
      // A result that somehow holds no keys changes nothing either.
      ['record', { keys: [], hotkey: '', cancelled: false }, none],
      ['cancel', {}, none],
    ];
    for (const [target, result, outcome] of cases) expect(judgeCapture(target, result), `${target} ${JSON.stringify(result)}`).toEqual(outcome);
  });

  it('keeps the short-tap threshold a whole number within 100 to 1000', () => {
    const cases: [string | number, number][] = [
      ['40', 100],
      ['5000', 1000],
      ['', 300],
      ['  ', 300],
      ['0', 300],
      ['250.4', 250],
      ['349.5', 350],
      ['-20', 100],
      ['abc', 300],
      [450, 450],
    ];
    for (const [entered, stored] of cases) expect(normaliseTapMs(entered), JSON.stringify(entered)).toBe(stored);
  });
});
