import { describe, expect, it } from 'vitest';
import { opaqueRgb } from './paintedRegion';

describe('opaqueRgb', () => {
  it('reads the opaque colours CSS writes and refuses the rest', () => {
    const cases: [string, [number, number, number] | null][] = [
      ['#181b2e', [24, 27, 46]],
      [' #FFF ', [255, 255, 255]],
      ['rgb(8, 12, 24)', [8, 12, 24]],
      ['rgba(8, 12, 24, 1)', [8, 12, 24]],
      ['rgb(8 12 24 / 100%)', [8, 12, 24]],
      // Not opaque: the shell would paint a colour the page does not show.
      ['rgba(0, 0, 0, 0)', null],
      ['rgba(8, 12, 24, 0.92)', null],
      ['#191c2ceb', null],
      ['transparent', null],
      ['', null],
      ['linear-gradient(#000, #fff)', null],
      ['rgb(300, 0, 0)', null],
    ];
    for (const [text, rgb] of cases) expect(opaqueRgb(text), text).toEqual(rgb);
  });
});
