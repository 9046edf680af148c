import { Download, Info, TriangleAlert } from '@lucide/svelte';
import { describe, expect, it } from 'vitest';
import { INFO_ICON, WARNING_ICON } from '../app/notifications';
import { GPU_FALLBACK_ICON, NO_MODELS_ICON } from '../stores/models.svelte';
import { toastIconComponent } from './toastIcon';

describe('toast icons', () => {
  it('draw the notifications\' signs as SVG, the emoji form included, and leave other texts as text', () => {
    const cases: [string, unknown][] = [
      [INFO_ICON, Info],
      [WARNING_ICON, TriangleAlert],
      [GPU_FALLBACK_ICON, TriangleAlert],
      [NO_MODELS_ICON, Download],
      ['🎉', null],
      ['', null],
    ];
    for (const [icon, component] of cases) expect(toastIconComponent(icon), icon).toBe(component);
  });
});
