import { describe, expect, it } from 'vitest';
import type { BarGlowReport } from '../../lib/contract';
import { handGlowToShell, shadowRing } from './shellGlow';

describe('the glows read off the face', () => {
  it('reads the colour and blur of a computed box-shadow, zoomed, and refuses what it cannot draw', () => {
    const cases: [string, number, ReturnType<typeof shadowRing>][] = [
      ['rgba(59, 130, 246, 0.2) 0px 0px 8px 0px', 1, { blur: 8, color: [59, 130, 246, 0.2] }],
      ['rgb(240 130 30 / 20%) 0px 0px 8px 0px', 1, { blur: 8, color: [240, 130, 30, 0.2] }],
      ['color(srgb 0.231 0.51 0.965 / 0.5) 0px 0px 13px 0px', 1.5, { blur: 19.5, color: [59, 130, 246, 0.5] }],
      ['rgb(59, 130, 246) 0px 0px 13px 0px', 1, { blur: 13, color: [59, 130, 246, 1] }],
      ['none', 1, null],
      ['rgba(0, 0, 0, 0.2) 0px 0px 8px 0px, rgba(0, 0, 0, 0.5) 0px 0px 13px 0px', 1, null],
      ['rgba(0, 0, 0, 0.2) 0px 0px 8px 0px inset', 1, null],
      ['color(display-p3 0.2 0.5 0.9 / 0.5) 0px 0px 13px 0px', 1, null],
    ];
    for (const [text, zoom, ring] of cases) expect(shadowRing(text, zoom), text).toEqual(ring);
  });
});

/** A face of the given box whose ::before and ::after shadows the test sets. */
function fakeFace() {
  const shadows = { '::before': 'rgba(59, 130, 246, 0.2) 0px 0px 8px 0px', '::after': 'color(srgb 0.231 0.51 0.965 / 0.5) 0px 0px 13px 0px' };
  const view = {
    innerWidth: 176,
    getComputedStyle: (_: unknown, pseudo: '::before' | '::after') => ({ boxShadow: shadows[pseudo] }),
    addEventListener: () => {},
    removeEventListener: () => {},
  };
  const face = {
    offsetWidth: 30,
    ownerDocument: { defaultView: view, documentElement: null, body: null },
    getBoundingClientRect: () => ({ left: 73, top: 38, width: 30, height: 30 }),
    addEventListener: () => {},
    removeEventListener: () => {},
  };
  return { face: face as unknown as HTMLElement, shadows };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the glow handed to the shell', () => {
  function start(answer: (report: BarGlowReport) => Promise<boolean>, reducedMotion = false) {
    const { face, shadows } = fakeFace();
    const sent: BarGlowReport[] = [];
    const owners: boolean[] = [];
    const state = { running: true };
    const controls = handGlowToShell(face, {
      running: () => state.running,
      reducedMotion: () => reducedMotion,
      send: (report) => {
        sent.push(report);
        return answer(report);
      },
      owner: (drawn) => owners.push(drawn),
    });
    return { controls, sent, owners, state, shadows };
  }

  it('reports the face, its glows and the pause, again only when one changes, and takes the face back when it goes', async () => {
    const { controls, sent, owners, state, shadows } = start(async () => true);
    await settle();
    expect(sent).toEqual([
      {
        face: { x: 73, y: 38, width: 30, height: 30 },
        rings: [
          { blur: 8, color: [59, 130, 246, 0.2] },
          { blur: 13, color: [59, 130, 246, 0.5] },
        ],
        running: true,
        viewportWidth: 176,
      },
    ]);
    expect(owners).toEqual([true]);
    // Nothing changed: nothing sent.
    controls.update();
    await settle();
    expect(sent).toHaveLength(1);
    // A pause, then another theme's glow: one report each.
    state.running = false;
    controls.update();
    controls.update();
    await settle();
    shadows['::before'] = 'rgba(240, 130, 30, 0.2) 0px 0px 8px 0px';
    controls.update();
    await settle();
    expect(sent.slice(1).map((r) => (r.face ? [r.running, r.rings[0].color] : null))).toEqual([
      [false, [59, 130, 246, 0.2]],
      [false, [240, 130, 30, 0.2]],
    ]);
    controls.stop();
    await settle();
    expect(sent.at(-1)).toEqual({ face: null, viewportWidth: 176 });
    expect(owners.at(-1)).toBe(false);
  });

  it('leaves the glow to the page where the shell does not draw it, fails, or motion is reduced', async () => {
    const refused = start(async () => false);
    await settle();
    expect(refused.owners).toEqual([false]);

    const failing = start(() => Promise.reject(new Error('unknown command')));
    await settle();
    expect(failing.owners).toEqual([false]);
    // A failed report is sent again on the next change check.
    failing.controls.update();
    await settle();
    expect(failing.sent).toHaveLength(2);

    const still = start(async () => true, true);
    await settle();
    expect(still.sent).toEqual([{ face: null, viewportWidth: 176 }]);
    expect(still.owners).toEqual([false]);
  });
});
