// The application's window labels: every window is addressed by one of
// these, and each page picks its view from its own.
export const WINDOW_LABELS = [
  'main',
  'settings',
  'contextmenu',
  'tooltip',
  'result',
  'transcribe',
  'about',
  'licenses',
] as const;

export type WindowLabel = (typeof WINDOW_LABELS)[number];

export const SETTINGS_WINDOW_LABEL: WindowLabel = 'settings';
