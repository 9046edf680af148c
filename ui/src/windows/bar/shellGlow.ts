// The idle mic's glow handed to the shell: the page reports where the mic's
// round face sits, the two glows its theme gives it (the ::before resting
// glow and the ::after full one, read off their box-shadows) and whether the
// breathe runs; the shell steps the cross-fade and paints it over the page,
// so the page does nothing between steps. Reported again only when one of
// these changes (the theme, the face's box, the pause), never per step.

import type { BarGlowReport, GlowRing } from '../../lib/contract';

const clampByte = (v: number) => Math.min(255, Math.max(0, v));
const clampUnit = (v: number) => Math.min(1, Math.max(0, v));

/** A channel or alpha of a CSS colour function: a number, or a percentage of `full`. */
function channel(text: string, full: number): number | null {
  const value = Number.parseFloat(text);
  if (!Number.isFinite(value)) return null;
  return text.endsWith('%') ? (value / 100) * full : value;
}

/**
 * The colour and blur of a computed `box-shadow` with one shadow, as the web
 * engine writes it ("rgba(59, 130, 246, 0.2) 0px 0px 8px 0px", or a mixed
 * colour as "color(srgb 0.23 0.51 0.96 / 0.5) 0px 0px 13px 0px"), its blur
 * times `zoom`. Null for none, several shadows or a colour it cannot read.
 */
export function shadowRing(text: string, zoom = 1): GlowRing | null {
  const value = text.trim().toLowerCase();
  const colour = /(rgba?|color)\(([^)]*)\)/.exec(value);
  if (!colour || value.includes('),') || value.includes('px,')) return null;
  const [body, alphaText] = colour[2].split('/').map((part) => part.trim());
  let parts = body.split(/[\s,]+/).filter(Boolean);
  let alpha: string | undefined = alphaText;
  let rgb: number[];
  if (colour[1] === 'color') {
    if (parts[0] !== 'srgb' || parts.length !== 4) return null;
    rgb = parts.slice(1).map((p) => channel(p, 1)).map((v) => (v === null ? Number.NaN : v * 255));
  } else {
    if (alpha === undefined && parts.length === 4) {
      alpha = parts[3];
      parts = parts.slice(0, 3);
    }
    if (parts.length !== 3) return null;
    rgb = parts.map((p) => channel(p, 255) ?? Number.NaN);
  }
  const a = alpha === undefined ? 1 : channel(alpha, 1);
  if (a === null || rgb.some((v) => !Number.isFinite(v))) return null;
  const lengths = value.replace(colour[0], ' ').trim().split(/\s+/).filter(Boolean);
  if (lengths.includes('inset') || lengths.length < 3) return null;
  const blur = Number.parseFloat(lengths[2]);
  if (!Number.isFinite(blur) || blur < 0) return null;
  const [r, g, b] = rgb.map((v) => Math.round(clampByte(v)));
  return { blur: blur * zoom, color: [r, g, b, Math.round(clampUnit(a) * 1000) / 1000] };
}

/**
 * The report for the face as it is now: running, or held still; null face
 * when the page draws the glow itself (reduced motion shows its still glow)
 * or its glows cannot be read.
 */
export function glowReport(face: HTMLElement, running: boolean, reducedMotion: boolean): BarGlowReport {
  const view = face.ownerDocument.defaultView ?? window;
  const none: BarGlowReport = { face: null, viewportWidth: view.innerWidth };
  if (reducedMotion) return none;
  const rect = face.getBoundingClientRect();
  if (rect.width <= 0 || rect.height <= 0) return none;
  const zoom = face.offsetWidth > 0 ? rect.width / face.offsetWidth : 1;
  const resting = shadowRing(view.getComputedStyle(face, '::before').boxShadow, zoom);
  const full = shadowRing(view.getComputedStyle(face, '::after').boxShadow, zoom);
  if (!resting || !full) return none;
  return {
    face: { x: rect.left, y: rect.top, width: rect.width, height: rect.height },
    rings: [resting, full],
    running,
    viewportWidth: view.innerWidth,
  };
}

const reportKey = (report: BarGlowReport) =>
  JSON.stringify(report, (_key, v: unknown) => (typeof v === 'number' ? Math.round(v * 4) / 4 : v));

export interface GlowHandOver {
  /** Whether the breathe runs now (idle and seen). */
  running(): boolean;
  reducedMotion(): boolean;
  /** Sends the report; answers whether the shell draws the glow. */
  send(report: BarGlowReport): Promise<boolean>;
  /** Who draws the glow: the shell (true) or the page. */
  owner(shellDraws: boolean): void;
}

/**
 * Reports the face's glow now and whenever its box, the theme or the pause
 * changes (`update` after a pause changes). Answers the controls; `stop`
 * tells the shell the face is gone and gives the glow back to the page.
 */
export function handGlowToShell(face: HTMLElement, deps: GlowHandOver): { update(): void; stop(): void } {
  const doc = face.ownerDocument;
  const view = doc.defaultView ?? window;
  let last = '';
  let queued = false;
  let stopped = false;
  const send = (report: BarGlowReport) =>
    deps.send(report).then(
      (drawn) => {
        if (!stopped) deps.owner(drawn && report.face !== null);
      },
      () => {
        // A shell without the command leaves the glow to the page.
        last = '';
        if (!stopped) deps.owner(false);
      },
    );
  const flush = () => {
    queued = false;
    if (stopped) return;
    const report = glowReport(face, deps.running(), deps.reducedMotion());
    const key = reportKey(report);
    if (key === last) return;
    last = key;
    void send(report);
  };
  // Several changes in one turn make one report, measured once styles settle.
  const update = () => {
    if (queued || stopped) return;
    queued = true;
    queueMicrotask(flush);
  };
  const themes = typeof MutationObserver === 'undefined' ? null : new MutationObserver(update);
  for (const element of [doc.documentElement, doc.body]) {
    if (element) themes?.observe(element, { attributes: true, attributeFilter: ['class', 'style', 'data-theme'] });
  }
  const sizes = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(update);
  sizes?.observe(face);
  view.addEventListener('resize', update);
  // The face's scale on hover ends in a transition: its box moved.
  face.addEventListener('transitionend', update);
  flush();
  return {
    update,
    stop: () => {
      if (stopped) return;
      themes?.disconnect();
      sizes?.disconnect();
      view.removeEventListener('resize', update);
      face.removeEventListener('transitionend', update);
      void send({ face: null, viewportWidth: view.innerWidth });
      stopped = true;
      deps.owner(false);
    },
  };
}
