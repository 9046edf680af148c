// The General page's rules that depend on nothing but their inputs: the
// update status row, the readiness heading, the rollback address, the
// run-as-administrator cancel match and the page's reading of stored values.

import { PROJECT_PAGE_URL } from '../../../lib/projectLinks';

type Translate = (key: string, params?: Record<string, unknown>) => string;

/** The parts of the update store the status row reads. */
export interface UpdateView {
  available: { version: string } | null;
  isPortable: boolean;
  checking: boolean;
  installing: boolean;
  installProgress: unknown;
  lastError: string | null;
  /** The failure behind `lastError`, which words it. */
  lastFailure?: unknown;
  lastCheckedAt: number | null;
}

export type UpdateButton = 'portable' | 'install' | 'check' | 'checking' | 'none';

export interface UpdateStatus {
  label: string;
  description: string;
  button: UpdateButton;
}

/**
 * The status row of the updates block. `portable` is true when the package
 * must be downloaded by hand: a portable installation, or a build that cannot
 * install in place.
 */
export function updateStatus(
  store: UpdateView,
  portable: boolean,
  t: Translate,
  errorText: (error: unknown) => string,
  formatTime: (ms: number) => string,
): UpdateStatus {
  const { available, lastError, lastCheckedAt, checking } = store;
  let label: string;
  if (available) label = t(portable ? 'updater.portableUpdateAvailable' : 'updater.update_available', { version: available.version });
  else if (lastError) label = t('updater.check');
  else if (lastCheckedAt !== null && !checking) label = t('updater.up_to_date');
  else label = t('updater.check');

  let description = '';
  if (lastError) description = errorText(store.lastFailure ?? lastError);
  else if (available) description = t(portable ? 'updater.statusHintPortable' : 'updater.statusHint');
  else if (lastCheckedAt !== null) description = `${t('updater.last_checked')} ${formatTime(lastCheckedAt)}`;

  let button: UpdateButton;
  if (available) button = portable ? 'portable' : store.installing && store.installProgress ? 'none' : 'install';
  else button = checking ? 'checking' : 'check';
  return { label, description, button };
}

export interface Readiness {
  modelReady: boolean;
  micReady: boolean;
  hotkeyReady: boolean;
  canRecord: boolean;
}

export const readinessHeadingKey = (r: Readiness): string => (r.canRecord ? 'settings.readiness.ready' : 'settings.readiness.not_ready');

/** The readiness items: dictionary key, flag and where "Set up" leads. */
export const readinessItems = (r: Readiness) => [
  { key: 'settings.readiness.model', ready: r.modelReady, target: 'model', id: 'model' },
  { key: 'settings.readiness.mic', ready: r.micReady, target: 'audio#inputDevice', id: 'mic' },
  { key: 'settings.readiness.hotkey', ready: r.hotkeyReady, target: 'general#hotkeys', id: 'hotkey' },
];

const SEMANTIC_VERSION = /^\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$/;

/** The release page of a previous version, or null when the version is not a semantic version. */
export function rollbackUrl(version: string, projectPage: string = PROJECT_PAGE_URL): string | null {
  if (!SEMANTIC_VERSION.test(version)) return null;
  return `${projectPage.replace(/\/+$/, '')}/releases/tag/v${version}`;
}

export const INSERT_METHODS = ['auto', 'clipboard', 'unicode', 'keyboard'] as const;
export const INSERT_METHOD_LABELS: Readonly<Record<string, string>> = {
  auto: 'settings.general.auto_insert_method',
  clipboard: 'settings.general.clipboard_paste',
  unicode: 'settings.general.unicode_insert',
  keyboard: 'settings.general.keyboard_simulation',
};
const INSERT_METHOD_DESCRIPTIONS: Readonly<Record<string, string>> = {
  auto: 'settings.general.auto_insert_method_desc',
  clipboard: 'settings.general.clipboard_paste_desc',
  unicode: 'settings.general.unicode_insert_desc',
};
/** Any method but the first three reads as keyboard simulation. */
export const insertMethodDescriptionKey = (method: string): string =>
  INSERT_METHOD_DESCRIPTIONS[method] ?? 'settings.general.keyboard_simulation_desc';

export const AUTO_CLOSE_CHOICES = [0, 10, 30, 60] as const;

/** A stored auto-close time as a number of seconds; anything but a number counts as 0. */
export function autoCloseSeconds(stored: unknown): number {
  const value = typeof stored === 'number' ? stored : typeof stored === 'string' && stored.trim() !== '' ? Number(stored) : 0;
  return Number.isFinite(value) ? value : 0;
}

export const PASTE_DELAY_MIN = 0;
export const PASTE_DELAY_MAX = 500;
export const PASTE_DELAY_STEP = 10;
export const PASTE_DELAY_DEFAULT = 50;

/** The slider's value as a whole number of milliseconds. */
export const pasteDelayOf = (raw: string | number): number => {
  const value = Math.round(Number(raw));
  return Number.isFinite(value) ? value : PASTE_DELAY_DEFAULT;
};

export const DIAGNOSTICS_FILE_NAME = 'brimvale-diagnostics.md';
export const DIAGNOSTICS_FILTERS = [{ name: 'Markdown', extensions: ['md'] }];
