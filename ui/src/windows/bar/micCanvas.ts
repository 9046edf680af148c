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

/** Moves the shown values toward their targets: 70 % of the way up, 6 % down. */
export function easeWave(values: number[], targets: readonly number[]): void {
  for (let i = 0; i < values.length; i++) {
    const t = targets[i] ?? 0;
    values[i] += (t - values[i]) * (t > values[i] ? WAVE_RISE : WAVE_FALL);
  }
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

export function drawWave(ctx: CanvasRenderingContext2D, values: readonly number[], width: number, height: number): void {
  const n = values.length;
  const mid = (n - 1) / 2;
  const base = height * 0.9;
  for (let i = 0; i < n; i++) {
    const x = 4 + (i * (width - 8)) / n;
    const h = Math.max(1.5, values[i] * height * 0.75);
    const hue = 270 + (50 * i) / n;
    const alpha = 1 - (mid === 0 ? 0 : Math.abs(i - mid) / mid) ** 0.6 * 0.9;
    const up = ctx.createLinearGradient(0, base - h, 0, base);
    up.addColorStop(0, `hsla(${hue}, 80%, 72%, ${alpha})`);
    up.addColorStop(1, `hsla(${hue}, 70%, 50%, ${alpha})`);
    ctx.fillStyle = up;
    ctx.shadowColor = '#a855f7';
    ctx.shadowBlur = 8;
    roundedBar(ctx, x, base - h, 3, h);
    const down = ctx.createLinearGradient(0, base, 0, base + h / 2);
    down.addColorStop(0, `hsla(${hue}, 65%, 48%, ${0.7 * alpha})`);
    down.addColorStop(1, `hsla(${hue}, 55%, 35%, ${0.1 * alpha})`);
    ctx.fillStyle = down;
    ctx.shadowBlur = 4;
    roundedBar(ctx, x, base, 3, h / 2);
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
