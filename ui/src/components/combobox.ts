// The combobox's logic: options, the rows shown for a text, the panel's
// height and place, and the panel's id.

import { placeDropdown, type ListArea, type TriggerRect } from './controls';

/** An option as callers give it: a plain string or a record. */
export type ComboboxOption = string | { value: string; label?: string; badge?: string; warn?: boolean; good?: boolean };

export interface ComboboxRow {
  value: string;
  label: string;
  badge?: string;
  warn: boolean;
  good: boolean;
}

export const COMBOBOX_ROW_PX = 36;
export const COMBOBOX_VISIBLE_ROWS = 6;
export const COMBOBOX_PADDING_PX = 10;
export const COMBOBOX_MAX_PX = 240;
export const COMBOBOX_Z_INDEX = 99999;
export const COMBOBOX_ID_PREFIX = 'bv-combobox-';

export function normalizeOptions(options: readonly ComboboxOption[]): ComboboxRow[] {
  return options.map((o) =>
    typeof o === 'string'
      ? { value: o, label: o, warn: false, good: false }
      : { value: o.value, label: o.label ?? o.value, badge: o.badge, warn: o.warn ?? false, good: o.good ?? false },
  );
}

/**
 * The rows for the field's text: every option when the text equals an
 * option's value exactly, else those whose value or label contains the
 * text, ignoring case.
 */
export function shownOptions(options: readonly ComboboxOption[], text: string): ComboboxRow[] {
  const rows = normalizeOptions(options);
  if (rows.some((r) => r.value === text)) return rows;
  const needle = text.toLowerCase();
  return rows.filter((r) => r.value.toLowerCase().includes(needle) || r.label.toLowerCase().includes(needle));
}

/** min(rows, 6) rows of 36 px and 10 px of padding, at most 240 px. */
export function comboboxPanelHeight(rows: number): number {
  return Math.min(Math.min(rows, COMBOBOX_VISIBLE_ROWS) * COMBOBOX_ROW_PX + COMBOBOX_PADDING_PX, COMBOBOX_MAX_PX);
}

/** 4 px below the field, or 4 px above it when below is short and above is roomier (the dropdowns' rule). */
export function placeComboboxPanel(field: TriggerRect, area: number | ListArea, panelHeight: number) {
  return placeDropdown(field, area, panelHeight);
}

/** "bv-combobox-" and 8 random base-36 characters. */
export function comboboxPanelId(random: () => number = Math.random): string {
  const digits = '0123456789abcdefghijklmnopqrstuvwxyz';
  let id = COMBOBOX_ID_PREFIX;
  for (let i = 0; i < 8; i++) id += digits[Math.min(Math.floor(random() * 36), 35)];
  return id;
}
