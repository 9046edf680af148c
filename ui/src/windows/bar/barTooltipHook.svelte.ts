// What the bar wants its tooltip window to show: the one place the tooltip
// control reads the bar from. The bar writes it; the tooltip control (built
// beside the tooltip window) attaches here and opens, updates and closes the
// window from these values.

import type { BarState, BusyKind } from './barDerived';
import type { FileProcessing } from './fileProgress';

export interface BarNotices {
  firstUseHint: boolean;
  crashNotice: boolean;
  cpuNotice: { target: string } | null;
  voiceCommand: { label: string; success: boolean } | null;
  silence: string | null;
  fileProcessing: boolean;
}

export interface BarTooltipState {
  /** Whether a bar is mounted in this page. */
  mounted: boolean;
  state: BarState;
  modelActivity: boolean;
  busyKind: BusyKind | null;
  busyTitle: string;
  busyHint: string;
  busyPercent: number | null;
  hintText: string;
  notices: BarNotices;
  dragging: boolean;
  hovered: boolean;
  /** Raised while the main window changes size; the tooltip stays closed. */
  modeSwitching: boolean;
  wanted: boolean;
  wantedWhenIdle: boolean;
  /** A file being transcribed: the highest percent seen while transcribing, and the seconds so far. */
  fileProcessing: FileProcessing | null;
}

export const barTooltip = $state<BarTooltipState>({
  mounted: false,
  state: 'idle',
  modelActivity: false,
  busyKind: null,
  busyTitle: '',
  busyHint: '',
  busyPercent: null,
  hintText: '',
  notices: { firstUseHint: false, crashNotice: false, cpuNotice: null, voiceCommand: null, silence: null, fileProcessing: false },
  dragging: false,
  hovered: false,
  modeSwitching: false,
  wanted: false,
  wantedWhenIdle: false,
  fileProcessing: null,
});
