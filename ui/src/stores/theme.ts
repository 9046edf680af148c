// The colour theme and the accent colour, applied to the page's document.

export type Theme = 'dark' | 'light' | 'cream';
export type ThemeSetting = Theme | 'system';

export const ACCENT_PROPERTIES = [
  '--bv-accent',
  '--bv-accent-hover',
  '--bv-accent-glow',
  '--bv-accent-strong',
  '--bv-accent-strong-hover',
  '--bv-accent-text',
] as const;
/** The accent used for a value that is not a hex colour. */
export const DEFAULT_ACCENT = '#3b82f6';
/** How much darker the hover colour is, per channel. */
export const ACCENT_HOVER_DARKEN = 38;
/** How much darker accent text is on light themes, per channel. */
export const ACCENT_TEXT_DARKEN = 70;
/** The glow is the accent at this alpha. */
export const ACCENT_GLOW_ALPHA = '33';

interface ClassList {
  toggle(name: string, force: boolean): unknown;
  contains(name: string): boolean;
}

export interface ThemeHost {
  root: { classList: ClassList; style: { setProperty(name: string, value: string): void; removeProperty(name: string): void } };
  body: { classList: ClassList } | null;
  prefersDark(): boolean;
  /** Calls `onChange` when the system's dark-scheme preference changes; answers the function that stops. */
  watchScheme(onChange: () => void): () => void;
}

const DARK_QUERY = '(prefers-color-scheme: dark)';

function documentHost(): ThemeHost {
  return {
    root: document.documentElement,
    body: document.body,
    prefersDark: () => window.matchMedia?.(DARK_QUERY).matches ?? false,
    watchScheme: (onChange) => {
      const query = window.matchMedia?.(DARK_QUERY);
      query?.addEventListener('change', onChange);
      return () => query?.removeEventListener('change', onChange);
    },
  };
}

export function createTheming(host: () => ThemeHost = documentHost) {
  let lastAccent: string | null = null;
  let stopFollowing: (() => void) | null = null;

  function resolveTheme(theme: string): string {
    if (theme === 'system') return host().prefersDark() ? 'dark' : 'light';
    // Anything else that names no theme (a damaged or foreign settings file)
    // is the default dark theme, whose background the windows paint for it.
    return theme === 'light' || theme === 'cream' ? theme : 'dark';
  }

  function currentTheme(): Theme {
    const classes = host().root.classList;
    return classes.contains('cream') ? 'cream' : classes.contains('light') ? 'light' : 'dark';
  }

  function applyTheme(theme: string): void {
    const resolved = resolveTheme(theme);
    const { root, body } = host();
    root.classList.toggle('light', resolved !== 'dark');
    root.classList.toggle('dark', resolved === 'dark');
    root.classList.toggle('cream', resolved === 'cream');
    body?.classList.toggle('light-theme', resolved !== 'dark');
    if (lastAccent !== null) applyAccent(lastAccent);
  }

  /** Re-applies "system" whenever the system's preference changes while the setting says so. */
  function followSystemTheme(themeSetting: () => string): void {
    stopFollowing?.();
    stopFollowing = host().watchScheme(() => {
      if (themeSetting() === 'system') applyTheme('system');
    });
  }

  function applyAccent(value: string): void {
    lastAccent = value;
    const { style } = host().root;
    if (value === 'auto') {
      for (const property of ACCENT_PROPERTIES) style.removeProperty(property);
      return;
    }
    const colour = normaliseAccent(value);
    const hover = darken(colour, ACCENT_HOVER_DARKEN);
    style.setProperty('--bv-accent', colour);
    style.setProperty('--bv-accent-hover', hover);
    style.setProperty('--bv-accent-glow', `${colour}${ACCENT_GLOW_ALPHA}`);
    style.setProperty('--bv-accent-strong', colour);
    style.setProperty('--bv-accent-strong-hover', hover);
    style.setProperty('--bv-accent-text', currentTheme() === 'dark' ? colour : darken(colour, ACCENT_TEXT_DARKEN));
  }

  return { applyTheme, resolveTheme, currentTheme, followSystemTheme, applyAccent };
}

/** "#" and six hex digits (three are doubled); anything else is the default accent. */
export function normaliseAccent(value: string): string {
  const digits = value.startsWith('#') ? value.slice(1) : value;
  if (/^[0-9a-fA-F]{6}$/.test(digits)) return `#${digits}`;
  if (/^[0-9a-fA-F]{3}$/.test(digits)) return `#${[...digits].map((d) => d + d).join('')}`;
  return DEFAULT_ACCENT;
}

/** Each channel of a "#rrggbb" colour lowered by `amount`, not below 0. */
export function darken(colour: string, amount: number): string {
  const channels = [1, 3, 5].map((i) => Math.max(0, parseInt(colour.slice(i, i + 2), 16) - amount));
  return `#${channels.map((c) => c.toString(16).padStart(2, '0')).join('')}`;
}

const theming = createTheming();
export const { applyTheme, resolveTheme, currentTheme, followSystemTheme, applyAccent } = theming;
