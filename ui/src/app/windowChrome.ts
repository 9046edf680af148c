// Window controls of the undecorated windows and the start-up look of the
// secondary windows (background, theme, accent, language before first paint).

import { invoke, toAppError } from '../lib/api';
import { isLanguage, locale } from '../lib/i18n';
import { applyAccent, applyTheme, resolveTheme } from '../stores/theme';
import { windowHandle, type Invoke } from '../windows/windowApi';
import { logger } from './logger';

/** The page background of each theme, painted before the first frame. */
export const THEME_BACKGROUNDS: Readonly<Record<string, string>> = {
  dark: '#080c18',
  cream: '#fffdf9',
  light: '#f8fafc',
};

/** Close, minimise and toggle-maximise of the calling window; failures are logged with the component's name. */
export function windowControls(component: string, call: Invoke = invoke) {
  const window = windowHandle(call);
  const guard = (what: string, action: () => Promise<unknown>) => () =>
    action().catch((e: unknown) => logger.error(`${what} error`, { component, error: toAppError(e).message }));
  return {
    handleClose: guard('Close', window.close),
    handleMinimize: guard('Minimize', window.minimize),
    handleMaximize: guard('Maximize', window.toggleMaximize),
    startDragging: guard('Drag', window.startDragging),
  };
}

/** Paints the root, body and #app so the window never flashes white. */
export function paintBackground(colour: string, doc: Document = document): void {
  for (const element of [doc.documentElement, doc.body, doc.getElementById('app')]) {
    element?.style.setProperty('background', colour, 'important');
  }
}

/** Theme, its background, accent and language from the settings; the language is not stored. */
export function applyWindowSettings(settings: Record<string, unknown> | null | undefined): void {
  const theme = typeof settings?.theme === 'string' ? settings.theme : 'dark';
  applyTheme(theme);
  paintBackground(THEME_BACKGROUNDS[resolveTheme(theme)] ?? THEME_BACKGROUNDS.dark);
  if (typeof settings?.accent_color === 'string') applyAccent(settings.accent_color);
  if (isLanguage(settings?.language)) locale.set(settings.language);
}

/**
 * The X title of a window whose title the interface gives, in the page's
 * language; null for the windows the back end names (the bar's, About) and
 * the untitled pop-ups.
 */
export function ownWindowTitle(view: string, t: (key: string) => string): string | null {
  if (view === 'settings') return `${t('app.title')} - ${t('settings.title')}`;
  if (view === 'result') return t('dialogs.transcription_result.title');
  if (view === 'transcribe') return t('dialogs.transcription_progress.title');
  return null;
}
