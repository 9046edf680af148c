// The mic button's drawings: the level waveform while recording, the
// turning wedges while processing, and the LLM overlay's linked points.
// Sizes are CSS pixels; the canvas is scaled by the device pixel ratio.

/** One phase cycle of the mic animation, ms. */
export const MIC_PHASE_MS = 1500;
export const WAVE_RISE = 0.7;
export const WAVE_FALL = 0.06;
export const WAVE_REST = 0.1;
export const WEDGES = 16;
export const LLM_CANVAS = { width: 58, height: 24 } as const;
export const LLM_CYCLE_MS = 2600;
const LLM_POINTS = 6;

export const waveBarCount = (width: number): number => Math.min(64, Math.max(8, Math.round(width / 2.2)));

/** Target height share (0..1) of bar i of n at the given level and phase. */
export function waveTarget(i: number, n: number, level: number, phase: number): number {
  const mid = (n - 1) / 2;
  const spread = mid === 0 ? 0 : Math.abs(i - mid) / mid;
  const value =
    level * (1 - spread ** 0.7 * 0.85) +
    Math.sqrt(Math.max(0, level)) * 0.12 * Math.sin(phase * 6 * Math.PI + 0.5 * i) * Math.cos(phase * 3 * Math.PI + 0.3 * i);
  return Math.min(1, Math.max(0, value));
}

/**
 * Moves the shown values toward their targets: 70 % of the way up, 6 % down
 * per 60 Hz frame. `frames` is how many such frames the step stands for (a
 * wave drawn at 30 Hz eases two frames' worth each time), so the wave rises
 * and falls at the same speed at any drawing rate.
 */
export function easeWave(values: number[], targets: readonly number[], frames = 1): void {
  const rise = frames === 1 ? WAVE_RISE : 1 - (1 - WAVE_RISE) ** frames;
  const fall = frames === 1 ? WAVE_FALL : 1 - (1 - WAVE_FALL) ** frames;
  for (let i = 0; i < values.length; i++) {
    const t = targets[i] ?? 0;
    values[i] += (t - values[i]) * (t > values[i] ? rise : fall);
  }
}

/**
 * How often the recording wave is drawn, ms. The level reaches the bar 20
 * times a second, so 30 drawings a second show every change smoothly, and
 * each drawing repaints the bar's window, which is painted without
 * compositing: 60 a second cost the web process a quarter of a core.
 */
export const WAVE_FRAME_MS = 1000 / 30;
/** The frame the easing constants are given for, ms. */
export const EASE_FRAME_MS = 1000 / 60;

/** The floor a bar's height never goes under, CSS pixels. */
export const WAVE_MIN_BAR = 1.5;

/**
 * Whether every bar stands at its floor height in a wave `height` pixels high:
 * with a level of 0 the targets are all 0, so the values only fall further
 * and every later frame draws the same picture.
 */
export function waveAtRest(values: readonly number[], height: number): boolean {
  return values.every((v) => v * height * 0.75 <= WAVE_MIN_BAR);
}

/** Sizes the canvas backing store in device pixels; answers the drawing context scaled to CSS pixels. */
export function prepareCanvas(canvas: HTMLCanvasElement, width: number, height: number, ratio: number): CanvasRenderingContext2D | null {
  const w = Math.round(width * ratio);
  const h = Math.round(height * ratio);
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  return ctx;
}

function roundedBar(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number): void {
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, 1.5);
  ctx.fill();
}

const WAVE_BAR_WIDTH = 3;
const WAVE_GLOW_COLOUR = '#a855f7';
const WAVE_GLOW_BLUR = 8;
const WAVE_REFLECTION_BLUR = 4;
/** Glow sprites are kept per quarter device pixel of bar height: finer than a blur of 4 to 8 px can show. */
const GLOW_HEIGHT_STEPS_PER_PX = 4;
/** Beyond this many sprites the cache starts over (a wave of 30 px keeps under 200). */
const GLOW_CACHE_LIMIT = 512;

/** One bar's glow, blurred once: placed with its top-left at (x - pad, y - pad) in CSS pixels. */
interface GlowSprite {
  image: CanvasImageSource;
  pad: number;
  width: number;
  height: number;
}

/** Where the painter gets its scratch canvases (a test hands in its own). */
export type CanvasFactory = (width: number, height: number) => HTMLCanvasElement | OffscreenCanvas;

const documentCanvas: CanvasFactory = (width, height) => {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
};

/**
 * Draws the recording waveform. Same picture as drawing every bar with a
 * canvas shadow, for a fraction of the cost: a shadow blurs on every draw,
 * 68 blurs a frame at 60 frames a second, while here each bar height's glow
 * is blurred once into a sprite and later frames only place it.
 *
 * A gradient-filled shape casts its shadow from its coverage times the
 * gradient's alpha. A bar's gradient has one alpha from top to bottom (the
 * reflection's alpha falls along its height the same way for every bar), so
 * its glow is that of an opaque bar, or of the common reflection fade, scaled
 * by the bar's alpha through globalAlpha. The order stays bar by bar, glow
 * under shape, so a bar's glow still lies over its left neighbour as before.
 * The gradients are made once per bar in a unit box and stretched to the
 * bar's height by the transform at fill time.
 */
export class WavePainter {
  private readonly glows = new Map<string, GlowSprite>();
  private gradients: { up: CanvasGradient; down: CanvasGradient; alpha: number }[] = [];

  constructor(private readonly makeCanvas: CanvasFactory = documentCanvas) {}

  /** Draws `values` (0..1 per bar) into `ctx`, whose transform scales CSS pixels by `ratio`. */
  draw(ctx: CanvasRenderingContext2D, values: readonly number[], width: number, height: number, ratio: number): void {
    const n = values.length;
    const mid = (n - 1) / 2;
    const base = height * 0.9;
    if (this.gradients.length !== n) this.gradients = Array.from({ length: n }, (_, i) => barGradients(ctx, i, n, mid));
    for (let i = 0; i < n; i++) {
      const x = 4 + (i * (width - 8)) / n;
      const h = Math.max(WAVE_MIN_BAR, values[i] * height * 0.75);
      const { up, down, alpha } = this.gradients[i];
      placeGlow(ctx, this.glow('up', h, ratio), x, base - h, alpha);
      fillStretched(ctx, up, x, base - h, h, ratio);
      placeGlow(ctx, this.glow('down', h / 2, ratio), x, base, alpha);
      fillStretched(ctx, down, x, base, h / 2, ratio);
    }
  }

  /** The glow of an opaque bar (or reflection) of height `h` CSS pixels, blurred at the canvas's ratio. */
  private glow(kind: 'up' | 'down', h: number, ratio: number): GlowSprite {
    const steps = ratio * GLOW_HEIGHT_STEPS_PER_PX;
    const snapped = Math.max(1, Math.round(h * steps)) / steps;
    const key = `${kind}:${ratio}:${snapped}`;
    const known = this.glows.get(key);
    if (known) return known;
    if (this.glows.size >= GLOW_CACHE_LIMIT) this.glows.clear();
    const blur = kind === 'up' ? WAVE_GLOW_BLUR : WAVE_REFLECTION_BLUR;
    // The canvas blurs with a Gaussian of sigma blur / 2 in device pixels;
    // three sigmas hold all of it that rounds to a visible value.
    const pad = Math.ceil((1.5 * blur + 1) / ratio);
    const width = WAVE_BAR_WIDTH + 2 * pad;
    const height = snapped + 2 * pad;
    const canvas = this.makeCanvas(Math.ceil(width * ratio), Math.ceil(height * ratio));
    const sprite: GlowSprite = { image: canvas, pad, width: Math.ceil(width * ratio) / ratio, height: Math.ceil(height * ratio) / ratio };
    const g = canvas.getContext('2d') as CanvasRenderingContext2D | null;
    if (g) {
      // Only the shadow lands in the sprite: the bar itself is drawn one
      // sprite width to the left, off the canvas, with its shadow offset
      // back by the same distance (shadow offsets are in device pixels).
      const away = Math.ceil(width * ratio) + 8;
      g.setTransform(ratio, 0, 0, ratio, 0, 0);
      g.shadowColor = WAVE_GLOW_COLOUR;
      g.shadowBlur = blur;
      g.shadowOffsetX = away;
      if (kind === 'up') {
        g.fillStyle = '#000';
      } else {
        const fade = g.createLinearGradient(0, pad, 0, pad + snapped);
        fade.addColorStop(0, 'rgba(0, 0, 0, 0.7)');
        fade.addColorStop(1, 'rgba(0, 0, 0, 0.1)');
        g.fillStyle = fade;
      }
      roundedBar(g, pad - away / ratio, pad, WAVE_BAR_WIDTH, snapped);
    }
    this.glows.set(key, sprite);
    return sprite;
  }
}

function placeGlow(ctx: CanvasRenderingContext2D, sprite: GlowSprite, x: number, y: number, alpha: number): void {
  ctx.globalAlpha = alpha;
  ctx.drawImage(sprite.image, x - sprite.pad, y - sprite.pad, sprite.width, sprite.height);
  ctx.globalAlpha = 1;
}

/** Bar i's gradients in a unit box (0 at its top, 1 at its bottom) and its alpha. */
function barGradients(ctx: CanvasRenderingContext2D, i: number, n: number, mid: number) {
  const hue = 270 + (50 * i) / n;
  const alpha = 1 - (mid === 0 ? 0 : Math.abs(i - mid) / mid) ** 0.6 * 0.9;
  const up = ctx.createLinearGradient(0, 0, 0, 1);
  up.addColorStop(0, `hsla(${hue}, 80%, 72%, ${alpha})`);
  up.addColorStop(1, `hsla(${hue}, 70%, 50%, ${alpha})`);
  const down = ctx.createLinearGradient(0, 0, 0, 1);
  down.addColorStop(0, `hsla(${hue}, 65%, 48%, ${0.7 * alpha})`);
  down.addColorStop(1, `hsla(${hue}, 55%, 35%, ${0.1 * alpha})`);
  return { up, down, alpha };
}

/** Fills a bar at (x, y) of height h with a unit-box gradient: the path is laid in CSS pixels, the fill maps 0..1 onto y..y+h. */
function fillStretched(ctx: CanvasRenderingContext2D, gradient: CanvasGradient, x: number, y: number, h: number, ratio: number): void {
  ctx.beginPath();
  ctx.roundRect(x, y, WAVE_BAR_WIDTH, h, 1.5);
  ctx.setTransform(ratio, 0, 0, ratio * h, 0, ratio * y);
  ctx.fillStyle = gradient;
  ctx.fill();
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
}

/** The waveform drawn bar by bar with canvas shadows: the reference the painter must match. */
export function drawWave(ctx: CanvasRenderingContext2D, values: readonly number[], width: number, height: number): void {
  const n = values.length;
  const mid = (n - 1) / 2;
  const base = height * 0.9;
  for (let i = 0; i < n; i++) {
    const x = 4 + (i * (width - 8)) / n;
    const h = Math.max(WAVE_MIN_BAR, values[i] * height * 0.75);
    const hue = 270 + (50 * i) / n;
    const alpha = 1 - (mid === 0 ? 0 : Math.abs(i - mid) / mid) ** 0.6 * 0.9;
    const up = ctx.createLinearGradient(0, base - h, 0, base);
    up.addColorStop(0, `hsla(${hue}, 80%, 72%, ${alpha})`);
    up.addColorStop(1, `hsla(${hue}, 70%, 50%, ${alpha})`);
    ctx.fillStyle = up;
    ctx.shadowColor = WAVE_GLOW_COLOUR;
    ctx.shadowBlur = WAVE_GLOW_BLUR;
    roundedBar(ctx, x, base - h, WAVE_BAR_WIDTH, h);
    const down = ctx.createLinearGradient(0, base, 0, base + h / 2);
    down.addColorStop(0, `hsla(${hue}, 65%, 48%, ${0.7 * alpha})`);
    down.addColorStop(1, `hsla(${hue}, 55%, 35%, ${0.1 * alpha})`);
    ctx.fillStyle = down;
    ctx.shadowBlur = WAVE_REFLECTION_BLUR;
    roundedBar(ctx, x, base, WAVE_BAR_WIDTH, h / 2);
  }
  ctx.shadowBlur = 0;
}

export function drawWedges(ctx: CanvasRenderingContext2D, phase: number, width: number, height: number): void {
  const side = Math.min(width, height);
  const cx = width / 2;
  const cy = height / 2;
  const r0 = 0.22 * side;
  for (let k = 0; k < WEDGES; k++) {
    const from = (k / WEDGES) * 2 * Math.PI - Math.PI / 2;
    const to = ((k + 0.7) / WEDGES) * 2 * Math.PI - Math.PI / 2;
    const radius = r0 + 0.22 * side * (0.3 + 0.7 * Math.abs(Math.sin(phase * 2 * Math.PI + (k * Math.PI) / 4)));
    const fill = ctx.createRadialGradient(cx, cy, r0, cx, cy, radius);
    fill.addColorStop(0, '#fbbf24');
    fill.addColorStop(0.5, '#f59e0b');
    fill.addColorStop(1, '#d97706');
    ctx.fillStyle = fill;
    ctx.beginPath();
    ctx.arc(cx, cy, radius, from, to);
    ctx.arc(cx, cy, r0, to, from, true);
    ctx.closePath();
    ctx.fill();
  }
  const disc = ctx.createRadialGradient(cx, cy, 0, cx, cy, 0.7 * r0);
  disc.addColorStop(0, '#fde047');
  disc.addColorStop(1, '#f59e0b');
  ctx.fillStyle = disc;
  ctx.beginPath();
  ctx.arc(cx, cy, 0.7 * r0, 0, 2 * Math.PI);
  ctx.fill();
}

/** The LLM overlay: six points on sine paths, linked by lines; `t` is the cycle position 0..1. */
export function drawLlmPoints(ctx: CanvasRenderingContext2D, t: number, width = LLM_CANVAS.width, height = LLM_CANVAS.height): void {
  const points = Array.from({ length: LLM_POINTS }, (_, i) => ({
    x: ((i + 0.5) / LLM_POINTS) * width,
    y: height / 2 + Math.sin(2 * Math.PI * (t + i / LLM_POINTS)) * (height * 0.32),
  }));
  ctx.strokeStyle = 'rgba(196, 181, 253, 0.55)';
  ctx.lineWidth = 1;
  ctx.beginPath();
  points.forEach((p, i) => (i === 0 ? ctx.moveTo(p.x, p.y) : ctx.lineTo(p.x, p.y)));
  ctx.stroke();
  ctx.fillStyle = '#c4b5fd';
  for (const p of points) {
    ctx.beginPath();
    ctx.arc(p.x, p.y, 1.8, 0, 2 * Math.PI);
    ctx.fill();
  }
}

export const prefersReducedMotion = (): boolean =>
  typeof window !== 'undefined' && typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
