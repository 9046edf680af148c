import { describe, expect, it } from 'vitest';
import { fitTooltipHeight, placeTooltip, tooltipGap, tooltipSize, type BarGeometry, type Rect } from './tooltipPlacement';
import type { TooltipContent } from './tooltipContent';

const partial: TooltipContent = { type: 'partial', text: 'Hello' };

describe('tooltip size and gap', () => {
  it.each([
    [{ type: 'downloading' } as TooltipContent, undefined, 240, 140],
    [{ type: 'loading' } as TooltipContent, 'large', 240, 140],
    [{ type: 'voicecmd' } as TooltipContent, 'large', 240, 90],
    [{ type: 'error' } as TooltipContent, undefined, 240, 90],
    [partial, 'small', 240, 90],
    [partial, 'normal', 320, 120],
    [partial, 'large', 400, 150],
    [partial, 'huge', 320, 120],
    [partial, undefined, 320, 120],
  ])('%j with live_preview_size %s is %i x %i', (content, size, width, height) => {
    expect(tooltipSize(content, size)).toEqual({ width, height });
  });

  it.each([
    [partial, 'above_bar', 32],
    [partial, 'in_bar', 6],
    [partial, 'off', 6],
    [{ type: 'downloading' } as TooltipContent, 'above_bar', 6],
  ])('%j with the timer %s has gap %i', (content, timer, gap) => {
    expect(tooltipGap(content, timer)).toBe(gap);
  });
});

describe('tooltip placement', () => {
  // Bar window 176 x 106 whose pill sits 28 px in and 40 px down, 120 x 46.
  const bar = (left: number, top: number, pill = true): BarGeometry => ({
    window: { left, top, width: 176, height: 106 },
    pill: pill ? { left: 28, top: 40, width: 120, height: 46 } : null,
  });
  const monitor: Rect = { left: 0, top: 0, width: 1920, height: 1080 };
  const download = { width: 240, height: 140 };

  it.each<[string, BarGeometry, { width: number; height: number }, number, Rect | null, { x: number; y: number }]>([
    ['centred over the pill, 6 px above', bar(872, 934), download, 6, monitor, { x: 840, y: 974 - 140 - 6 }],
    ['preview 32 px above', bar(872, 934), { width: 320, height: 120 }, 32, monitor, { x: 800, y: 974 - 120 - 32 }],
    ['below the pill at the top of the monitor', bar(872, 0), download, 6, monitor, { x: 840, y: 86 + 6 }],
    ['clamped at the left edge', bar(-20, 500), download, 6, monitor, { x: 0, y: 540 - 146 }],
    ['clamped at the right edge', bar(1850, 500), download, 6, monitor, { x: 1920 - 240, y: 540 - 146 }],
    ['second monitor top', bar(2000, 20), download, 6, { left: 1920, top: 0, width: 1280, height: 1024 }, { x: 1968, y: 106 + 6 }],
    ['no pill: window centre and bottom', bar(872, 0, false), download, 6, monitor, { x: 840, y: 106 + 6 }],
    ['no monitor: negative top goes below', bar(872, 10), download, 6, null, { x: 840, y: 96 + 6 }],
    ['no monitor: positive top stays', bar(872, 500), download, 6, null, { x: 840, y: 540 - 146 }],
  ])('%s', (_what, geometry, size, gap, mon, expected) => {
    expect(placeTooltip(geometry, size, gap, mon)).toEqual(expected);
  });
});

describe('tooltip height fit', () => {
  const window = { top: 500, height: 90 };
  it.each([
    ['content 3 px taller keeps the window', 89, null],
    ['content exactly fitting', 86, null],
    ['content 5 px taller grows it upward', 91, { height: 95, top: 495 }],
    ['content much shorter shrinks it downward', 40, { height: 44, top: 546 }],
    ['a fractional bottom is rounded up', 90.2, { height: 95, top: 495 }],
  ])('%s', (_what, lowestBottom, expected) => {
    // Content starts at 0; the fit adds 4 px below the lowest child.
    expect(fitTooltipHeight(window, 0, lowestBottom as number)).toEqual(expected);
  });
});
