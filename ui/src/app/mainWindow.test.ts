import { describe, expect, it } from 'vitest';
import { createMainWindow, SETTINGS_PRECREATE_DELAY_MS, type MainWindowHooks } from './mainWindow';
import { applyAutomatedRunMode, PARK_STORAGE_KEY, trackInputModality, validPark } from './mountSteps';
import type { MainViewState } from './viewSelection';

// A main window whose IPC and engine calls are recorded; `refuse` names
// calls that fail.
function harness(start: MainViewState, options: { refuse?: string[]; automated?: boolean; hooks?: MainWindowHooks } = {}) {
  const calls: string[] = [];
  const logs: string[] = [];
  const session = new Map<string, string>();
  const timers: { fn: () => void; ms: number; cancelled: boolean }[] = [];
  let view = start;
  const wizard = { flow: 'full' as 'full' | 'model', step: 0 };
  const answer = (name: string, args: unknown) => {
    calls.push(`${name} ${JSON.stringify(args ?? {})}`);
    return options.refuse?.includes(name) ? Promise.reject(new Error(`${name} refused`)) : Promise.resolve(null);
  };
  const win = createMainWindow({
    invoke: (cmd, args) => answer(cmd, args),
    engineCommand: (name, params) => answer(`engine:${name}`, params),
    logWarn: (m) => logs.push(`WARN ${m}`),
    logError: (m) => logs.push(`ERROR ${m}`),
    session: { setItem: (k, v) => session.set(k, v) },
    view: { get: () => view, set: (v) => (view = v) },
    automatedRun: () => options.automated ?? false,
    wizard,
    schedule: (fn, ms) => {
      const timer = { fn, ms, cancelled: false };
      timers.push(timer);
      return () => (timer.cancelled = true);
    },
    hooks: options.hooks,
  });
  return { win, wizard, calls, logs, session, timers, view: () => view };
}

const WIZARD_STYLE_CALLS = [
  'set_window_topmost {"enabled":false}',
  'plugin:window|set_skip_taskbar {"value":false}',
];
const WIZARD_CALLS = [
  'engine:set_wizard_active {"active":true}',
  'set_window_no_activate {"enabled":false}',
  ...WIZARD_STYLE_CALLS,
  'plugin:window|set_resizable {"value":true}',
  'plugin:window|set_min_size {"value":{"width":480,"height":560}}',
  'plugin:window|set_size {"value":{"width":600,"height":720}}',
  'plugin:window|center {}',
  'plugin:window|show {}',
];

describe('main window transitions', () => {
  it('enters the wizard when setup never finished or no settings could be read', async () => {
    for (const settings of [null, {}, { onboarding_completed: false }, { onboarding_completed: 'true' }]) {
      const h = harness('splash');
      await h.win.afterSplash(settings);
      expect(h.view()).toBe('onboarding');
      expect(h.calls).toEqual(WIZARD_CALLS);
    }
  });

  it('goes on to the wizard when the minimum size is refused, with the warning', async () => {
    const h = harness('splash', { refuse: ['plugin:window|set_min_size'] });
    await h.win.enterWizard();
    expect(h.calls).toEqual(WIZARD_CALLS);
    expect(h.logs).toEqual(['WARN setMinSize failed (ACL?), continuing']);
  });

  it('enters the bar after a finished setup and creates the settings window later', async () => {
    const order: string[] = [];
    const h = harness('splash', {
      refuse: ['plugin:window|set_min_size'],
      hooks: {
        setModeSwitching: (on) => order.push(`switching ${on}`),
        switchToFloatingSize: async () => void order.push('floating size'),
        enableNotifications: () => order.push('notifications'),
        preCreateSettings: () => order.push('settings window'),
      },
    });
    await h.win.afterSplash({ onboarding_completed: true });
    expect(h.view()).toBe('floating');
    expect(h.calls).toEqual([
      'engine:set_wizard_active {"active":false}',
      'plugin:window|set_resizable {"value":false}',
      'plugin:window|set_min_size {"value":null}',
    ]);
    expect(h.logs).toEqual([]);
    expect(h.session.get('bv_splash_completed')).toBe('true');
    expect(order).toEqual(['switching true', 'floating size', 'switching false', 'notifications']);
    expect(h.timers.map((t) => t.ms)).toEqual([SETTINGS_PRECREATE_DELAY_MS]);
    h.timers[0].fn();
    expect(order.at(-1)).toBe('settings window');
  });

  it('after the wizard saves the setup, or only returns to the bar from the model-only flow', async () => {
    const saved: string[] = [];
    const h = harness('floating', { hooks: { persistCompletion: async () => void saved.push('saved'), markFirstUse: () => saved.push('hint') } });
    await h.win.launchModelSetup();
    expect(h.wizard).toEqual({ flow: 'model', step: 1 });
    await h.win.afterWizard();
    expect(saved).toEqual([]);
    expect(h.wizard.flow).toBe('full');
    expect(h.view()).toBe('floating');

    await h.win.rerunOnboarding();
    await h.win.afterWizard();
    expect(saved).toEqual(['saved', 'hint']);
  });

  it('reports a setup that could not be saved from the bar it still enters', async () => {
    const failures: string[] = [];
    const h = harness('onboarding', {
      hooks: {
        persistCompletion: () => Promise.reject(new Error('disk full')),
        // The wizard's toast area is gone once the bar shows: the report must come after the switch.
        completionFailed: (e) => failures.push(`${(e as Error).message} in ${h.view()}`),
      },
    });
    await h.win.afterWizard();
    expect(h.logs).toEqual(['ERROR Failed to persist onboarding completion']);
    expect(failures).toEqual(['disk full in floating']);
  });

  it('re-runs the wizard from the bar, focusing the window only outside automated runs', async () => {
    for (const automated of [false, true]) {
      const h = harness('floating', { automated });
      h.wizard.step = 4;
      await h.win.rerunOnboarding();
      expect(h.wizard.step).toBe(0);
      // The bar's no-activate style stays on in automated runs, which drive the page without focus.
      const noActivate = 'set_window_no_activate {"enabled":false}';
      expect(h.calls).toEqual(automated ? WIZARD_CALLS.filter((c) => c !== noActivate) : [...WIZARD_CALLS, 'plugin:window|set_focus {}']);
    }
  });

  it('keeps the bar\'s place when the wizard opens from the bar, before the wizard moves the window', async () => {
    for (const open of ['rerunOnboarding', 'launchModelSetup'] as const) {
      const h: ReturnType<typeof harness> = harness('floating', { hooks: { saveBarPosition: async () => void h.calls.push('bar place kept') } });
      await h.win[open]();
      const order = h.calls.filter((c) => c === 'bar place kept' || c.startsWith('plugin:window|center'));
      expect(order, open).toEqual(['bar place kept', 'plugin:window|center {}']);
    }
    const fromSplash: string[] = [];
    await harness('splash', { hooks: { saveBarPosition: async () => void fromSplash.push('saved') } }).win.rerunOnboarding();
    expect(fromSplash).toEqual([]);
  });

  it('enters the wizard asked for while the splash still turns into the bar once that switch has ended', async () => {
    let endSwitch = () => {};
    const order: string[] = [];
    const h: ReturnType<typeof harness> = harness('splash', {
      hooks: {
        switchToFloatingSize: () => new Promise<void>((resolve) => (endSwitch = () => (order.push('bar switched'), resolve()))),
      },
    });
    const bar = h.win.afterSplash({ onboarding_completed: true });
    await Promise.resolve();
    const setup = h.win.launchModelSetup();
    // Every call answers at once: a macrotask lets all that may run meanwhile run.
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(h.calls).not.toContain('plugin:window|center {}');
    endSwitch();
    await Promise.all([bar, setup]);
    expect(h.view()).toBe('onboarding');
    expect(h.wizard).toEqual({ flow: 'model', step: 1 });
    expect(order).toEqual(['bar switched']);
    // Every wizard call comes after the bar's own, in the wizard's order.
    expect(h.calls.slice(h.calls.indexOf('engine:set_wizard_active {"active":true}'))).toEqual([...WIZARD_CALLS, 'plugin:window|set_focus {}']);
  });

  it('ignores a model-setup request while the wizard is open', async () => {
    const h = harness('onboarding');
    await h.win.launchModelSetup();
    expect(h.calls).toEqual([]);
    expect(h.wizard.flow).toBe('full');
  });

  it('tells the back end the wizard state once per change', async () => {
    const h = harness('floating');
    h.win.announceView();
    h.win.setView('floating');
    h.win.setView('onboarding');
    h.win.setView('onboarding');
    expect(h.calls).toEqual(['engine:set_wizard_active {"active":false}', 'engine:set_wizard_active {"active":true}']);
    const refused = harness('floating', { refuse: ['engine:set_wizard_active'] });
    refused.win.setView('onboarding');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(refused.logs).toEqual(['WARN Failed to report wizard state to backend']);
  });

  it('closes from the bar by exiting the program, else by closing the window', async () => {
    const saved: string[] = [];
    const ok = harness('floating', { hooks: { saveBarPosition: async () => void saved.push('position') } });
    await ok.win.closeFromBar();
    expect(saved).toEqual(['position']);
    expect(ok.calls).toEqual(['exit_app {}']);
    const refused = harness('floating', { refuse: ['exit_app'] });
    await refused.win.closeFromBar();
    expect(refused.calls).toEqual(['exit_app {}', 'plugin:window|close {}']);
  });

  it('cancels the pending settings pre-creation when disposed', async () => {
    const h = harness('splash');
    await h.win.enterBar();
    h.win.dispose();
    expect(h.timers[0].cancelled).toBe(true);
  });
});

describe('mount steps', () => {
  it('tracks keyboard and pointer input on the root', () => {
    const attributes = new Map<string, string>();
    const events = new EventTarget();
    const key = (name: string) => events.dispatchEvent(Object.assign(new Event('keydown'), { key: name }));
    const stop = trackInputModality({ setAttribute: (n, v) => attributes.set(n, v) }, events);
    const modality = () => attributes.get('data-input-modality');
    expect(modality()).toBe('pointer');
    key('a');
    expect(modality()).toBe('pointer');
    key('Tab');
    expect(modality()).toBe('keyboard');
    events.dispatchEvent(new Event('pointerdown'));
    expect(modality()).toBe('pointer');
    key('PageDown');
    expect(modality()).toBe('keyboard');
    stop();
    events.dispatchEvent(new Event('pointerdown'));
    expect(modality()).toBe('keyboard');
  });

  it('accepts a park only while it lasts and with finite coordinates', () => {
    const now = 1_000;
    const cases: [string | null, { x: number; y: number } | null][] = [
      [JSON.stringify({ until: 2_000, x: -100, y: 40 }), { x: -100, y: 40 }],
      [JSON.stringify({ until: 1_000, x: 1, y: 1 }), null],
      [JSON.stringify({ until: 2_000, x: '1', y: 1 }), null],
      [JSON.stringify({ until: '3000', x: 1, y: 1 }), null],
      ['{"until": 2000, "x": 1e999, "y": 1}', null],
      ['not json', null],
      ['null', null],
      [null, null],
    ];
    for (const [raw, park] of cases) expect(validPark(raw, now), String(raw)).toEqual(park);
  });

  async function automatedRun(active: unknown, stored: string | null) {
    const calls: string[] = [];
    const storage = new Map<string, string>(stored === null ? [] : [[PARK_STORAGE_KEY, stored]]);
    let raised = false;
    const result = await applyAutomatedRunMode({
      invoke: async (cmd, args) => void calls.push(`${cmd} ${JSON.stringify(args)}`),
      engineCommand: async () => {
        if (active instanceof Error) throw active;
        return { active };
      },
      storage: { getItem: (k) => storage.get(k) ?? null, removeItem: (k) => void storage.delete(k) },
      now: () => 1_000,
      raiseAutomatedRun: () => (raised = true),
      logWarn: () => {},
    });
    return { result, calls, raised, parkKept: storage.has(PARK_STORAGE_KEY) };
  }

  it('keeps windows of an automated run out of the way and moves a parked one', async () => {
    const keepBelow = ['set_window_no_activate {"enabled":true}', 'plugin:window|set_always_on_bottom {"value":true}'];
    const park = JSON.stringify({ until: 5_000, x: 3000, y: 10 });
    const active = await automatedRun(true, null);
    expect(active).toEqual({ result: true, calls: keepBelow, raised: true, parkKept: false });
    const parked = await automatedRun(false, park);
    expect(parked).toEqual({
      result: false,
      calls: [...keepBelow, 'plugin:window|set_position {"value":{"x":3000,"y":10},"unit":"physical"}'],
      raised: false,
      parkKept: true,
    });
    const stale = await automatedRun(false, JSON.stringify({ until: 500, x: 1, y: 1 }));
    expect(stale).toEqual({ result: false, calls: [], raised: false, parkKept: false });
    const unanswered = await automatedRun(new Error('timed out'), null);
    expect(unanswered).toEqual({ result: null, calls: [], raised: false, parkKept: false });
  });
});
