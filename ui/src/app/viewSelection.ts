// Which view a page shows: from the URL's `mode`, else from its window label,
// else (the main window) from whether the splash already ran in this webview
// session.

/** The secondary views a window can be opened for. */
export const SECONDARY_VIEWS = ['settings', 'contextmenu', 'result', 'about', 'tooltip', 'licenses', 'transcribe'] as const;
export type SecondaryView = (typeof SECONDARY_VIEWS)[number];

/** The main window's states (plus the two secondary views that own one). */
export type MainViewState = 'splash' | 'onboarding' | 'floating' | 'settings' | 'contextmenu';

/** What the root shows, as its data-view attribute says it. */
export type RootView = SecondaryView | 'splash' | 'onboarding' | 'floating';

/** Labels whose window shows a view without `mode` (main, contextmenu and tooltip map to nothing). */
export const LABEL_VIEWS: Readonly<Record<string, SecondaryView>> = {
  settings: 'settings',
  about: 'about',
  result: 'result',
  licenses: 'licenses',
  transcribe: 'transcribe',
};

/** sessionStorage key: the splash finished in this webview session. */
export const SPLASH_COMPLETED_KEY = 'bv_splash_completed';

/** The order in which the root tests the secondary views. */
const ROOT_ORDER: readonly SecondaryView[] = ['tooltip', 'about', 'licenses', 'contextmenu', 'result', 'transcribe', 'settings'];

export interface ViewInputs {
  search: string;
  label: string | null;
  splashCompleted: boolean;
}

export interface ViewSelection {
  /** The secondary view, or null for the main window. */
  secondary: SecondaryView | null;
  mainState: MainViewState;
  prewarm: boolean;
  section: string | null;
  action: string | null;
}

export function selectView({ search, label, splashCompleted }: ViewInputs): ViewSelection {
  const params = new URLSearchParams(search);
  const mode = params.get('mode');
  const fromMode = (SECONDARY_VIEWS as readonly string[]).includes(mode ?? '') ? (mode as SecondaryView) : null;
  const fromLabel = mode === null && label !== null && Object.hasOwn(LABEL_VIEWS, label) ? LABEL_VIEWS[label] : null;
  const secondary = fromMode ?? fromLabel;
  const mainState: MainViewState =
    secondary === 'settings' ? 'settings'
    : secondary === 'contextmenu' ? 'contextmenu'
    : splashCompleted ? 'floating'
    : 'splash';
  return {
    secondary,
    mainState,
    prewarm: params.get('prewarm') === '1',
    section: params.get('section'),
    action: params.get('action'),
  };
}

/** The one view the root shows, in the root's order. */
export function rootView(selection: ViewSelection): RootView {
  for (const view of ROOT_ORDER) if (selection.secondary === view) return view;
  return selection.mainState === 'onboarding' ? 'onboarding'
    : selection.mainState === 'floating' ? 'floating'
    : 'splash';
}
