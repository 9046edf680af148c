// English texts of the interface. Every text a page shows comes from here
// through t(); keys are grouped by the area that shows them.
export const en = {
  'app.name': 'Brimvale',
  'status.connecting': 'Connecting to the back end…',
  'status.connected': 'Connected ({transport})',
  'status.failed': 'The back end call failed',
  'status.last_event': 'Last event: {name}',
  'transport.webview': 'desktop',
  'transport.bridge': 'bridge',
  'portable.checking': 'Portable: …',
  'portable.value': 'Portable: {value}',
  'portable.unknown': 'Portable: unknown',
  'common.yes': 'yes',
  'common.no': 'no',
} as const;

export type TextKey = keyof typeof en;
