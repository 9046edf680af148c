import { describe, expect, it } from 'vitest';
import { createEscapeLayers, PENDING_ESCAPE_MS } from './escapeLayers';

function key(type: 'keydown' | 'keyup', name: string): Event & { key: string } {
  return Object.assign(new Event(type, { cancelable: true }), { key: name });
}

function fakeTimers() {
  const pending = new Map<number, { fn: () => void; ms: number }>();
  let next = 0;
  return {
    set: (fn: () => void, ms: number) => (pending.set(++next, { fn, ms }), next),
    clear: (timer: unknown) => void pending.delete(timer as number),
    fire() {
      const all = [...pending.values()];
      pending.clear();
      all.forEach((t) => t.fn());
    },
    get delays() {
      return [...pending.values()].map((t) => t.ms);
    },
  };
}

describe('Escape layers', () => {
  it('gives each Escape to the innermost open layer only, and lets it through when none is open', () => {
    const target = new EventTarget();
    const layers = createEscapeLayers(target);
    const heard: string[] = [];
    const closeDialog = layers.push(() => heard.push('dialog'));
    const closeList = layers.push(() => heard.push('list'));
    const closeCapture = layers.push(() => heard.push('capture'));

    const first = key('keydown', 'Escape');
    target.dispatchEvent(first);
    expect(first.defaultPrevented).toBe(true);
    expect(heard).toEqual(['capture']);

    // A layer in the middle closing first leaves the order of the others alone.
    closeList();
    closeCapture();
    closeCapture();
    target.dispatchEvent(key('keydown', 'Escape'));
    expect(heard).toEqual(['capture', 'dialog']);

    closeDialog();
    const unhandled = key('keydown', 'Escape');
    target.dispatchEvent(unhandled);
    expect(unhandled.defaultPrevented).toBe(false);
    expect(heard).toEqual(['capture', 'dialog']);
  });

  it.each([
    ['another key', key('keydown', 'Enter')],
    ['an Escape somebody already handled', (() => {
      const e = key('keydown', 'Escape');
      e.preventDefault();
      return e;
    })()],
  ])('leaves %s alone', (_what, event) => {
    const target = new EventTarget();
    const layers = createEscapeLayers(target);
    let heard = 0;
    layers.push(() => heard++);
    target.dispatchEvent(event);
    expect(heard).toBe(0);
    expect(layers.depth).toBe(1);
  });

  it.each([
    ['the press arrives', (t: EventTarget) => t.dispatchEvent(key('keydown', 'Escape'))],
    ['Escape is released first', (t: EventTarget) => t.dispatchEvent(key('keyup', 'Escape'))],
    ['the press never comes', (_t: EventTarget, timers: ReturnType<typeof fakeTimers>) => timers.fire()],
  ])('a pending Escape is absorbed once, and the absorber goes when %s', (_what, step) => {
    const target = new EventTarget();
    const timers = fakeTimers();
    const layers = createEscapeLayers(target, timers);
    layers.absorbPending();
    // The settings window's own handler: it closes on an Escape nobody handled.
    let windowClosed = 0;
    target.addEventListener('keydown', (event) => {
      if (!event.defaultPrevented) windowClosed++;
    });
    expect(timers.delays).toEqual([PENDING_ESCAPE_MS]);
    step(target, timers);
    expect(windowClosed).toBe(0);
    expect(layers.depth).toBe(0);
    expect(timers.delays).toEqual([]);
    // The next Escape is nobody's: it reaches the window.
    target.dispatchEvent(key('keydown', 'Escape'));
    expect(windowClosed).toBe(1);
  });
});
