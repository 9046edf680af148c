import { describe, expect, it, vi } from 'vitest';
import { createMenuPage, EMPTY_MENU, type MenuData, type MenuPageDeps } from './contextMenuPage';

function fakeBackEnd(failing: string[] = []) {
  const calls: string[] = [];
  const emitted: [string, unknown][] = [];
  const settings: Record<string, unknown> = { translate_target_language: '', input_device: '', model_size: 'small' };
  const engine: Record<string, (params: Record<string, unknown>) => unknown> = {
    get_setting: ({ key }) => settings[key as string],
    set_setting: ({ key, value }) => void (settings[key as string] = value),
    get_audio_devices: () => ({
      devices: [
        { name: 'USB Mic', is_input: true, is_default: false },
        { name: 'Built-in', is_input: true, is_default: true },
      ],
      default_device: 'Built-in',
    }),
    get_models: () => ({
      models: [
        { id: 'small', name: 'Small', is_installed: true },
        { id: 'large-v3', name: 'Large v3', is_installed: false },
      ],
    }),
    list_profiles: () => ({ enabled: true, active_id: '', profiles: [{ id: 'p1', name: 'Code', enabled: true }, { id: 'p2', name: 'Off', enabled: false }] }),
    get_effective_profile: () => ({ source: 'matched', name: 'Code' }),
    set_active_profile: () => null,
  };
  const log = { error: vi.fn() };
  const listeners = new Map<string, (payload: unknown) => void>();
  const deps: MenuPageDeps = {
    invoke: vi.fn(async (cmd: string) => {
      calls.push(cmd);
      if (failing.includes(cmd)) throw new Error(`${cmd} failed`);
      return cmd === 'is_hotkeys_paused' ? true : null;
    }),
    engineCommand: vi.fn(async (name: string, params: Record<string, unknown> = {}) => {
      calls.push(params.key ? `${name}:${params.key}` : name);
      if (failing.includes(name)) throw new Error(`${name} failed`);
      return engine[name](params);
    }),
    emit: vi.fn(async (event: string, payload: unknown) => void emitted.push([event, payload])),
    listen: (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
    closeWindow: vi.fn(async () => calls.push('close')),
    exitProcess: vi.fn(async () => calls.push('process-exit')),
    log,
  };
  return { deps, calls, emitted, settings, log, listeners };
}

function page(failing: string[] = []) {
  const backEnd = fakeBackEnd(failing);
  let data: MenuData = { ...EMPTY_MENU };
  const menu = createMenuPage(backEnd.deps, (change) => (data = { ...data, ...change }));
  return { ...backEnd, menu, data: () => data };
}

describe('context menu page', () => {
  it('reads every part: paused flag, microphones (default when none chosen), installed models, enabled profiles', async () => {
    const p = page();
    await p.menu.load();
    expect(p.data()).toEqual({
      paused: true,
      translateTarget: '',
      devices: ['USB Mic', 'Built-in'],
      microphone: 'Built-in',
      models: [{ id: 'small', name: 'Small' }],
      modelSize: 'small',
      profilesEnabled: true,
      profiles: [{ id: 'p1', name: 'Code' }],
      activeProfileId: '',
      effectiveProfile: 'Code',
    });
    expect(p.listeners.has('bv:profile_changed')).toBe(true);
  });

  it('a failing part is logged alone and the rest still loads', async () => {
    const p = page(['get_models', 'is_hotkeys_paused', 'list_profiles']);
    await p.menu.load();
    expect(p.data().models).toEqual([]);
    expect(p.data().devices).toEqual(['USB Mic', 'Built-in']);
    expect(p.log.error.mock.calls.map((c) => c[0]).sort()).toEqual([
      'Failed to load models for menu',
      'Failed to load profiles for menu',
      'Failed to read hotkeys-paused state',
    ]);
  });

  it.each<[string, 'model' | 'mic' | 'profile' | 'translate', string, [string, unknown][], string[]]>([
    ['a translation target', 'translate', 'German', [['settings-changed-externally', null]], ['set_setting:translate_target_language']],
    ['translation off', 'translate', '', [['settings-changed-externally', null]], ['set_setting:translate_target_language']],
    ['a microphone', 'mic', 'USB Mic', [['bv:input_device_changed', 'USB Mic']], ['set_setting:input_device']],
    ['another model', 'model', 'tiny', [['bv:tray_switch_model', { model_id: 'tiny' }]], []],
    ['the current model only closes', 'model', 'small', [], []],
    ['automatic profile', 'profile', '', [], ['set_active_profile']],
  ])('picking %s', async (_what, kind, value, events, commands) => {
    const p = page();
    await p.menu.pick(kind, value, { ...EMPTY_MENU, modelSize: 'small' });
    expect(p.emitted).toEqual(events);
    expect(p.calls).toEqual([...commands, 'close']);
    if (kind === 'translate') expect(p.settings.translate_target_language).toBe(value);
  });

  it('a failed pick is logged and still closes the window', async () => {
    const p = page(['set_setting']);
    await p.menu.pick('translate', 'German', EMPTY_MENU);
    expect(p.emitted).toEqual([]);
    expect(p.log.error).toHaveBeenCalledWith('Failed to set translate target', expect.anything());
    expect(p.calls.at(-1)).toBe('close');
  });

  it.each([
    ['copy-last', ['copy_last_transcript', 'close'], []],
    ['toggle-hotkeys', ['toggle_hotkeys_paused', 'close'], []],
    ['improve-clipboard', ['improve_clipboard_text', 'close'], []],
    ['history', ['close'], [['context-menu:history', null]]],
    ['settings', ['close'], [['context-menu:settings', null]]],
    ['exit', ['exit_app'], []],
  ])('action %s', async (action, calls, events) => {
    const p = page();
    await p.menu.act(action);
    expect(p.calls).toEqual(calls);
    expect(p.emitted).toEqual(events);
  });

  it('exit ends the process through the shell when exit_app fails; other failed commands still close', async () => {
    const p = page(['exit_app', 'copy_last_transcript']);
    await p.menu.act('exit');
    await p.menu.act('copy-last');
    expect(p.calls).toEqual(['exit_app', 'process-exit', 'copy_last_transcript', 'close']);
    expect(p.deps.exitProcess).toHaveBeenCalledWith(0);
  });
});
