import { describe, expect, it } from 'vitest';
import { easeWave, waveAtRest, WavePainter, type CanvasFactory } from './micCanvas';

/** A 2D context that writes down what is drawn, with the state each draw saw. */
function fakeContext(log: string[]) {
  const ctx = {
    globalAlpha: 1,
    fillStyle: '' as unknown,
    shadowColor: '',
    shadowBlur: 0,
    shadowOffsetX: 0,
    transform: [1, 0, 0, 1, 0, 0],
    path: [] as number[],
    setTransform(a: number, b: number, c: number, d: number, e: number, f: number) {
      ctx.transform = [a, b, c, d, e, f];
    },
    clearRect() {},
    beginPath() {},
    roundRect(x: number, y: number, w: number, h: number) {
      ctx.path = [x, y, w, h];
    },
    fill() {
      const [x, y, , h] = ctx.path;
      log.push(
        `fill x=${x.toFixed(2)} y=${y.toFixed(2)} h=${h.toFixed(2)} alpha=${ctx.globalAlpha} blur=${ctx.shadowBlur} offset=${ctx.shadowOffsetX} scaleY=${ctx.transform[3].toFixed(2)} style=${String(ctx.fillStyle)}`,
      );
    },
    drawImage(image: { id: number }, x: number, y: number) {
      log.push(`glow #${image.id} x=${x.toFixed(2)} y=${y.toFixed(2)} alpha=${ctx.globalAlpha.toFixed(2)}`);
    },
    createLinearGradient(x0: number, y0: number, x1: number, y1: number) {
      const stops: string[] = [];
      return {
        addColorStop: (at: number, colour: string) => stops.push(`${at}:${colour}`),
        toString: () => `gradient(${x0},${y0},${x1},${y1}|${stops.join('|')})`,
      };
    },
  };
  return ctx;
}

/** Sprite canvases that number themselves and keep their contexts' logs. */
function spriteFactory() {
  const sprites: { id: number; width: number; height: number; log: string[] }[] = [];
  const make: CanvasFactory = (width, height) => {
    const sprite = { id: sprites.length, width, height, log: [] as string[] };
    sprites.push(sprite);
    const ctx = fakeContext(sprite.log);
    return Object.assign(sprite, { getContext: () => ctx }) as unknown as HTMLCanvasElement;
  };
  return { sprites, make };
}

const paint = (painter: WavePainter, values: number[], ratio = 1) => {
  const log: string[] = [];
  painter.draw(fakeContext(log) as unknown as CanvasRenderingContext2D, values, 20, 30, ratio);
  return log;
};

describe('the waveform painter', () => {
  it('blurs each bar height once and later frames only place the glow', () => {
    const { sprites, make } = spriteFactory();
    const painter = new WavePainter(make);
    const values = [0.2, 0.6, 0.2];
    paint(painter, values);
    // Two heights, each with its glow above and its reflection's below.
    expect(sprites).toHaveLength(4);
    paint(painter, values);
    // Less than a quarter pixel apart: the same glow.
    paint(painter, [0.2 + 0.01 / 22.5, 0.6, 0.2]);
    expect(sprites).toHaveLength(4);
    paint(painter, [0.2, 0.7, 0.2]);
    expect(sprites).toHaveLength(6);
  });

  it('lays each glow under its own bar, at the bar alpha, bar after bar', () => {
    const { make } = spriteFactory();
    const log = paint(new WavePainter(make), [0.2, 0.6, 0.2]);
    // Bars at x = 4, 8, 12 on a baseline at 27; the outer bars at alpha 0.1.
    expect(log.map((line) => line.replace(/ style=.*/, ''))).toEqual([
      'glow #0 x=-9.00 y=9.50 alpha=0.10',
      'fill x=4.00 y=22.50 h=4.50 alpha=1 blur=0 offset=0 scaleY=4.50',
      'glow #1 x=-3.00 y=20.00 alpha=0.10',
      'fill x=4.00 y=27.00 h=2.25 alpha=1 blur=0 offset=0 scaleY=2.25',
      'glow #2 x=-5.00 y=0.50 alpha=1.00',
      'fill x=8.00 y=13.50 h=13.50 alpha=1 blur=0 offset=0 scaleY=13.50',
      'glow #3 x=1.00 y=20.00 alpha=1.00',
      'fill x=8.00 y=27.00 h=6.75 alpha=1 blur=0 offset=0 scaleY=6.75',
      'glow #0 x=-1.00 y=9.50 alpha=0.10',
      'fill x=12.00 y=22.50 h=4.50 alpha=1 blur=0 offset=0 scaleY=4.50',
      'glow #1 x=5.00 y=20.00 alpha=0.10',
      'fill x=12.00 y=27.00 h=2.25 alpha=1 blur=0 offset=0 scaleY=2.25',
    ]);
    // The fills keep the bar's colours, stretched from a unit box.
    expect(log[5]).toContain('gradient(0,0,0,1|0:hsla(286.6666666666667, 80%, 72%, 1)|1:hsla(286.6666666666667, 70%, 50%, 1))');
  });

  it.each([1, 2])('blurs a sprite like the bar shadows it stands for (device ratio %i)', (ratio) => {
    const { sprites, make } = spriteFactory();
    paint(new WavePainter(make), [0.6], ratio);
    const [glow, reflection] = sprites;
    for (const [sprite, blur, height] of [
      [glow, 8, 13.5],
      [reflection, 4, 6.75],
    ] as const) {
      const [line] = sprite.log;
      expect(line).toContain(`blur=${blur} `);
      // The shape stands off the sprite; its shadow lands one pad inside it.
      const pad = Math.ceil((1.5 * blur + 1) / ratio);
      const x = Number(/fill x=(-?[\d.]+)/.exec(line)?.[1]);
      const offset = Number(/offset=(\d+)/.exec(line)?.[1]);
      expect(x + 3).toBeLessThan(0);
      expect(x + offset / ratio).toBeCloseTo(pad, 5);
      expect(line).toContain(`h=${height.toFixed(2)}`);
      expect(sprite.height).toBe(Math.ceil((height + 2 * pad) * ratio));
    }
    expect(reflection.log[0]).toContain('0:rgba(0, 0, 0, 0.7)|1:rgba(0, 0, 0, 0.1)');
  });
});

describe('a wave at rest', () => {
  it.each([
    { values: [0, 0, 0], at: true },
    { values: [0.05, 0.066, 0.01], at: true },
    { values: [0.05, 0.07, 0.01], at: false },
    { values: [], at: true },
  ])('$values is at rest: $at', ({ values, at }) => {
    expect(waveAtRest(values, 30)).toBe(at);
  });
});

describe('the wave easing at a lower drawing rate', () => {
  it.each([
    ['rising', 0.1, 0.9],
    ['falling', 0.9, 0.1],
  ])('a step of several frames lands where as many single frames would (%s)', (_, from, to) => {
    for (const frames of [2, 3]) {
      const single = [from];
      for (let i = 0; i < frames; i++) easeWave(single, [to]);
      const batched = [from];
      easeWave(batched, [to], frames);
      expect(batched[0]).toBeCloseTo(single[0], 12);
    }
  });
});
