// The bar sits on screen all day: a looping animation on it that changes
// anything but opacity or transform repaints the window every frame and costs
// the web process a whole core (see bench/bench_idle_cost.py).
// @ts-expect-error -- the interface's types leave Node's out; Vitest runs in Node.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

// Read from disk: Vitest hands CSS imports to the page as empty modules.
const read = (path: string): string => readFileSync(new URL(path, import.meta.url), 'utf8');
const animationsCss = read('../../styles/animations.css');
const barCss = read('../../styles/bar.css');
const floatingBarSource = read('./FloatingBar.svelte');
const micButtonSource = read('./MicButton.svelte');

/** Keyframes name -> the properties its frames set. */
function keyframeProperties(css: string): Map<string, Set<string>> {
  const found = new Map<string, Set<string>>();
  const block = /@keyframes\s+([\w-]+)\s*\{((?:[^{}]*\{[^{}]*\})*)\s*\}/g;
  for (const [, name, frames] of css.matchAll(block)) {
    const props = new Set<string>();
    for (const [, body] of frames.matchAll(/\{([^{}]*)\}/g)) {
      for (const [, prop] of body.matchAll(/([\w-]+)\s*:/g)) props.add(prop);
    }
    found.set(name, props);
  }
  return found;
}

/** The keyframes names of every `animation` declaration that loops forever. */
function loopingAnimations(css: string, known: Set<string>): string[] {
  const names: string[] = [];
  for (const [, value] of css.matchAll(/animation\s*:\s*([^;}]*)/g)) {
    if (!/\binfinite\b/.test(value)) continue;
    names.push(...value.split(/[\s,]+/).filter((word) => known.has(word)));
  }
  return names;
}

describe('the looping animations of the bar', () => {
  const keyframes = keyframeProperties(animationsCss);
  const sources = { 'bar.css': barCss, 'FloatingBar.svelte': floatingBarSource, 'MicButton.svelte': micButtonSource };

  it('finds the keyframes it checks', () => {
    expect(keyframes.get('bv-spin')).toEqual(new Set(['transform']));
    expect(loopingAnimations(barCss, new Set(keyframes.keys()))).toContain('dotPulse');
  });

  it.each(Object.entries(sources))('%s loops only opacity and transform', (_, source) => {
    const looping = loopingAnimations(source, new Set(keyframes.keys()));
    const offending = looping.flatMap((name) =>
      [...(keyframes.get(name) ?? [])].filter((prop) => prop !== 'opacity' && prop !== 'transform').map((prop) => `${name}: ${prop}`),
    );
    expect(offending).toEqual([]);
  });
});
