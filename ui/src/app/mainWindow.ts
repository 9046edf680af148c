// The main window's moves between splash, first-run wizard and floating bar,
// and the window changes that go with each.

import { SPLASH_COMPLETED_KEY, type MainViewState } from './viewSelection';
import type { EngineCommandFn, InvokeFn } from '../lib/api';
import type { WindowCommand } from '../lib/contract';
import { toAppError } from '../lib/api';

export const WIZARD_MIN_SIZE = { width: 480, height: 560 } as const;
export const WIZARD_SIZE = { width: 600, height: 720 } as const;
/** The hidden settings window is created this long after the bar shows. */
export const SETTINGS_PRECREATE_DELAY_MS = 1500;

/** The wizard's flow and step, which the onboarding store keeps. */
export interface WizardState {
  flow: 'full' | 'model';
  step: number;
}

/** What later parts of the interface plug into the transitions. */
export interface MainWindowHooks {
  /** Persists the finished setup (chosen model, onboarding_completed). */
  persistCompletion?(): Promise<void>;
  /** Shown when the completion could not be saved. */
  completionFailed?(error: unknown): void;
  /** Raised while the bar changes size, so it keeps its tooltip closed. */
  setModeSwitching?(on: boolean): void;
  /** Lets the bar show its first-use hint. */
  markFirstUse?(): void;
  /** Switches the window to the floating bar's size and place. */
  switchToFloatingSize?(): Promise<void>;
  enableNotifications?(): void;
  /** Creates the settings window in advance, hidden. */
  preCreateSettings?(): void;
  /** Stops tracking the bar's position and saves it at once. */
  saveBarPosition?(): Promise<void>;
}

export interface MainWindowDeps {
  invoke: InvokeFn;
  engineCommand: EngineCommandFn;
  logWarn(message: string, context?: Record<string, unknown>): void;
  logError(message: string, context?: Record<string, unknown>): void;
  session: { setItem(key: string, value: string): void } | null;
  view: { get(): MainViewState; set(view: MainViewState): void };
  automatedRun(): boolean;
  /** The onboarding store (its flow and step). */
  wizard: WizardState;
  schedule?(fn: () => void, ms: number): () => void;
  hooks?: MainWindowHooks;
}

const defaultSchedule = (fn: () => void, ms: number) => {
  const id = setTimeout(fn, ms);
  return () => clearTimeout(id);
};

export function createMainWindow(deps: MainWindowDeps) {
  const hooks = deps.hooks ?? {};
  const schedule = deps.schedule ?? defaultSchedule;
  const wizard = deps.wizard;
  let cancelPrecreate: (() => void) | null = null;

  const windowCall = (command: WindowCommand, args: Record<string, unknown> = {}) =>
    deps.invoke(`plugin:window|${command}`, args as never);

  // The window's mode changes run one after another. Each drives the same
  // window through calls it awaits (the bar's size switch waits for the
  // window's answers), so one asked for meanwhile would interleave its
  // calls with the running one's: a wizard asked for while the splash still
  // turned into the bar kept the splash's place, partly off the screen.
  let lastChange: Promise<void> = Promise.resolve();
  function inTurn(change: () => Promise<void>): Promise<void> {
    const run = lastChange.then(change);
    lastChange = run.catch(() => {
      // A failed change was reported by its caller; the next one still runs.
    });
    return run;
  }

  function reportWizard(active: boolean): void {
    deps.engineCommand('set_wizard_active', { active }).catch(() => {
      deps.logWarn('Failed to report wizard state to backend', { component: 'App' });
    });
  }

  // The back end is told whenever the window is in the wizard or the bar.
  function setView(view: MainViewState): void {
    const before = deps.view.get();
    deps.view.set(view);
    if (view !== before && (view === 'onboarding' || view === 'floating')) reportWizard(view === 'onboarding');
  }

  /** Tells the back end the view a reloaded page starts in. */
  function announceView(): void {
    const view = deps.view.get();
    if (view === 'onboarding' || view === 'floating') reportWizard(view === 'onboarding');
  }

  /**
   * The bar leaves the window always on top, out of the taskbar and unable to
   * take the focus; the wizard needs the keyboard, so these go back to an
   * ordinary window (no-activate stays on in automated runs).
   */
  async function ordinaryWindowStyles(): Promise<void> {
    if (!deps.automatedRun()) await deps.invoke('set_window_no_activate', { enabled: false }).catch(logStep('set_window_no_activate'));
    await deps.invoke('set_window_topmost', { enabled: false }).catch(logStep('set_window_topmost'));
    await windowCall('set_skip_taskbar', { value: false }).catch(logStep('set_skip_taskbar'));
  }

  async function switchToWizard(): Promise<void> {
    // Leaving the bar: its place is kept, and the wizard's own moves (its
    // centring) are not saved as the bar's place.
    if (deps.view.get() === 'floating') {
      try {
        await hooks.saveBarPosition?.();
      } catch (error) {
        logStep('save position')(error);
      }
    }
    setView('onboarding');
    await ordinaryWindowStyles();
    await windowCall('set_resizable', { value: true }).catch(logStep('set_resizable'));
    try {
      await windowCall('set_min_size', { value: { ...WIZARD_MIN_SIZE } });
    } catch {
      deps.logWarn('setMinSize failed (ACL?), continuing', { component: 'App' });
    }
    await windowCall('set_size', { value: { ...WIZARD_SIZE } }).catch(logStep('set_size'));
    await windowCall('center').catch(logStep('center'));
    await windowCall('show').catch(logStep('show'));
  }

  async function switchToBar(): Promise<void> {
    hooks.setModeSwitching?.(true);
    setView('floating');
    await windowCall('set_resizable', { value: false }).catch(logStep('set_resizable'));
    await windowCall('set_min_size', { value: null }).catch(() => {
      // Without a minimum the bar is unaffected; nothing to report.
    });
    try {
      deps.session?.setItem(SPLASH_COMPLETED_KEY, 'true');
    } catch {
      // Blocked session storage: a reload shows the splash again.
    }
    try {
      await hooks.switchToFloatingSize?.();
    } finally {
      hooks.setModeSwitching?.(false);
    }
    hooks.enableNotifications?.();
    cancelPrecreate?.();
    cancelPrecreate = schedule(() => {
      cancelPrecreate = null;
      hooks.preCreateSettings?.();
    }, SETTINGS_PRECREATE_DELAY_MS);
  }

  const enterWizard = (): Promise<void> => inTurn(switchToWizard);
  const enterBar = (): Promise<void> => inTurn(switchToBar);

  function logStep(command: string) {
    return (error: unknown) =>
      deps.logError(`Window step ${command} failed: ${toAppError(error).message}`, {
        component: 'App',
      });
  }

  /** Wizard when no settings could be read or setup never finished, else the bar. */
  async function afterSplash(settings: Record<string, unknown> | null): Promise<void> {
    if (settings === null || settings.onboarding_completed !== true) await enterWizard();
    else await enterBar();
  }

  async function afterWizard(): Promise<void> {
    if (wizard.flow === 'model') {
      wizard.flow = 'full';
      await enterBar();
      return;
    }
    let failure: { error: unknown } | null = null;
    try {
      await hooks.persistCompletion?.();
    } catch (error) {
      deps.logError('Failed to persist onboarding completion', {
        component: 'App',
        error: toAppError(error).message,
      });
      failure = { error };
    }
    hooks.markFirstUse?.();
    await enterBar();
    // Reported from the bar: the wizard's toast area is gone by now.
    if (failure) hooks.completionFailed?.(failure.error);
  }

  async function focusUnlessAutomated(): Promise<void> {
    if (!deps.automatedRun()) await windowCall('set_focus').catch(logStep('set_focus'));
  }

  async function rerunOnboarding(): Promise<void> {
    wizard.step = 0;
    await enterWizard();
    await focusUnlessAutomated();
  }

  async function launchModelSetup(): Promise<void> {
    // Decided in its turn: a change still running may be the one into the wizard.
    let entered = false;
    await inTurn(async () => {
      if (deps.view.get() === 'onboarding') return;
      wizard.flow = 'model';
      wizard.step = 1;
      entered = true;
      await switchToWizard();
    });
    if (entered) await focusUnlessAutomated();
  }

  async function closeFromBar(): Promise<void> {
    try {
      await hooks.saveBarPosition?.();
    } catch (error) {
      logStep('save position')(error);
    }
    try {
      await deps.invoke('exit_app');
    } catch {
      await windowCall('close').catch(logStep('close'));
    }
  }

  function dispose(): void {
    cancelPrecreate?.();
    cancelPrecreate = null;
  }

  return { setView, announceView, enterWizard, enterBar, afterSplash, afterWizard, rerunOnboarding, launchModelSetup, closeFromBar, dispose };
}

export type MainWindow = ReturnType<typeof createMainWindow>;
