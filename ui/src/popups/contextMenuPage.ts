import type { EmitFn, EngineCommandFn, InvokeFn, ListenFn } from '../lib/api';
import { toAppError } from '../lib/api';
// The menu page's data and deeds: what it reads (each part on its own, so
// one failure leaves the rest), the picks of its flyouts and the actions of
// its items. The page component renders from `MenuData` and measures itself.

export { TRANSLATE_LANGUAGES as TRANSLATE_TARGETS } from '../lib/translateLanguages';

export type Flyout = 'model' | 'mic' | 'profile' | 'translate';

export interface MenuModel {
  id: string;
  name: string;
}

export interface MenuProfile {
  id: string;
  name: string;
}

export interface MenuData {
  paused: boolean;
  translateTarget: string;
  devices: string[];
  microphone: string;
  models: MenuModel[];
  modelSize: string;
  profilesEnabled: boolean;
  profiles: MenuProfile[];
  activeProfileId: string;
  effectiveProfile: string;
}

export const EMPTY_MENU: MenuData = {
  paused: false,
  translateTarget: '',
  devices: [],
  microphone: '',
  models: [],
  modelSize: '',
  profilesEnabled: false,
  profiles: [],
  activeProfileId: '',
  effectiveProfile: '',
};

/** Items whose action is a shell command the page sends itself. */
const PAGE_COMMANDS: Readonly<
  Record<string, 'copy_last_transcript' | 'improve_last_transcript' | 'improve_clipboard_text' | 'toggle_hotkeys_paused'>
> = {
  'copy-last': 'copy_last_transcript',
  'improve-last': 'improve_last_transcript',
  'improve-clipboard': 'improve_clipboard_text',
  'toggle-hotkeys': 'toggle_hotkeys_paused',
};

export interface MenuPageDeps {
  invoke: InvokeFn;
  engineCommand: EngineCommandFn;
  emit: EmitFn;
  listen: ListenFn;
  /** Closes this menu's own window. */
  closeWindow(): Promise<unknown>;
  /** Ends the process through the shell (when exit_app fails). */
  exitProcess(code: number): Promise<unknown>;
  log: { error(message: string, context?: Record<string, unknown>): void };
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

export function createMenuPage(deps: MenuPageDeps, update: (change: Partial<MenuData>) => void) {
  const fail = (message: string) => (e: unknown) => deps.log.error(message, { component: 'ContextMenu', error: toAppError(e).message });

  async function loadProfiles(): Promise<void> {
    try {
      const answer = await deps.engineCommand('list_profiles');
      const profiles = Array.isArray(answer?.profiles) ? answer.profiles : [];
      update({
        profilesEnabled: answer?.enabled === true,
        activeProfileId: text(answer?.active_id),
        profiles: profiles
          .filter((p) => p !== null && typeof p === 'object' && p.enabled !== false)
          .map((p) => ({ id: text(p.id), name: text(p.name) }))
          .filter((p) => p.id !== ''),
      });
    } catch (e) {
      fail('Failed to load profiles for menu')(e);
      return;
    }
    try {
      const effective = await deps.engineCommand('get_effective_profile');
      update({ effectiveProfile: effective?.source === 'matched' ? text(effective.name) : '' });
    } catch (e) {
      fail('Failed to load effective profile for menu')(e);
    }
  }

  /** Reads everything the menu shows; resolves when every part answered or failed. Returns the unsubscribe. */
  async function load(): Promise<() => void> {
    const steps = [
      deps
        .invoke('is_hotkeys_paused')
        .then((paused) => update({ paused: paused === true }))
        .catch(fail('Failed to read hotkeys-paused state')),
      deps
        .engineCommand('get_setting', { key: 'translate_target_language' })
        .then((value) => update({ translateTarget: text(value) }))
        .catch(fail('Failed to read translate target')),
      (async () => {
        const answer = await deps.engineCommand('get_audio_devices');
        const listed = Array.isArray(answer?.devices) ? answer.devices : [];
        const inputs = listed.filter((d) => d && typeof d === 'object' && d.is_input !== false);
        const names = inputs.map((d) => text(d.name)).filter((n) => n !== '');
        const fallback = text(inputs.find((d) => d.is_default === true)?.name) || text(answer?.default_device);
        const chosen = text(await deps.engineCommand('get_setting', { key: 'input_device' }));
        update({ devices: names, microphone: chosen || fallback });
      })().catch(fail('Failed to load microphones for menu')),
      (async () => {
        const answer = await deps.engineCommand('get_models');
        const listed = Array.isArray(answer?.models) ? answer.models : [];
        const installed = listed
          .filter((m) => m && typeof m === 'object' && m.is_installed === true)
          .map((m) => ({ id: text(m.id), name: text(m.name) || text(m.id) }))
          .filter((m) => m.id !== '');
        const size = text(await deps.engineCommand('get_setting', { key: 'model_size' }));
        update({ models: installed, modelSize: size });
      })().catch(fail('Failed to load models for menu')),
      loadProfiles(),
    ];
    let unlisten = () => {};
    try {
      unlisten = deps.listen('bv:profile_changed', () => void loadProfiles());
    } catch (e) {
      fail('Failed to subscribe to bv:profile_changed')(e);
    }
    await Promise.all(steps);
    return unlisten;
  }

  const close = () =>
    deps.closeWindow().catch(() => {
      // The window is going either way.
    });

  /** A flyout's pick; the window closes afterwards, also after a failure. */
  async function pick(kind: Flyout, value: string, data: MenuData): Promise<void> {
    try {
      if (kind === 'model') {
        if (value !== data.modelSize) await deps.emit('bv:tray_switch_model', { model_id: value }).catch(fail('Failed to switch model'));
      } else if (kind === 'mic') {
        await deps
          .engineCommand('set_setting', { key: 'input_device', value })
          .then(() => deps.emit('bv:input_device_changed', value))
          .catch(fail('Failed to switch microphone'));
      } else if (kind === 'profile') {
        await deps.engineCommand('set_active_profile', { id: value }).catch(fail('Failed to set active profile'));
      } else {
        await deps
          .engineCommand('set_setting', { key: 'translate_target_language', value })
          .then(() => deps.emit('settings-changed-externally', null))
          .catch(fail('Failed to set translate target'));
      }
    } finally {
      await close();
    }
  }

  /** An item's action. */
  async function act(action: string): Promise<void> {
    if (action === 'exit') {
      try {
        await deps.invoke('exit_app');
      } catch {
        await deps.exitProcess(0).catch(() => {
          // Nothing else can end the process from here.
        });
      }
      return;
    }
    const command = PAGE_COMMANDS[action];
    if (command !== undefined) {
      await deps.invoke(command).catch(() => {
        // The command reports its own outcome (a toast or the clipboard).
      });
    } else {
      await deps.emit(`context-menu:${action}`, null).catch(() => {
        // The bar is gone; nothing to hand the action to.
      });
    }
    await close();
  }

  return { load, pick, act, loadProfiles };
}

/** The dictionary key of a translation target's label. */
export const translateLabelKey = (target: string) => `settings.llm.langs.${target.toLowerCase()}`;
