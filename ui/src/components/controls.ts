// The logic of the shared controls: the confirmation dialog's one confirm per
// opening, the dropdown list's height, position and keys, and the floating
// bar's recording waveform (also drawn by the level meter).

/** Lets `confirm` through once until `reset` (the dialog was closed and opened again). */
export function createConfirmOnce() {
  let used = false;
  return {
    confirm(onConfirm: (() => void) | undefined): boolean {
      if (used) return false;
      used = true;
      onConfirm?.();
      return true;
    },
    get used() {
      return used;
    },
    reset(): void {
      used = false;
    },
  };
}

export const DROPDOWN_ROW_PX = 36;
export const DROPDOWN_PADDING_PX = 10;
export const DROPDOWN_MAX_PX = 240;
export const DROPDOWN_GAP_PX = 4;

export function dropdownListHeight(options: number): number {
  return Math.min(options * DROPDOWN_ROW_PX + DROPDOWN_PADDING_PX, DROPDOWN_MAX_PX);
}

export interface TriggerRect {
  left: number;
  top: number;
  bottom: number;
  width: number;
}

/** The box a floating list must stay inside: the window, or the dialog card that holds its trigger. */
export interface ListArea {
  top: number;
  bottom: number;
}

/** The smallest list height kept when the area is tighter still: two rows and the padding. */
export const DROPDOWN_MIN_PX = 2 * DROPDOWN_ROW_PX + DROPDOWN_PADDING_PX;

/**
 * The list's fixed position: below the trigger, or above it when below is
 * short and above is roomier. `area` is the window's height or the box of
 * the dialog the trigger is in; a list taller than the room on its side is
 * cut to that room (it scrolls) so it never leaves the area.
 */
export function placeDropdown(trigger: TriggerRect, area: number | ListArea, listHeight: number) {
  const box = typeof area === 'number' ? { top: 0, bottom: area } : area;
  const below = box.bottom - trigger.bottom - DROPDOWN_GAP_PX;
  const above = trigger.top - box.top - DROPDOWN_GAP_PX;
  const upward = below < listHeight && above > below;
  const room = Math.max(upward ? above : below, 0);
  const height = Math.min(listHeight, Math.max(room, Math.min(listHeight, DROPDOWN_MIN_PX)));
  return {
    left: trigger.left,
    width: trigger.width,
    top: upward ? trigger.top - DROPDOWN_GAP_PX - height : trigger.bottom + DROPDOWN_GAP_PX,
    height,
    upward,
  };
}

/** The area a list opened from `trigger` must stay in: the enclosing dialog card's box, else the window. */
export function listAreaOf(trigger: Element, windowHeight: number): ListArea {
  const card = trigger.closest('.bv-modal-panel');
  if (!card) return { top: 0, bottom: windowHeight };
  const rect = card.getBoundingClientRect();
  return { top: Math.max(rect.top, 0), bottom: Math.min(rect.bottom, windowHeight) };
}

export type DropdownKeyResult = { open: boolean; highlight: number; choose: number | null };

/** What a key on the trigger does, given whether the list is open, the highlight and the option count. */
export function dropdownKey(key: string, open: boolean, highlight: number, count: number): DropdownKeyResult | null {
  switch (key) {
    case 'Enter':
    case ' ':
      return open ? { open: false, highlight, choose: highlight >= 0 && highlight < count ? highlight : null } : { open: count > 0, highlight, choose: null };
    case 'Escape':
      return open ? { open: false, highlight, choose: null } : null;
    case 'ArrowDown':
      if (!open) return { open: count > 0, highlight, choose: null };
      return { open, highlight: Math.min(highlight + 1, count - 1), choose: null };
    case 'ArrowUp':
      return open ? { open, highlight: Math.max(highlight - 1, 0), choose: null } : null;
    default:
      return null;
  }
}

/** The bar's waveform: one cycle per 1500 ms. */
export const WAVE_CYCLE_MS = 1500;
export const LEVEL_METER_BARS = 32;

/** How many bars a waveform of this width draws. */
export function waveBarCount(width: number): number {
  return Math.min(Math.max(Math.round(width / 2.2), 8), 64);
}

/** The phase after `elapsedMs`, kept in 0..1. */
export function advancePhase(phase: number, elapsedMs: number): number {
  const next = (phase + elapsedMs / WAVE_CYCLE_MS) % 1;
  return next < 0 ? next + 1 : next;
}

/** Bar i's target for the level and phase, 0..1. */
export function waveTarget(i: number, n: number, level: number, phase: number): number {
  const mid = (n - 1) / 2;
  const edge = mid > 0 ? Math.abs(i - mid) / mid : 0;
  const value =
    level * (1 - edge ** 0.7 * 0.85) +
    Math.sqrt(Math.max(level, 0)) * 0.12 * Math.sin(phase * 6 * Math.PI + 0.5 * i) * Math.cos(phase * 3 * Math.PI + 0.3 * i);
  return Math.min(Math.max(value, 0), 1);
}

/** Moves each shown value 70 % toward a higher target and 6 % toward a lower one. */
export function stepWave(values: number[], level: number, phase: number): number[] {
  const n = values.length;
  return values.map((value, i) => {
    const target = waveTarget(i, n, level, phase);
    return value + (target - value) * (target > value ? 0.7 : 0.06);
  });
}

/** Draws the waveform on a context sized `width` x `height` CSS pixels. */
export function drawWave(ctx: CanvasRenderingContext2D, values: readonly number[], width: number, height: number): void {
  const n = values.length;
  const mid = (n - 1) / 2;
  const baseline = height * 0.9;
  ctx.clearRect(0, 0, width, height);
  for (let i = 0; i < n; i++) {
    const x = 4 + (i * (width - 8)) / n;
    const h = Math.max(1.5, values[i] * height * 0.75);
    const hue = 270 + (50 * i) / n;
    const alpha = 1 - (mid > 0 ? Math.abs(i - mid) / mid : 0) ** 0.6 * 0.9;
    const up = ctx.createLinearGradient(0, baseline - h, 0, baseline);
    up.addColorStop(0, `hsla(${hue}, 80%, 72%, ${alpha})`);
    up.addColorStop(1, `hsla(${hue}, 70%, 50%, ${alpha})`);
    ctx.shadowColor = '#a855f7';
    ctx.shadowBlur = 8;
    ctx.fillStyle = up;
    ctx.beginPath();
    ctx.roundRect(x, baseline - h, 3, h, 1.5);
    ctx.fill();
    const down = ctx.createLinearGradient(0, baseline, 0, baseline + h / 2);
    down.addColorStop(0, `hsla(${hue}, 65%, 48%, ${0.7 * alpha})`);
    down.addColorStop(1, `hsla(${hue}, 55%, 35%, ${0.1 * alpha})`);
    ctx.shadowBlur = 4;
    ctx.fillStyle = down;
    ctx.beginPath();
    ctx.roundRect(x, baseline, 3, h / 2, 1.5);
    ctx.fill();
  }
  ctx.shadowBlur = 0;
}
