import { describe, expect, it } from 'vitest';
import { ACCENT_PALETTE, readAppearance } from './appearance';

describe('readAppearance', () => {
  it.each([
    ['a stored theme wins', { theme: 'light' }, 'cream', 'light'],
    ['system is a choice of its own', { theme: 'system' }, 'dark', 'system'],
    ['an unknown theme reads as the applied one', { theme: 'neon' }, 'cream', 'cream'],
    ['a missing theme reads as the applied one', {}, 'light', 'light'],
  ] as const)('%s', (_name, settings, applied, theme) => {
    expect(readAppearance(settings, applied).theme).toBe(theme);
  });

  it('fills missing keys from the table and ignores an opacity that is not a number', () => {
    expect(readAppearance({ window_opacity: '55', accent_color: '' }, 'dark')).toEqual({
      theme: 'dark',
      accent: 'auto',
      opacity: 80,
      alwaysOnTop: true,
      positionMode: 'fixed',
      barSize: 'normal',
      timerPosition: 'above_bar',
      livePreview: true,
      previewSize: 'normal',
      showStopButton: true,
    });
    const stored = readAppearance(
      { window_opacity: 42, accent_color: '#10b981', always_on_top: false, floating_bar_size: 'mini', live_preview_size: 'small' },
      'dark',
    );
    expect(stored).toMatchObject({ opacity: 42, accent: '#10b981', alwaysOnTop: false, barSize: 'mini', previewSize: 'small' });
  });
});

it('the palette starts with auto and holds the six colours in order', () => {
  expect(ACCENT_PALETTE.map((a) => a.value)).toEqual(['auto', '#3b82f6', '#8b5cf6', '#10b981', '#f59e0b', '#ef4444', '#ec4899']);
  expect(ACCENT_PALETTE[0].swatch).toBe('linear-gradient(135deg, #3b82f6 50%, #f0821e 50%)');
});
