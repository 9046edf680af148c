// The floating bar's notices and the tooltip window that shows them: which
// notice shows (model load error, model loading, download, file progress,
// first-use hint, crash notice, CPU offer, voice-command result, silence
// notice, live preview, then a warning or error notification), when the
// tooltip opens, updates, fades and goes, and each notice's lifetime.
//
// The bar hands in its state as a plain snapshot (`update`) and forwards a
// few moments (pointer, drag, silence notice, CPU offer); the controller
// listens to the back end's and the tooltip's events itself.

import type { NoticeSeverity, TooltipContent, Translate } from './tooltipContent';
import type { EngineCommandFn, InvokeFn, ListenFn } from '../lib/api';
import { toAppError } from '../lib/api';
import { isFolderShownInstead } from '../lib/ipc';

/** The tooltip page's click on a redirected notification's action button. */
export const TOOLTIP_ACTION_EVENT = 'tooltip:action';

interface Notification {
  message: string;
  severity: NoticeSeverity;
  lifetimeMs: number;
  action?: NoticeAction;
}

/** A notification's button: its label and what a click does (in the bar's page). */
export interface NoticeAction {
  label: string;
  onClick(): void;
}

export type BarState = 'idle' | 'recording' | 'processing';

export interface RunningDownload {
  model_id: string;
  percent: number;
  speed_mbps: number;
  eta_seconds: number;
}

/** What the bar knows, as the controller reads it. */
export interface BarSnapshot {
  barState: BarState;
  /** A model is loading; its name and load percent when known. */
  modelLoading: boolean;
  loadingModel: string;
  loadPercent: number | null;
  /** Whole seconds the model has been loading (the bar's counter). */
  loadingSeconds: number;
  downloads: readonly RunningDownload[];
  loadError: { model: string; error: string } | null;
  /** The UI event bv:model_busy's flag. */
  modelBusy: boolean;
  /** A file being transcribed: the highest percent seen (only while transcribing, above 0) and the seconds so far. */
  fileProcessing: { percent: number | null; seconds: number } | null;
  /** The main window is switching modes. */
  modeSwitching: boolean;
  errorOverlay: boolean;
  /** "Press {hotkey} to dictate" with the bar's hotkey label. */
  hintText: string;
  llmAutoPostprocess: boolean;
  /** A model, a microphone and a hotkey are there: the first-use hint may say dictation is ready. */
  canDictate: boolean;
}

export const IDLE_BAR: BarSnapshot = {
  barState: 'idle',
  modelLoading: false,
  loadingModel: '',
  loadPercent: null,
  loadingSeconds: 0,
  downloads: [],
  loadError: null,
  modelBusy: false,
  fileProcessing: null,
  modeSwitching: false,
  errorOverlay: false,
  hintText: '',
  llmAutoPostprocess: false,
  canDictate: true,
};

/** The tooltip window as the controller drives it. */
export interface TooltipWindowPort {
  open(content: TooltipContent): Promise<void>;
  update(content: TooltipContent): Promise<unknown>;
  hide(): Promise<unknown>;
  destroy(): Promise<unknown>;
  cleanupOrphans(): Promise<void>;
}

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface BarTooltipDeps {
  window: TooltipWindowPort;
  listen: ListenFn;
  invoke: InvokeFn;
  engineCommand: EngineCommandFn;
  /** Starts the download of a model (the model store's download). */
  downloadModel(modelId: string): Promise<unknown>;
  /** Clears the pending model load error (the model store's). */
  clearLoadError(): void;
  t: Translate;
  clock?: Clock;
  log: { warn(message: string, context?: Record<string, unknown>): void; error(message: string, context?: Record<string, unknown>): void };
}

export const NOTICE_MS = {
  activityOffDelay: 600,
  autoOpenInterval: 5000,
  destroyWatchdog: 3000,
  loadErrorShown: 8000,
  hideBeforeDestroy: 200,
  previewPaused: 2500,
  previewDropAfterIdle: 800,
  voiceCommand: 1500,
  silence: 5000,
  coachDelay: 700,
  coachDragRetry: 500,
  coachLifetime: 6000,
  crashDelay: 1200,
  crashRetry: 1500,
  crashLifetime: 14000,
  cpuRetry: 1500,
  cpuLifetime: 20000,
} as const;

/** Seconds of loading after which the hint names them. */
export const LOADING_SECONDS_HINT = 2;

const SYSTEM_CLOCK: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

interface Preview {
  committed: string;
  pending: string;
  silent: boolean;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** m:ss of whole seconds. */
export function minutesSeconds(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function createBarTooltipControl(deps: BarTooltipDeps) {
  const clock = deps.clock ?? SYSTEM_CLOCK;
  let bar: BarSnapshot = { ...IDLE_BAR };

  // One timer per purpose; a newer notice of the same kind restarts its own.
  const timers = new Map<string, unknown>();
  const after = (name: string, ms: number, fn: () => void) => {
    cancel(name);
    timers.set(
      name,
      clock.setTimeout(() => {
        timers.delete(name);
        fn();
      }, ms),
    );
  };
  const cancel = (name: string) => {
    if (timers.has(name)) clock.clearTimeout(timers.get(name));
    timers.delete(name);
  };

  // Model activity follows its raw value up at once and down after 600 ms.
  let modelActivity = false;
  let lastModelContent: TooltipContent | null = null;

  // Notices.
  let coach = false;
  let coachDone = false;
  let crash = false;
  let crashWanted = false;
  let cpuTarget: string | null = null;
  let cpuTaken = false;
  let voiceCommand: { label: string; success: boolean } | null = null;
  // The reason of the silence notice shown; its text is worded when shown, in the language of that moment.
  let silenceReason: unknown = null;
  let silenceShown = false;
  // The notification shown, and those raised while it showed: each waits its
  // turn, so a later one never hides an earlier one before it was seen.
  let notification: Notification | null = null;
  const laterNotifications: Notification[] = [];
  let preview: Preview | null = null;
  let previewHeld = false;
  let captionOverride: string | null = null;
  let dragging = false;

  // The window.
  let exists = false;
  let opened = false;
  let creating = false;
  let fading = false;
  let lastAutoOpen = Number.NEGATIVE_INFINITY;
  let lastSent = '';
  let shownContent: TooltipContent | null = null;
  let disposed = false;

  const idle = () => bar.barState === 'idle';
  const rawModelActivity = () => bar.modelLoading || bar.downloads.length > 0 || bar.loadError !== null || bar.modelBusy;
  const previewShown = () => preview !== null && (bar.barState === 'recording' || previewHeld);

  function silenceText(reason: unknown): string {
    if (reason === 'too_short') return deps.t('floating_bar.dictation_too_short');
    if (reason === 'no_model') return deps.t('floating_bar.not_ready_model');
    return deps.t('onboarding.mic_device_silent');
  }

  function modelContent(): TooltipContent | null {
    if (bar.loadError) return { type: 'error', model: bar.loadError.model, error: bar.loadError.error };
    if (bar.modelLoading || bar.modelBusy) {
      const busyHint =
        bar.loadingSeconds >= LOADING_SECONDS_HINT
          ? deps.t('errors.model_loading_for', { seconds: bar.loadingSeconds })
          : deps.t('floating_bar.model_loading_wait');
      return { type: 'loading', model: bar.loadingModel, percent: Math.round(bar.loadPercent ?? 0), busyHint };
    }
    const download = bar.downloads[0];
    if (download) {
      return {
        type: 'downloading',
        model: download.model_id,
        percent: Math.round(download.percent),
        speed: download.speed_mbps,
        eta: download.eta_seconds,
      };
    }
    return null;
  }

  /** The first notice that applies, in the tooltip's order. */
  function content(): TooltipContent | null {
    if (modelActivity) {
      const model = modelContent();
      if (model) lastModelContent = model;
      if (lastModelContent) return lastModelContent;
    }
    if (bar.fileProcessing) {
      const { percent, seconds } = bar.fileProcessing;
      return percent !== null && percent > 0
        ? { type: 'processing', percent: Math.round(percent) }
        : { type: 'processing', elapsed: minutesSeconds(seconds) };
    }
    if (coach) return { type: 'coach', text: bar.hintText };
    if (crash) return { type: 'crash' };
    if (cpuTarget !== null) return { type: 'cpudowngrade', target: cpuTarget };
    if (voiceCommand) return { type: 'voicecmd', model: voiceCommand.label, success: voiceCommand.success };
    if (silenceShown) return { type: 'error', model: '', error: silenceText(silenceReason) };
    if (preview && previewShown()) {
      const caption = captionOverride ?? (bar.llmAutoPostprocess ? deps.t('floating_bar.preview_hint_draft') : '');
      return { type: 'partial', text: preview.committed, pending: preview.pending, silent: preview.silent, caption };
    }
    if (notification !== null) {
      const { message, severity, action } = notification;
      return action
        ? { type: 'error', model: '', error: message, action: action.label, notice: severity }
        : { type: 'error', model: '', error: message, notice: severity };
    }
    return null;
  }

  const wanted = () =>
    modelActivity ||
    coach ||
    voiceCommand !== null ||
    crash ||
    cpuTarget !== null ||
    previewShown() ||
    silenceShown ||
    bar.fileProcessing !== null ||
    notification !== null;

  const wantedWhenIdle = () =>
    ((modelActivity || coach || crash || cpuTarget !== null) && idle()) ||
    voiceCommand !== null ||
    previewShown() ||
    silenceShown ||
    bar.fileProcessing !== null ||
    notification !== null;

  /** Counts the tooltips begun, so a late destroy can tell a newer one exists. */
  let tooltipsBegun = 0;

  /** A load error is shown for a while, then cleared and its tooltip closed. */
  function closeLoadErrorLater(): void {
    after('loadError', NOTICE_MS.loadErrorShown, () => {
      deps.clearLoadError();
      void destroyTooltip();
    });
  }

  async function openTooltip(): Promise<void> {
    const shown = content();
    if (shown === null || !wanted() || exists || creating || bar.modeSwitching || disposed) return;
    creating = true;
    tooltipsBegun++;
    // The watchdog of an earlier tooltip must not take this one.
    cancel('watchdog');
    try {
      await deps.window.cleanupOrphans();
      if (disposed) return;
      exists = true;
      await deps.window.open(shown);
      opened = true;
      shownContent = shown;
      lastSent = JSON.stringify(shown);
      if (shown.type === 'error' && bar.loadError !== null) closeLoadErrorLater();
    } catch (e) {
      deps.log.warn('[Tooltip] failed to open', { error: toAppError(e).message });
      exists = false;
      opened = false;
      void deps.window.cleanupOrphans();
    } finally {
      creating = false;
    }
    if (!disposed) evaluate();
  }

  async function destroyTooltip(): Promise<void> {
    cancel('fade');
    cancel('loadError');
    fading = false;
    const had = exists;
    exists = false;
    opened = false;
    shownContent = null;
    lastSent = '';
    lastAutoOpen = Number.NEGATIVE_INFINITY;
    if (!had) return;
    const begunBefore = tooltipsBegun;
    await deps.window.destroy().catch(() => {
      // The watchdog and the clean-up below try again.
    });
    // When the destroy is answered after the next tooltip began, the window
    // labelled "tooltip" is that new one: cleaning up now would take it.
    if (tooltipsBegun !== begunBefore) return;
    after('watchdog', NOTICE_MS.destroyWatchdog, () => void deps.window.cleanupOrphans());
    await deps.window.cleanupOrphans();
  }

  /** Re-evaluates the tooltip after any change. */
  function evaluate(): void {
    if (disposed) return;
    if (bar.modeSwitching) {
      if (exists && !creating) void destroyTooltip();
      return;
    }
    if (exists && opened && !creating) {
      if (!wanted()) {
        if (!fading) void destroyTooltip();
        return;
      }
      const now = content();
      const serialised = JSON.stringify(now);
      if (now && serialised !== lastSent && now.type !== 'coach' && now.type !== 'crash') {
        lastSent = serialised;
        shownContent = now;
        void deps.window.update(now).catch(() => {
          // The next change sends the whole record again.
        });
        // A load error that replaces what an open tooltip showed (a download
        // whose automatic load failed) closes like one that opened it.
        if (now.type === 'error' && bar.loadError !== null && !timers.has('loadError')) closeLoadErrorLater();
      }
      return;
    }
    if (!exists && !creating && !dragging && wantedWhenIdle() && clock.now() - lastAutoOpen >= NOTICE_MS.autoOpenInterval) {
      lastAutoOpen = clock.now();
      void openTooltip();
    }
  }

  function followModelActivity(): void {
    const raw = rawModelActivity();
    if (raw) {
      cancel('activityOff');
      if (!modelActivity) {
        modelActivity = true;
        onModelActivityBegins();
      }
    } else if (modelActivity && !timers.has('activityOff')) {
      after('activityOff', NOTICE_MS.activityOffDelay, () => {
        modelActivity = false;
        lastModelContent = null;
        evaluate();
      });
    }
  }

  function onModelActivityBegins(): void {
    if (coach) closeCoach();
    if (crash) {
      // Hidden while the model is busy, and tried again later.
      crash = false;
      cancel('crashLifetime');
      after('crashRetry', NOTICE_MS.crashRetry, tryShowCrash);
    }
  }

  function onStateChange(previous: BarState, next: BarState): void {
    if (next !== 'idle') {
      if (coach) closeCoach();
      coachDone = true;
      crash = false;
      crashWanted = false;
      cancel('crashRetry');
      cancel('crashLifetime');
    }
    if (next === 'recording') {
      previewHeld = false;
      cancel('previewDrop');
    }
    if (previous === 'recording' && next !== 'recording') {
      if (preview && (preview.committed !== '' || preview.pending !== '')) previewHeld = true;
      else preview = null;
    }
    if (next === 'idle' && previewHeld && !bar.errorOverlay) {
      after('previewDrop', NOTICE_MS.previewDropAfterIdle, () => {
        previewHeld = false;
        preview = null;
        evaluate();
      });
    }
  }

  function onLivePreview(payload: unknown): void {
    const p = (payload ?? {}) as Record<string, unknown>;
    const recording = bar.barState === 'recording';
    if (p.active === true && recording) {
      preview = { committed: text(p.committed), pending: text(p.pending), silent: p.silent === true };
    } else if (p.active !== true && recording && p.reason !== 'ended' && preview !== null) {
      captionOverride = deps.t('floating_bar.preview_paused');
      after('previewPaused', NOTICE_MS.previewPaused, () => {
        captionOverride = null;
        if (bar.barState === 'recording') preview = null;
        evaluate();
      });
    } else if (p.active !== true && !previewHeld) {
      preview = null;
    }
    evaluate();
  }

  function onVoiceCommand(payload: unknown): void {
    const p = (payload ?? {}) as Record<string, unknown>;
    voiceCommand = { label: text(p.phrase) || text(p.command_id) || '?', success: p.success === true };
    after('voiceCommand', NOTICE_MS.voiceCommand, () => {
      voiceCommand = null;
      evaluate();
    });
    evaluate();
  }

  function closeCoach(): void {
    coach = false;
    cancel('coachLifetime');
  }

  function tryShowCoach(): void {
    if (coachDone) return;
    if (dragging) {
      after('coach', NOTICE_MS.coachDragRetry, tryShowCoach);
      return;
    }
    coachDone = true;
    if (modelActivity || !idle() || exists || !bar.canDictate) return;
    coach = true;
    after('coachLifetime', NOTICE_MS.coachLifetime, () => {
      coach = false;
      evaluate();
    });
    evaluate();
  }

  function tryShowCrash(): void {
    if (!crashWanted) return;
    if (modelActivity || coach || !idle() || exists) {
      after('crashRetry', NOTICE_MS.crashRetry, tryShowCrash);
      return;
    }
    crash = true;
    after('crashLifetime', NOTICE_MS.crashLifetime, closeCrash);
    evaluate();
  }

  function closeCrash(): void {
    crash = false;
    crashWanted = false;
    cancel('crashRetry');
    cancel('crashLifetime');
    evaluate();
  }

  let pendingCpuTarget: string | null = null;
  function tryShowCpu(): void {
    if (pendingCpuTarget === null) return;
    if (modelActivity || coach || crash || !idle() || exists || bar.modeSwitching) {
      after('cpuRetry', NOTICE_MS.cpuRetry, tryShowCpu);
      return;
    }
    cpuTarget = pendingCpuTarget;
    pendingCpuTarget = null;
    after('cpuLifetime', NOTICE_MS.cpuLifetime, closeCpu);
    evaluate();
  }

  function closeCpu(): void {
    cpuTarget = null;
    pendingCpuTarget = null;
    cancel('cpuRetry');
    cancel('cpuLifetime');
    evaluate();
  }

  const subscriptions: (() => void)[] = [];

  /** Shows the next waiting notification for its lifetime, or none. */
  function showNextNotification(): void {
    notification = laterNotifications.shift() ?? null;
    if (notification === null) return;
    after('notification', notification.lifetimeMs, () => {
      showNextNotification();
      evaluate();
    });
  }

  return {
    /** Subscribes to the events and schedules the first-use hint (with coachMark) or asks for the crash notice. */
    mount({ coachMark }: { coachMark: boolean }): void {
      void deps.window.cleanupOrphans();
      subscriptions.push(
        deps.listen('bv:live_preview', onLivePreview),
        deps.listen('bv:voice_command_executed', onVoiceCommand),
        deps.listen('coach:dismiss', () => {
          closeCoach();
          evaluate();
        }),
        deps.listen('crash:dismiss', closeCrash),
        deps.listen(TOOLTIP_ACTION_EVENT, () => {
          const action = notification?.action;
          if (!action) return;
          cancel('notification');
          showNextNotification();
          evaluate();
          action.onClick();
        }),
        deps.listen('crash:showlog', () => {
          void deps.engineCommand('open_logs_folder', {}).catch((e: unknown) => {
            if (!isFolderShownInstead(e)) deps.log.error('open_logs_folder failed', { error: toAppError(e).message });
          });
          closeCrash();
        }),
        deps.listen('cpudg:dismiss', closeCpu),
        deps.listen('cpudg:download', () => {
          const target = cpuTarget;
          closeCpu();
          if (target !== null) {
            void deps.downloadModel(target).catch((e: unknown) => deps.log.warn('cpu-downgrade download failed', { error: toAppError(e).message }));
          }
        }),
      );
      if (coachMark) {
        after('coach', NOTICE_MS.coachDelay, tryShowCoach);
      } else {
        void deps
          .invoke('crashed_last_run')
          .then((crashed) => {
            if (crashed !== true || disposed) return;
            crashWanted = true;
            after('crashRetry', NOTICE_MS.crashDelay, tryShowCrash);
          })
          .catch(() => {
            // No crash notice without an answer.
          });
      }
    },

    /** The bar's state after any change. */
    update(next: Partial<BarSnapshot>): void {
      const previous = bar.barState;
      bar = { ...bar, ...next };
      followModelActivity();
      if (next.barState !== undefined && next.barState !== previous) onStateChange(previous, next.barState);
      evaluate();
    },

    /** The pointer entered the bar: with model activity while idle the tooltip opens with the model state. */
    pointerEntered(): void {
      if (modelActivity && idle() && !exists && !creating) void openTooltip();
    },

    /** A click while the bar is idle with model activity: opens the tooltip instead of recording. */
    openForModelState(): void {
      if (modelActivity && idle() && !exists && !creating) void openTooltip();
    },

    /** The pointer left the bar: the hint closes; a tooltip nothing wants fades and goes 200 ms later. */
    pointerLeft(): void {
      if (coach) closeCoach();
      if (exists && opened && !wanted()) {
        fading = true;
        void deps.window.hide().catch(() => {});
        after('fade', NOTICE_MS.hideBeforeDestroy, () => void destroyTooltip());
        return;
      }
      evaluate();
    },

    /** The bar is being dragged (its tooltip closes) or the drag ended (it reopens when wanted when idle). */
    setDragging(on: boolean): void {
      dragging = on;
      if (on) {
        if (exists) void destroyTooltip();
        return;
      }
      if (wantedWhenIdle() && !exists && !creating) void openTooltip();
    },

    /** The dictation store recorded a new silence notice with this reason. */
    showSilence(reason: unknown): void {
      silenceReason = reason;
      silenceShown = true;
      after('silence', NOTICE_MS.silence, () => {
        silenceShown = false;
        evaluate();
      });
      evaluate();
    },

    /** The page's language changed: a shown notice worded by the bar is sent again in the new one. */
    languageChanged(): void {
      evaluate();
    },

    /** The model store holds a CPU-downgrade offer; taken once per bar life. Answers whether it was taken. */
    offerCpuDowngrade(target: string): boolean {
      if (cpuTaken) return false;
      cpuTaken = true;
      pendingCpuTarget = target;
      tryShowCpu();
      return true;
    },

    /**
     * A warning or error notification while the bar is the main window's
     * view: shown for its lifetime, with its action's button when it has one.
     */
    showNotification(message: string, severity: NoticeSeverity, lifetimeMs: number, action?: NoticeAction): void {
      // The same text again while it shows or waits adds nothing.
      if ([notification, ...laterNotifications].some((n) => n?.message === message)) return;
      laterNotifications.push(action ? { message, severity, lifetimeMs, action } : { message, severity, lifetimeMs });
      if (notification === null) showNextNotification();
      evaluate();
    },

    /** Closes the tooltip now (the bar moves to the cursor's monitor). */
    close(): Promise<void> {
      return destroyTooltip();
    },

    /** What the tooltip shows or would show now; null when nothing. */
    current(): TooltipContent | null {
      return shownContent ?? content();
    },

    isOpen: () => exists && opened,

    destroy(): void {
      disposed = true;
      for (const unlisten of subscriptions.splice(0)) unlisten();
      for (const name of [...timers.keys()]) cancel(name);
      laterNotifications.length = 0;
      const had = exists;
      exists = false;
      if (had) void deps.window.destroy().catch(() => {});
    },
  };
}

export type BarTooltipControl = ReturnType<typeof createBarTooltipControl>;
