import { describe, expect, it } from 'vitest';
import { createTheming, darken, normaliseAccent, type ThemeHost } from './theme';

function fakeDocument(dark = true) {
  const classes = (set: Set<string>) => ({
    toggle: (name: string, force: boolean) => (force ? set.add(name) : set.delete(name)),
    contains: (name: string) => set.has(name),
  });
  const rootClasses = new Set<string>();
  const bodyClasses = new Set<string>();
  const properties = new Map<string, string>();
  let listener: (() => void) | null = null;
  const system = { dark };
  const host: ThemeHost = {
    root: {
      classList: classes(rootClasses),
      style: { setProperty: (n, v) => void properties.set(n, v), removeProperty: (n) => void properties.delete(n) },
    },
    body: { classList: classes(bodyClasses) },
    prefersDark: () => system.dark,
    watchScheme: (cb) => {
      listener = cb;
      return () => (listener = null);
    },
  };
  const schemeChanges = (toDark: boolean) => {
    system.dark = toDark;
    listener?.();
  };
  return { theming: createTheming(() => host), rootClasses, bodyClasses, properties, schemeChanges };
}

describe('theme', () => {
  it('marks the root and body for each theme', () => {
    const page = fakeDocument();
    const cases: [string, string[], string[]][] = [
      ['light', ['light'], ['light-theme']],
      ['cream', ['light', 'cream'], ['light-theme']],
      ['dark', ['dark'], []],
      ['system', ['dark'], []],
      // A stored value that names no theme is the default dark one, as the
      // window's background already is, not light styles over it.
      ['neon', ['dark'], []],
    ];
    for (const [theme, root, body] of cases) {
      page.theming.applyTheme(theme);
      expect([...page.rootClasses].sort(), theme).toEqual(root.sort());
      expect([...page.bodyClasses], theme).toEqual(body);
    }
  });

  it('follows the system scheme only while the setting is system', () => {
    const page = fakeDocument(false);
    let setting = 'system';
    page.theming.applyTheme(setting);
    page.theming.followSystemTheme(() => setting);
    expect(page.theming.currentTheme()).toBe('light');
    page.schemeChanges(true);
    expect(page.theming.currentTheme()).toBe('dark');
    setting = 'cream';
    page.theming.applyTheme(setting);
    page.schemeChanges(false);
    expect(page.theming.currentTheme()).toBe('cream');
  });
});

describe('accent', () => {
  it('derives the six properties and re-derives the text colour with the theme', () => {
    const page = fakeDocument();
    page.theming.applyTheme('dark');
    page.theming.applyAccent('abc');
    expect(Object.fromEntries(page.properties)).toEqual({
      '--bv-accent': '#aabbcc',
      '--bv-accent-hover': '#8495a6',
      '--bv-accent-glow': '#aabbcc33',
      '--bv-accent-strong': '#aabbcc',
      '--bv-accent-strong-hover': '#8495a6',
      '--bv-accent-text': '#aabbcc',
    });
    page.theming.applyTheme('light');
    expect(page.properties.get('--bv-accent-text')).toBe('#647586');
    page.theming.applyAccent('auto');
    expect(page.properties.size).toBe(0);
    page.theming.applyTheme('dark');
    expect(page.properties.size).toBe(0);
  });

  it('normalises the value and darkens without going below zero', () => {
    const cases: [string, string][] = [
      ['abc', '#aabbcc'],
      ['#A1F', '#AA11FF'],
      ['#12aB3c', '#12aB3c'],
      ['zz', '#3b82f6'],
      ['#abcd', '#3b82f6'],
      ['##abc', '#3b82f6'],
      ['', '#3b82f6'],
    ];
    for (const [value, colour] of cases) expect(normaliseAccent(value), value).toBe(colour);
    expect(darken('#3b82f6', 38)).toBe('#155cd0');
    expect(darken('#AA11FF', 38)).toBe('#8400d9');
  });
});
