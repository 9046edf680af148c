// The rendered pictures are the formats and sizes the pages and the shell
// expect: each file the build embeds is read here as its bytes.
import { describe, expect, it } from 'vitest';

const files = import.meta.glob<string>(['../assets/art/*', '../../public/favicon.ico'], {
  query: '?inline',
  import: 'default',
  eager: true,
});

/** The bytes of a file imported as a base64 data URL. */
function bytesOf(path: string): DataView {
  const url = files[path];
  if (url === undefined) throw new Error(`no file ${path}`);
  const binary = atob(url.slice(url.indexOf(',') + 1));
  return new DataView(Uint8Array.from(binary, (c) => c.charCodeAt(0)).buffer);
}
const art = (name: string) => bytesOf(`../assets/art/${name}`);
const text = (view: DataView, from: number, to: number) =>
  String.fromCharCode(...new Uint8Array(view.buffer, view.byteOffset + from, to - from));
const uint24le = (view: DataView, at: number) => view.getUint8(at) | (view.getUint8(at + 1) << 8) | (view.getUint8(at + 2) << 16);

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const PNG_RGBA = 6;
const PNG_PALETTE = 3;

function pngHeader(view: DataView) {
  expect(PNG_SIGNATURE.map((_, i) => view.getUint8(i))).toEqual(PNG_SIGNATURE);
  expect(text(view, 12, 16)).toBe('IHDR');
  return {
    width: view.getUint32(16),
    height: view.getUint32(20),
    bitDepth: view.getUint8(24),
    colourType: view.getUint8(25),
    interlace: view.getUint8(28),
  };
}

describe('artwork', () => {
  it.each([
    ['mascot-calm.png', 256, PNG_RGBA],
    ['mascot-happy.png', 256, PNG_RGBA],
    ['mascot-sorry.png', 256, PNG_RGBA],
    ['mascot-sleepy.png', 256, PNG_RGBA],
    ['empty-models.png', 384, PNG_RGBA],
    ['empty-history.png', 384, PNG_RGBA],
    ['empty-microphone.png', 384, PNG_RGBA],
    ['wizard-microphone.png', 512, PNG_PALETTE],
    ['wizard-keyboard.png', 512, PNG_PALETTE],
  ])('%s is a %i-pixel square PNG of colour type %i', (name, size, colourType) => {
    expect(pngHeader(art(name))).toMatchObject({ width: size, height: size, bitDepth: 8, colourType });
  });

  it('the About picture is an extended WebP of 560 x 625 with alpha', () => {
    const webp = art('about.webp');
    expect([text(webp, 0, 4), text(webp, 8, 12), text(webp, 12, 16)]).toEqual(['RIFF', 'WEBP', 'VP8X']);
    const ALPHA_FLAG = 0x10;
    expect(webp.getUint8(20) & ALPHA_FLAG).toBe(ALPHA_FLAG);
    // Canvas width and height minus one, 24 bits little-endian each.
    expect([uint24le(webp, 24) + 1, uint24le(webp, 27) + 1]).toEqual([560, 625]);
  });

  it('the page icon holds exactly one 256 x 256 RGBA PNG, as the window icon decoder needs', () => {
    const ico = bytesOf('../../public/favicon.ico');
    expect([ico.getUint16(0, true), ico.getUint16(2, true), ico.getUint16(4, true)]).toEqual([0, 1, 1]);
    // Width and height 0 in the directory mean 256.
    expect([ico.getUint8(6), ico.getUint8(7)]).toEqual([0, 0]);
    const offset = ico.getUint32(18, true);
    const png = new DataView(ico.buffer, offset, ico.getUint32(14, true));
    expect(pngHeader(png)).toMatchObject({ width: 256, height: 256, bitDepth: 8, colourType: PNG_RGBA, interlace: 0 });
  });
});
