// The Appearance page's data: the theme buttons, the accent palette and the
// page's values read from the settings with their fallbacks.

import type { Settings } from '../../stores/settings.svelte';
import type { Theme, ThemeSetting } from '../../stores/theme';

export const THEME_OPTIONS: readonly ThemeSetting[] = ['cream', 'dark', 'light', 'system'];

export interface AccentOption {
  value: string;
  /** Key under settings.appearance.colors. */
  label: string;
  /** CSS background of the swatch. */
  swatch: string;
}

/** The split of the "auto" swatch: the dark theme's accent and the cream theme's. */
const AUTO_SWATCH = 'linear-gradient(135deg, #3b82f6 50%, #f0821e 50%)';

export const ACCENT_PALETTE: readonly AccentOption[] = [
  { value: 'auto', label: 'auto', swatch: AUTO_SWATCH },
  { value: '#3b82f6', label: 'blue', swatch: '#3b82f6' },
  { value: '#8b5cf6', label: 'purple', swatch: '#8b5cf6' },
  { value: '#10b981', label: 'green', swatch: '#10b981' },
  { value: '#f59e0b', label: 'amber', swatch: '#f59e0b' },
  { value: '#ef4444', label: 'red', swatch: '#ef4444' },
  { value: '#ec4899', label: 'pink', swatch: '#ec4899' },
];

export const OPACITY_MIN = 30;
export const OPACITY_MAX = 100;

export const BAR_POSITION_MODES = ['fixed', 'follow_cursor'] as const;
export const BAR_SIZES = ['mini', 'normal', 'large'] as const;
export const TIMER_POSITIONS = ['in_bar', 'above_bar', 'off'] as const;
export const PREVIEW_SIZES = ['small', 'normal', 'large'] as const;

export interface AppearanceValues {
  theme: ThemeSetting;
  accent: string;
  opacity: number;
  alwaysOnTop: boolean;
  positionMode: string;
  barSize: string;
  timerPosition: string;
  livePreview: boolean;
  previewSize: string;
  showStopButton: boolean;
}

export function isThemeSetting(value: unknown): value is ThemeSetting {
  return typeof value === 'string' && (THEME_OPTIONS as readonly string[]).includes(value);
}

const text = (value: unknown, fallback: string) => (typeof value === 'string' ? value : fallback);
const flag = (value: unknown, fallback: boolean) => (typeof value === 'boolean' ? value : fallback);

/**
 * The page's values from the settings: an unknown theme reads as the theme
 * now applied, an empty accent as "auto", an opacity that is not a number as 80.
 */
export function readAppearance(settings: Settings | null, applied: Theme): AppearanceValues {
  const s = settings ?? {};
  const accent = s.accent_color;
  const opacity = s.window_opacity;
  return {
    theme: isThemeSetting(s.theme) ? s.theme : applied,
    accent: typeof accent === 'string' && accent !== '' ? accent : 'auto',
    opacity: typeof opacity === 'number' && Number.isFinite(opacity) ? opacity : 80,
    alwaysOnTop: flag(s.always_on_top, true),
    positionMode: text(s.floating_bar_position_mode, 'fixed'),
    barSize: text(s.floating_bar_size, 'normal'),
    timerPosition: text(s.recording_timer_position, 'above_bar'),
    livePreview: flag(s.live_preview_enabled, true),
    previewSize: text(s.live_preview_size, 'normal'),
    showStopButton: flag(s.show_stop_button, true),
  };
}

/** The slider's value as the whole number that is stored. */
export function opacityToStore(value: number): number {
  return Math.round(value);
}
