// The page's copy of the user settings: loaded and written through engine
// commands, kept in step by the back end's settings events.
import { engineCommand, listen, toAppError } from '../lib/api';
import { logger } from '../app/logger';
import { barScaleOf, floatingWindowSize } from './barSize';
import { cancelDebounce, debounce as queueDebounce, DEFAULT_DEBOUNCE_MS } from './debounce';
import { applyAccent, applyTheme } from './theme';
import type { EngineCommandFn, ListenFn } from '../lib/api';
import { eventPayload } from '../lib/contract';

export type Settings = Record<string, unknown>;

export interface SettingsDeps {
  engineCommand: EngineCommandFn;
  listen: ListenFn;
  debounce(key: string, fn: () => void, delay: number): void;
  cancelDebounce(key: string): void;
  applyTheme(theme: string): void;
  applyAccent(value: string): void;
  log: { debug(m: string): void; info(m: string): void };
  consoleWarn(message: string, error: unknown): void;
}

function syncedModel(answer: unknown): string | undefined {
  if (answer === null || typeof answer !== 'object') return undefined;
  const model = (answer as Record<string, unknown>).synced_model;
  return typeof model === 'string' ? model : undefined;
}

export function createSettingsStore(deps: SettingsDeps) {
  const state = $state<{ value: Settings | null; loading: boolean; error: string | null }>({
    value: null,
    loading: false,
    error: null,
  });
  let writes = 0;
  let listening = false;

  async function loadSettings(): Promise<Settings> {
    state.loading = true;
    state.error = null;
    try {
      const answer = await deps.engineCommand('get_settings');
      state.value = answer;
      return answer;
    } catch (error) {
      state.error = toAppError(error).message;
      throw error;
    } finally {
      state.loading = false;
    }
  }

  const merge = (updates: Settings) => {
    if (state.value !== null) state.value = { ...state.value, ...updates };
  };

  async function write(command: 'set_setting' | 'bulk_update_settings', params: Settings, updates: Settings, syncModel: boolean): Promise<string | undefined> {
    // A debounced write still waiting for a key written now would land after
    // it and put the older value back.
    for (const key of Object.keys(updates)) deps.cancelDebounce(`set_setting:${key}`);
    const previous = state.value;
    const mine = ++writes;
    merge(updates);
    try {
      const model = syncedModel(await deps.engineCommand(command, params as never));
      if (model !== undefined && syncModel) merge({ model_size: model });
      return model;
    } catch (error) {
      if (writes === mine) state.value = previous;
      throw error;
    }
  }

  /** Shows the value at once; a failure puts it back unless a newer write started meanwhile. */
  function setSetting(key: string, value: unknown): Promise<string | undefined> {
    return write('set_setting', { key, value }, { [key]: value }, key !== 'model_size');
  }

  function bulkUpdateSettings(updates: Settings): Promise<string | undefined> {
    return write('bulk_update_settings', { updates }, updates, !Object.hasOwn(updates, 'model_size'));
  }

  function setSettingDebounced(
    key: string,
    value: unknown,
    delay: number = DEFAULT_DEBOUNCE_MS,
    done?: (ok: boolean, error?: unknown) => void,
  ): void {
    merge({ [key]: value });
    deps.debounce(
      `set_setting:${key}`,
      () => {
        deps.engineCommand('set_setting', { key, value }).then(
          () => done?.(true),
          (error: unknown) => {
            deps.consoleWarn(`[settings] debounced setSetting failed for ${key}:`, error);
            done?.(false, error);
          },
        );
      },
      delay,
    );
  }

  function getSetting(key: string): Promise<unknown> {
    return deps.engineCommand('get_setting', { key });
  }

  async function resetSettings(): Promise<Settings> {
    await deps.engineCommand('reset_settings');
    return loadSettings();
  }

  const reload = () => {
    loadSettings().catch(() => {
      // The error is in settingsError; the previous copy stays.
    });
  };

  /** Follows the back end's settings events; only the first call per page installs them. */
  function registerSettingsListeners(): void {
    if (listening) return;
    listening = true;
    deps.listen('bv:settings_changed', (payload) => {
      const { key, value } = eventPayload('bv:settings_changed', payload);
      deps.log.debug(`[Settings] settings_changed event: ${String(key)}`);
      if (key === '*') return reload();
      if (typeof key !== 'string') return;
      if (value === undefined) {
        if (state.value !== null) reload();
        return;
      }
      if (key === 'theme' && typeof value === 'string') deps.applyTheme(value);
      if (key === 'accent_color' && typeof value === 'string') deps.applyAccent(value);
      merge({ [key]: value });
    });
    deps.listen('settings-changed-externally', () => {
      deps.log.info('[Settings] settings.json changed externally — reloading');
      reload();
    });
    deps.log.info('[Settings] Event listeners initialized');
  }

  return {
    get currentSettings(): Settings | null {
      return state.value;
    },
    get settingsLoading(): boolean {
      return state.loading;
    },
    get settingsError(): string | null {
      return state.error;
    },
    get barScale(): number {
      return barScaleOf(state.value?.floating_bar_size);
    },
    get floatingSize(): { width: number; height: number } {
      return floatingWindowSize(barScaleOf(state.value?.floating_bar_size));
    },
    loadSettings,
    getSetting,
    setSetting,
    bulkUpdateSettings,
    setSettingDebounced,
    resetSettings,
    registerSettingsListeners,
  };
}

export const settingsStore = createSettingsStore({
  engineCommand,
  listen,
  debounce: queueDebounce,
  cancelDebounce,
  applyTheme,
  applyAccent,
  log: { debug: (m) => logger.debug(m, { component: 'Settings' }), info: (m) => logger.info(m, { component: 'Settings' }) },
  consoleWarn: (message, error) => console.warn(message, error),
});
