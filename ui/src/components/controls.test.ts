import { describe, expect, it, vi } from 'vitest';
import { advancePhase, createConfirmOnce, dropdownKey, dropdownListHeight, placeDropdown, stepWave, waveBarCount, waveTarget } from './controls';

describe('confirmation dialog', () => {
  it('confirms once per opening, however often it is clicked', () => {
    const gate = createConfirmOnce();
    const onConfirm = vi.fn();
    expect(gate.confirm(onConfirm)).toBe(true);
    expect(gate.confirm(onConfirm)).toBe(false);
    expect(onConfirm).toHaveBeenCalledTimes(1);
    gate.reset();
    gate.confirm(onConfirm);
    expect(onConfirm).toHaveBeenCalledTimes(2);
  });
});

describe('dropdown list', () => {
  it.each([[1, 46], [3, 118], [6, 226], [7, 240], [10, 240]])('%i options: %i px', (n, px) => {
    expect(dropdownListHeight(n)).toBe(px);
  });

  const trigger = (top: number) => ({ left: 40, top, bottom: top + 32, width: 200 });
  it.each([
    ['room below', trigger(100), 700, 240, { top: 136, height: 240, upward: false }],
    ['near the bottom edge opens upward', trigger(600), 700, 240, { top: 600 - 4 - 240, height: 240, upward: true }],
    ['short below but even shorter above stays below and scrolls', trigger(40), 200, 240, { top: 76, height: 124, upward: false }],
    ['exactly enough below stays below', trigger(400), 676, 240, { top: 436, height: 240, upward: false }],
    // In a dialog the card's box is the area: the list must not cover its buttons.
    ['near the bottom of a dialog opens upward', trigger(380), { top: 100, bottom: 500 }, 240, { top: 380 - 4 - 240, height: 240, upward: true }],
    ['a dialog too short either way: the roomier side, cut to fit', trigger(300), { top: 200, bottom: 420 }, 240, { top: 200, height: 96, upward: true }],
    ['a tiny area still shows two rows', trigger(10), { top: 0, bottom: 60 }, 240, { top: 46, height: 82, upward: false }],
  ])('%s', (_what, rect, area, listHeight, expected) => {
    expect(placeDropdown(rect, area, listHeight)).toEqual({ left: 40, width: 200, ...expected });
  });

  it.each<[string, boolean, number, number, ReturnType<typeof dropdownKey>]>([
    ['Enter', false, 2, 5, { open: true, highlight: 2, choose: null }],
    ['Enter', true, 2, 5, { open: false, highlight: 2, choose: 2 }],
    [' ', true, 0, 5, { open: false, highlight: 0, choose: 0 }],
    ['ArrowDown', false, 0, 5, { open: true, highlight: 0, choose: null }],
    ['ArrowDown', true, 4, 5, { open: true, highlight: 4, choose: null }],
    ['ArrowDown', true, 1, 5, { open: true, highlight: 2, choose: null }],
    ['ArrowUp', true, 0, 5, { open: true, highlight: 0, choose: null }],
    ['Escape', true, 3, 5, { open: false, highlight: 3, choose: null }],
    ['Enter', false, -1, 0, { open: false, highlight: -1, choose: null }],
    ['a', true, 1, 5, null],
  ])('%j (open %s, highlight %i of %i)', (key, open, highlight, count, expected) => {
    expect(dropdownKey(key, open, highlight, count)).toEqual(expected);
  });
});

describe('waveform', () => {
  it('draws between 8 and 64 bars by width', () => {
    expect([10, 48, 66, 200].map(waveBarCount)).toEqual([8, 22, 30, 64]);
  });

  it('keeps the phase in 0..1 at one cycle per 1.5 s', () => {
    expect(advancePhase(0.9, 300)).toBeCloseTo(0.1);
    expect(advancePhase(0, 1500)).toBe(0);
  });

  it('is silent at level 0, tallest in the middle, and rises fast but falls slowly', () => {
    expect(waveTarget(5, 32, 0, 0.3)).toBe(0);
    const middle = waveTarget(15, 32, 0.8, 0);
    const edge = waveTarget(0, 32, 0.8, 0);
    expect(middle).toBeGreaterThan(edge);
    const up = stepWave([0.1], 1, 0)[0];
    expect(up).toBeCloseTo(0.1 + (waveTarget(0, 1, 1, 0) - 0.1) * 0.7);
    const down = stepWave([0.9], 0, 0)[0];
    expect(down).toBeCloseTo(0.9 - 0.9 * 0.06);
  });
});
