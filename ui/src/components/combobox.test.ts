import { describe, expect, it } from 'vitest';
import { comboboxPanelHeight, comboboxPanelId, normalizeOptions, placeComboboxPanel, shownOptions } from './combobox';

const OPTIONS = ['gpt-4o', { value: 'llama3', label: 'Llama 3', badge: 'local', good: true }, { value: 'qwen', badge: 'slow', warn: true }];
const values = (rows: { value: string }[]) => rows.map((r) => r.value);

describe('combobox rows', () => {
  it('normalises strings and records', () => {
    expect(normalizeOptions(OPTIONS)).toEqual([
      { value: 'gpt-4o', label: 'gpt-4o', warn: false, good: false },
      { value: 'llama3', label: 'Llama 3', badge: 'local', warn: false, good: true },
      { value: 'qwen', label: 'qwen', badge: 'slow', warn: true, good: false },
    ]);
  });

  it.each([
    ['qwen', ['gpt-4o', 'llama3', 'qwen']],
    ['nothing like it', []],
    ['', ['gpt-4o', 'llama3', 'qwen']],
    ['LLAMA 3', ['llama3']],
    ['Q', ['qwen']],
    ['4O', ['gpt-4o']],
  ])('text %j shows %j', (text, expected) => {
    expect(values(shownOptions(OPTIONS, text))).toEqual(expected);
  });
});

describe('combobox panel', () => {
  it.each([
    [8, 226],
    [6, 226],
    [1, 46],
    [0, 10],
  ])('%d rows → %d px', (rows, height) => {
    expect(comboboxPanelHeight(rows)).toBe(height);
  });

  it('opens 4 px below, or 4 px above a field near the bottom', () => {
    const field = { left: 16, width: 260, top: 100, bottom: 136 };
    expect(placeComboboxPanel(field, 700, 226)).toEqual({ left: 16, width: 260, top: 140, height: 226, upward: false });
    const low = { left: 16, width: 260, top: 640, bottom: 676 };
    expect(placeComboboxPanel(low, 700, 226)).toEqual({ left: 16, width: 260, top: 640 - 4 - 226, height: 226, upward: true });
  });

  it('names the panel bv-combobox- and 8 base-36 characters', () => {
    expect(comboboxPanelId()).toMatch(/^bv-combobox-[0-9a-z]{8}$/);
    expect(comboboxPanelId(() => 0.999999)).toBe('bv-combobox-zzzzzzzz');
  });
});
