// The page's toasts: at most 20, newest first; each hides after its
// lifetime (hovering the area pauses every lifetime) and is removed a
// second after hiding.

export type ToastType = 'blank' | 'error' | 'success' | 'loading' | 'custom' | 'warning' | 'info';

export const MAX_TOASTS = 20;
export const REMOVE_AFTER_HIDE_MS = 1000;
/** Lifetimes by type when the caller gives none (null: until dismissed). */
export const DEFAULT_LIFETIME_MS: Readonly<Record<ToastType, number | null>> = {
  blank: 4000,
  error: 4000,
  custom: 4000,
  warning: 4000,
  info: 4000,
  success: 2000,
  loading: null,
};

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface Toast {
  id: string;
  type: ToastType;
  message: string;
  visible: boolean;
  createdAt: number;
  duration: number | null;
  pauseDuration: number;
  icon?: string;
  className?: string;
  action?: ToastAction;
}

export interface ToastOptions {
  id?: string;
  duration?: number | null;
  icon?: string;
  className?: string;
  action?: ToastAction;
}

type Timer = ReturnType<typeof setTimeout>;

export function createToastStore(clock: { now(): number; set(fn: () => void, ms: number): Timer; clear(t: Timer): void } = {
  now: () => Date.now(),
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (t) => clearTimeout(t),
}) {
  const state = $state<{ toasts: Toast[] }>({ toasts: [] });
  const timers = new Map<string, Timer>();
  let counter = 0;
  let pausedAt: number | null = null;

  function clearTimer(id: string): void {
    const timer = timers.get(id);
    if (timer !== undefined) clock.clear(timer);
    timers.delete(id);
  }

  function schedule(toast: Toast): void {
    clearTimer(toast.id);
    if (toast.duration === null || pausedAt !== null) return;
    const left = toast.createdAt + toast.duration + toast.pauseDuration - clock.now();
    timers.set(toast.id, clock.set(() => dismiss(toast.id), Math.max(0, left)));
  }

  function show(type: ToastType, message: string, options: ToastOptions = {}): string {
    const id = options.id ?? String(++counter);
    remove(id);
    const toast: Toast = {
      id,
      type,
      message,
      visible: true,
      createdAt: clock.now(),
      duration: options.duration === undefined ? DEFAULT_LIFETIME_MS[type] : options.duration,
      pauseDuration: 0,
      icon: options.icon,
      className: options.className,
      action: options.action,
    };
    const kept = [toast, ...state.toasts];
    for (const dropped of kept.slice(MAX_TOASTS)) clearTimer(dropped.id);
    state.toasts = kept.slice(0, MAX_TOASTS);
    schedule(toast);
    return id;
  }

  function dismiss(id: string): void {
    clearTimer(id);
    const toast = state.toasts.find((t) => t.id === id);
    if (!toast || !toast.visible) return;
    state.toasts = state.toasts.map((t) => (t.id === id ? { ...t, visible: false } : t));
    timers.set(id, clock.set(() => remove(id), REMOVE_AFTER_HIDE_MS));
  }

  function remove(id: string): void {
    clearTimer(id);
    state.toasts = state.toasts.filter((t) => t.id !== id);
  }

  /** Hovering the area stops every lifetime; leaving it adds the pause to each. */
  function pause(): void {
    if (pausedAt !== null) return;
    pausedAt = clock.now();
    for (const toast of state.toasts) if (toast.visible) clearTimer(toast.id);
  }

  function resume(): void {
    if (pausedAt === null) return;
    const paused = clock.now() - pausedAt;
    pausedAt = null;
    state.toasts = state.toasts.map((t) => (t.visible ? { ...t, pauseDuration: t.pauseDuration + paused } : t));
    for (const toast of state.toasts) if (toast.visible) schedule(toast);
  }

  return {
    get toasts(): readonly Toast[] {
      return state.toasts;
    },
    show,
    dismiss,
    remove,
    pause,
    resume,
  };
}

export const toasts = createToastStore();
