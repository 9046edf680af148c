// The floating bar's behaviour: the recording controller, click-through, the
// tooltip window, the context menu and file transcription built for one bar,
// the state the bar shows and its actions. FloatingBar.svelte only draws it;
// the element of the pill and the error overlay (which its dismiss button
// clears) stay the view's and come in through `view`.

import { onMount, untrack } from 'svelte';
import type { AppEvent } from '../../lib/contract';
import { engineCommand, invoke, listen, onBackendEvent } from '../../lib/api';
import { automatedRun } from '../../app/automatedRun';
import { logger } from '../../app/logger';
import { notifyError, notifyWarning, notifyWithAction, redirectNotices } from '../../app/notifications';
import { friendlyError } from '../../lib/errorWording';
import { BACKEND_EVENTS, UI_EVENTS } from '../../lib/events';
import { locale, t } from '../../lib/i18n';
import { createBarTooltipControl } from '../../popups/barTooltipControl';
import { barMenuAnswers, createContextMenuManager } from '../../popups/contextMenuManager';
import { createTooltipWindow } from '../../popups/tooltipWindow';
import { dictationStore, modelStore } from '../../stores/pageStores';
import { settingsStore } from '../../stores/settings.svelte';
import { currentTheme } from '../../stores/theme';
import { windowHandle, windowLabels } from '../windowApi';
import {
  barUnseen,
  busyKind,
  busyPercent,
  busyTitle,
  COPIED_MS,
  createDelayedFall,
  hotkeyLabel,
  LLM_STUCK_MS,
  micTitle,
  MODEL_ACTIVITY_FALL_MS,
  rawModelActivity,
  READINESS_HINT_DELAY_MS,
  READINESS_HINT_MS,
  readinessMessage,
  easeGlowLevel,
  GLOW_ENTRY_MS,
  recordingGlow,
  stopButtonWanted,
  SUCCESS_FLASH_MS,
  timerPosition,
  type BarState,
} from './barDerived';
import type { BarPlacement } from './barPlacement';
import { createClickThrough, screenToPage } from './barPlacement';
import { chooseBarFiles } from './barFileHandOver';
import { RecordingController } from './recordingController';
import { createPageFileTranscription } from '../transcription/pageFileTranscription';
import { setBarFileChooser } from './barFileHandOver';
import { createFileProgress } from './fileProgress';

/** Bar timings not shared with other modules. */
const CLICK_THROUGH_RETRY_MS = 500;
/** The microphone button's size and the in-bar waveform's width, in CSS pixels. */
export const MIC_SIZE = 30;
export const IN_BAR_WAVE_WIDTH = 48;

/** What the page's properties tell the bar, read when used. */
export interface FloatingBarProps {
  coachMark(): boolean;
  modeSwitching(): boolean;
  updateKnown(): boolean;
  placement(): BarPlacement | null;
  openSettings(section?: string): void;
}

/** The parts of the bar that the view owns. */
export interface FloatingBarView {
  /** The pill element (null until it is drawn). */
  pill(): HTMLElement | null;
  /** The error shown over the idle bar, null when none. */
  errorOverlay: { get(): string | null; set(text: string | null): void };
}

/** Builds one bar's controllers and state; call while the bar component initialises (it registers effects and onMount). */
export function createFloatingBar(bar: FloatingBarProps, view: FloatingBarView) {

  const log = {
    warn: (message: string, context?: Record<string, unknown>) => logger.warn(message, { component: 'FloatingBar', ...context }),
    error: (message: string, context?: Record<string, unknown>) => logger.error(message, { component: 'FloatingBar', ...context }),
  };
  const ownWindow = windowHandle(invoke);
  const timers = new Set<ReturnType<typeof setTimeout>>();
  function later(fn: () => void, ms: number): ReturnType<typeof setTimeout> {
    const id = setTimeout(() => {
      timers.delete(id);
      fn();
    }, ms);
    timers.add(id);
    return id;
  }
  function cancel(id: ReturnType<typeof setTimeout> | null): null {
    if (id !== null) {
      clearTimeout(id);
      timers.delete(id);
    }
    return null;
  }

  // State from the controller.
  let barState = $state<BarState>('idle');
  let level = $state(0);
  let lastError = $state('');
  let copied = $state(false);
  let success = $state(false);
  let dragging = $state(false);
  let modelBusy = $state(false);
  let llmActive = $state(false);
  let llmSeconds = $state(0);
  let recordingSeconds = $state(0);
  let batch = $state<{ current: number; total: number } | null>(null);
  let modelActivity = $state(false);
  let loadingSeconds = $state(0);

  const controller = new RecordingController({
    dictation: dictationStore,
    engineCommand,
    listen: onBackendEvent,
    window: { show: () => ownWindow.show(), hide: () => ownWindow.hide() },
    setTopmost: (on) => invoke('set_window_topmost', { enabled: on }),
    toastError: (error, modelError) => {
      const message = typeof error === 'string' ? error : friendlyError(error);
      if (modelError) notifyWithAction(message, 'error', { label: t('models.open_model_settings'), onClick: () => bar.openSettings('model') });
      else notifyError(message);
    },
    errorText: () => t('common.error'),
    setTimer: (fn, ms) => later(fn, ms),
    clearTimer: (id) => cancel(id as ReturnType<typeof setTimeout>),
    setRepeating: (fn, ms) => setInterval(fn, ms),
    clearRepeating: (id) => clearInterval(id as ReturnType<typeof setInterval>),
    log,
  });

  const clickThrough = createClickThrough({
    setIgnoreCursor: (on) => invoke('plugin:window|set_ignore_cursor_events', { value: on }),
    cursorInWindow: async () => {
      const [cursor, origin, physical] = await Promise.all([
        invoke('plugin:window|cursor_position'),
        invoke('plugin:window|inner_position'),
        ownWindow.innerSize(),
      ]);
      return screenToPage(cursor, origin, physical, { width: window.innerWidth, height: window.innerHeight });
    },
    pillRect: () => {
      const r = view.pill()?.getBoundingClientRect();
      return r ? { left: r.left, top: r.top, right: r.right, bottom: r.bottom } : null;
    },
    windowSize: () => ({ width: window.innerWidth, height: window.innerHeight }),
    dragging: () => dragging,
    setRepeating: (fn, ms) => setInterval(fn, ms),
    clearRepeating: (id) => clearInterval(id as ReturnType<typeof setInterval>),
    log,
  });

  function pillBox(): DOMRect | null {
    return view.pill()?.getBoundingClientRect() ?? null;
  }
  const emit = (event: AppEvent, payload: unknown) => invoke('plugin:event|emit', { event, payload });
  const popupLog = (component: string) => ({
    info: (message: string, context?: Record<string, unknown>) => logger.info(message, { component, ...context }),
    warn: (message: string, context?: Record<string, unknown>) => logger.warn(message, { component, ...context }),
    error: (message: string, context?: Record<string, unknown>) => logger.error(message, { component, ...context }),
  });

  // The tooltip window over the pill and what it shows.
  const tips = createBarTooltipControl({
    window: createTooltipWindow({
      invoke,
      emit,
      pillRect: pillBox,
      pageWidth: () => window.innerWidth,
      settings: () => settingsStore.currentSettings ?? {},
      look: () => {
        const style = getComputedStyle(document.documentElement);
        return {
          accent: style.getPropertyValue('--bv-accent').trim(),
          accentText: style.getPropertyValue('--bv-accent-text').trim(),
          theme: currentTheme(),
        };
      },
      t,
      wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
      log: popupLog('Tooltip'),
    }),
    listen,
    invoke,
    engineCommand,
    downloadModel: (id) => modelStore.downloadModel(id),
    clearLoadError: () => modelStore.clearLoadError(),
    t,
    log: popupLog('Tooltip'),
  });

  // The right-click menu and the bar's answers to its actions.
  const menu = createContextMenuManager({
    invoke,
    listen,
    pillRect: pillBox,
    pageWidth: () => window.innerWidth,
    automatedRun: () => automatedRun.active,
    log: popupLog('ContextMenu'),
  });

  // Settings the bar reads.
  const settings = $derived(settingsStore.currentSettings ?? {});
  const scale = $derived(settingsStore.barScale);
  const timerAt = $derived(timerPosition(settings.recording_timer_position));
  const hotkey = $derived(hotkeyLabel(settings.hotkey_combination));
  const hintText = $derived(t('floating_bar.coach_text', { hotkey }));

  // Model activity and what the bar says about it.
  const modelInput = $derived({
    loadingModel: modelStore.loadingModel,
    downloads: modelStore.downloads,
    loadError: modelStore.loadError,
    modelBusy,
    loadingProgress: modelStore.loadingProgress,
  });
  // While nobody can see the bar its looping animations stand still: its
  // window hidden, a full-screen window over its monitor while it is idle
  // (it then hides), the screen saver on or the session locked.
  let pageHidden = $state(typeof document !== 'undefined' && document.visibilityState === 'hidden');
  let fullscreenOver = $state(false);
  let screenUnseen = $state(false);
  $effect(() => {
    const onVisibility = () => (pageHidden = document.visibilityState === 'hidden');
    document.addEventListener('visibilitychange', onVisibility);
    const stops = [
      onBackendEvent(BACKEND_EVENTS.FULLSCREEN_CHANGED, (payload) => (fullscreenOver = payload === true)),
      onBackendEvent(BACKEND_EVENTS.SCREEN_UNSEEN, (payload) => (screenUnseen = payload === true)),
    ];
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      for (const stop of stops) stop();
    };
  });

  const activityFall = createDelayedFall(MODEL_ACTIVITY_FALL_MS, (on) => (modelActivity = on), {
    set: (fn, ms) => later(fn, ms),
    clear: (id) => cancel(id as ReturnType<typeof setTimeout>),
  });
  $effect(() => activityFall.update(rawModelActivity(modelInput)));
  const kind = $derived(busyKind(modelInput));
  const percent = $derived(busyPercent(modelInput));
  const loadingNow = $derived(modelStore.loadingModel || modelBusy);
  $effect(() => {
    if (!loadingNow) {
      loadingSeconds = 0;
      return;
    }
    const tick = setInterval(() => (loadingSeconds += 1), 1000);
    return () => clearInterval(tick);
  });

  const idle = $derived(barState === 'idle');
  const sleeping = $derived(modelStore.sleeping && idle && !modelActivity);
  const readiness = $derived.by(() => {
    void settings;
    void modelStore.currentModelLoaded;
    void dictationStore.inputDevices;
    return readinessMessage(dictationStore.getReadiness(), modelActivity, t);
  });
  const title = $derived(
    idle && modelActivity ? busyTitle(kind, t) : micTitle({ readiness, sleeping, gpuFallback: modelStore.gpuFallbackActive, hotkey }, t),
  );
  const stopWanted = $derived(stopButtonWanted(barState, settings.show_stop_button, dictationStore.stopOnRelease));
  // While a recording runs, the pill's glow follows the level on the mic
  // wave's frames (glowFrame), eased in place of the pill's CSS transition,
  // which restarted at every level change and repainted the window at 60 Hz:
  // the wave and the glow now change in the same repaints. The first 300 ms
  // (the glow's entrance) and a recording without frames (reduced motion)
  // keep the transition.
  let glowLevel = $state(0);
  let glowLive = $state(false);
  let recordingSince = 0;
  $effect(() => {
    if (barState === 'recording') return;
    glowLevel = 0;
    glowLive = false;
    recordingSince = 0;
  });
  function glowFrame(elapsedMs: number): void {
    const now = performance.now();
    if (recordingSince === 0) recordingSince = now;
    glowLevel = easeGlowLevel(glowLevel, level, elapsedMs);
    if (!glowLive && now - recordingSince >= GLOW_ENTRY_MS) glowLive = true;
  }
  const glow = $derived(barState === 'recording' ? recordingGlow(glowLive ? glowLevel : level).style : undefined);
  const showErrorOverlay = $derived(idle && view.errorOverlay.get() !== null);
  const liveText = $derived(
    llmActive ? t('floating_bar.llm_enhancing') : barState === 'recording' ? t('floating_bar.status_recording') : barState === 'processing' ? t('floating_bar.processing') : '',
  );
  const statusDot = $derived.by((): { kind: string; label: string } | null => {
    if (modelActivity) return { kind: 'loading-dot', label: t('settings.model.loading_model') };
    if (bar.updateKnown()) return { kind: 'update-dot', label: t('updater.update_available_indicator') };
    if (modelStore.sleeping) return { kind: 'sleep-dot', label: t('floating_bar.model_sleeping') };
    if (modelStore.gpuFallbackActive) return { kind: 'cpu-dot', label: t('floating_bar.cpu_fallback_hint') };
    return null;
  });

  // File transcription: its errors show as the bar's error, its progress in the tooltip.
  const files = createPageFileTranscription();
  const fileProgress = createFileProgress();
  let fileSeconds = $state(0);
  $effect(() => {
    if (!dictationStore.isFileTranscribing) return;
    fileSeconds = 0;
    fileProgress.reset();
    const tick = setInterval(() => (fileSeconds += 1), 1000);
    return () => clearInterval(tick);
  });
  const fileProcessing = $derived(
    dictationStore.isFileTranscribing ? fileProgress.next(dictationStore.transcriptionProgress, fileSeconds) : null,
  );

  // The tooltip control follows the bar's state after every change.
  $effect(() => {
    const snapshot = {
      barState,
      modelLoading: modelStore.loadingModel,
      loadingModel: modelStore.loadingProgress?.model ?? modelStore.currentModel ?? '',
      loadPercent: modelStore.loadingProgress?.percent ?? null,
      loadingSeconds,
      downloads: Object.values(modelStore.downloads).map((d) => ({
        model_id: d.model_id,
        percent: d.percent,
        speed_mbps: d.speed_mbps,
        eta_seconds: d.eta_seconds,
      })),
      loadError: modelStore.loadError ? { ...modelStore.loadError } : null,
      modelBusy,
      fileProcessing,
      modeSwitching: bar.modeSwitching(),
      errorOverlay: view.errorOverlay.get() !== null,
      hintText,
      llmAutoPostprocess: settings.llm_auto_postprocess === true,
      canDictate: dictationStore.getReadiness().canRecord,
    };
    untrack(() => tips.update(snapshot));
  });

  // The bar state follows the store's flags.
  $effect(() => {
    void dictationStore.isRecording;
    void dictationStore.isTranscribing;
    controller.syncState();
  });

  function giveCursorBack(): void {
    clickThrough.release();
    invoke('plugin:window|set_ignore_cursor_events', { value: false }).catch(() => {
      later(() => void invoke('plugin:window|set_ignore_cursor_events', { value: false }).catch(() => {}), CLICK_THROUGH_RETRY_MS);
    });
  }

  function onStateChange(next: BarState): void {
    const previous = barState;
    barState = next;
    if (next === 'recording') {
      view.errorOverlay.set(null);
      if (previous !== 'recording' && settings.floating_bar_position_mode === 'follow_cursor') {
        void tips.close();
        void bar.placement()?.placeOnCursorMonitor();
      }
    }
    giveCursorBack();
  }

  // Recording and LLM timers.
  $effect(() => {
    if (barState !== 'recording') {
      recordingSeconds = 0;
      return;
    }
    recordingSeconds = 0;
    const tick = setInterval(() => (recordingSeconds += 1), 1000);
    return () => clearInterval(tick);
  });
  let llmStuck: ReturnType<typeof setTimeout> | null = null;
  $effect(() => {
    if (!llmActive) return;
    const tick = setInterval(() => (llmSeconds += 1), 1000);
    return () => clearInterval(tick);
  });
  function setLlm(active: boolean): void {
    llmStuck = cancel(llmStuck);
    llmActive = active;
    if (!active) return;
    llmSeconds = 0;
    llmStuck = later(() => (llmActive = false), LLM_STUCK_MS);
  }

  function cancelLlm(): void {
    setLlm(false);
    engineCommand('cancel_llm_postprocess').catch((e: unknown) => log.warn('cancel_llm_postprocess failed', { error: String(e) }));
  }

  // Readiness hint: once per bar life, when the message stays 2.5 s.
  let readinessHinted = false;
  $effect(() => {
    const message = readiness;
    if (message === null || readinessHinted) return;
    const id = later(() => {
      if (readiness === null || readinessHinted) return;
      readinessHinted = true;
      notifyWarning(readiness, { duration: READINESS_HINT_MS });
    }, READINESS_HINT_DELAY_MS);
    return () => cancel(id);
  });

  // A language switch words the tooltip's notice again.
  let wordedIn = locale.current;
  $effect(() => {
    const language = locale.current;
    if (language === wordedIn) return;
    wordedIn = language;
    untrack(() => tips.languageChanged());
  });

  // Silence notice: each new one shows in the tooltip.
  $effect(() => {
    const { at, reason } = dictationStore.silenceNotice;
    if (at === 0) return;
    untrack(() => tips.showSilence(reason));
  });

  // CPU-downgrade offer: the tooltip takes it once per bar life.
  $effect(() => {
    const offer = modelStore.cpuDowngradeOffer;
    if (offer === null) return;
    untrack(() => {
      if (tips.offerCpuDowngrade(offer.target)) modelStore.takeCpuDowngradeOffer();
    });
  });

  async function micClick(): Promise<void> {
    if (idle && modelActivity) {
      tips.openForModelState();
      return;
    }
    await controller.handleMicClick();
  }

  async function copyError(): Promise<void> {
    try {
      await navigator.clipboard.writeText(lastError);
      copied = true;
      later(() => (copied = false), COPIED_MS);
    } catch (e) {
      log.warn('Copying the error failed', { error: String(e) });
    }
  }

  function retryFromOverlay(): void {
    view.errorOverlay.set(null);
    void dictationStore.retryTranscription();
  }

  function startDrag(event: MouseEvent): void {
    // Only the primary button moves the bar: a right press on the handle
    // opens the menu, and a window move begun then would carry the bar on
    // with the pointer to the menu.
    if (event.button !== 0) return;
    event.preventDefault();
    dragging = true;
    tips.setDragging(true);
    ownWindow
      .startDragging()
      .catch((e: unknown) => log.error('Failed to start drag', { error: String(e) }))
      .finally(() => {
        dragging = false;
        tips.setDragging(false);
        invoke('set_window_topmost', { enabled: true }).catch(() => {});
      });
  }

  function onPointerMove(event: PointerEvent): void {
    clickThrough.onPointerMove({ x: event.clientX, y: event.clientY });
  }

  onMount(() => {
    controller.setCallbacks({
      onStateChange,
      onAudioLevelChange: (value) => (level = value),
      onError: (text) => {
        view.errorOverlay.set(text);
        lastError = text;
      },
    });
    controller.start();
    controller.syncState();
    files.setCallbacks({ onError: (text) => controller.setError(text) });
    setBarFileChooser(() => files.loadFile());
    document.addEventListener('pointermove', onPointerMove);
    const unlisten = [
      onBackendEvent(BACKEND_EVENTS.CLI_TOGGLE_RECORDING, () => void controller.handleMicClick()),
      onBackendEvent(BACKEND_EVENTS.TRANSCRIPTION_COMPLETED, (payload) => {
        const text: unknown = payload?.text;
        if (payload?.auto_insert !== true || payload.cancelled === true || typeof text !== 'string' || text.trim() === '' || view.errorOverlay.get() !== null) return;
        success = true;
        later(() => (success = false), SUCCESS_FLASH_MS);
      }),
      onBackendEvent(BACKEND_EVENTS.LLM_PROCESSING, (payload) => setLlm(payload?.active === true)),
      onBackendEvent(UI_EVENTS.MODEL_BUSY, (payload) => (modelBusy = payload?.active === true)),
      onBackendEvent(UI_EVENTS.BATCH_PROGRESS, (payload) => {
        const current: unknown = payload?.current;
        const total: unknown = payload?.total;
        batch = payload?.done !== true && typeof current === 'number' && typeof total === 'number' ? { current, total } : null;
      }),
    ];
    tips.mount({ coachMark: bar.coachMark() });
    redirectNotices((message, severity, lifetimeMs, action) => tips.showNotification(message, severity, lifetimeMs, action));
    menu.init();
    menu.setCallbacks(
      barMenuAnswers({
        engineCommand,
        emit,
        chooseFiles: chooseBarFiles,
        openSettings: (section) => bar.openSettings(section),
        aboutOpen: async () => (await windowLabels(invoke)).includes('about'),
        log: popupLog('ContextMenu'),
      }),
    );
    return () => {
      unlisten.forEach((stop) => stop());
      document.removeEventListener('pointermove', onPointerMove);
      giveCursorBack();
      controller.destroy();
      setBarFileChooser(null);
      void files.destroy();
      activityFall.dispose();
      for (const id of timers) clearTimeout(id);
      timers.clear();
      redirectNotices(null);
      tips.destroy();
      menu.destroy();
    };
  });

  return {
    controller,
    tips,
    menu,
    get barState() {
      return barState;
    },
    get level() {
      return level;
    },
    get copied() {
      return copied;
    },
    get success() {
      return success;
    },
    get llmActive() {
      return llmActive;
    },
    get llmSeconds() {
      return llmSeconds;
    },
    get recordingSeconds() {
      return recordingSeconds;
    },
    get batch() {
      return batch;
    },
    get modelActivity() {
      return modelActivity;
    },
    get pageHidden() {
      return pageHidden;
    },
    /** The bar's looping animations stand still: nobody can see them. */
    get animationsPaused() {
      return barUnseen({ pageHidden, screenUnseen, fullscreenOver, state: barState });
    },
    get settings() {
      return settings;
    },
    get scale() {
      return scale;
    },
    get timerAt() {
      return timerAt;
    },
    get kind() {
      return kind;
    },
    get percent() {
      return percent;
    },
    get idle() {
      return idle;
    },
    get readiness() {
      return readiness;
    },
    get title() {
      return title;
    },
    get stopWanted() {
      return stopWanted;
    },
    get glow() {
      return glow;
    },
    get glowLive() {
      return glowLive;
    },
    glowFrame,
    get showErrorOverlay() {
      return showErrorOverlay;
    },
    get liveText() {
      return liveText;
    },
    get statusDot() {
      return statusDot;
    },
    cancelLlm,
    micClick,
    copyError,
    retryFromOverlay,
    startDrag,
  };
}
