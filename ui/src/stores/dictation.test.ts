import { describe, expect, it } from 'vitest';
import { IpcError } from '../lib/ipc';
import { createDictationStore, sortInputDevices, type AudioDevice } from './dictation.svelte';
import { createTestBus, settle, silentLog } from './storeTestBus';
import { BALANCE_FIRST_POLL_MS, BALANCE_POLL_INTERVAL_MS, balanceAmount, createUsageStore, LOW_BALANCE_REPEAT_MS, type Balance } from './usage.svelte';

const device = (index: number, name: string, is_default = false): AudioDevice => ({ index, name, is_input: true, is_output: false, is_default });
const devices = [
  device(0, 'CABLE Output (VB-Audio Virtual Cable)'),
  device(1, 'USB Microphone'),
  { index: 2, name: 'Speakers', is_input: false, is_output: true, is_default: true },
  device(3, 'Headset Microphone', true),
];

function harness(answers: Record<string, unknown> = {}, settings: Record<string, unknown> = {}, modelLoaded = false) {
  const bus = createTestBus({ get_audio_devices: { devices }, ...answers });
  const invoked: string[] = [];
  const store = createDictationStore({
    engineCommand: (name, params) => bus.engineCommand(name, params),
    invoke: async (cmd) => {
      invoked.push(cmd);
      if (cmd === 'get_target_window_hwnd') return 4242;
      if (cmd === 'get_window_title') return 'Notes';
      return null;
    },
    listen: (event, handler) => bus.listen(event, handler),
    settings: () => settings,
    speechModelLoaded: () => modelLoaded,
    now: () => bus.now(),
    log: silentLog,
  });
  return { bus, store, invoked };
}

describe('input devices', () => {
  it('puts real devices before virtual ones, the default first, then by name', () => {
    const sorted = sortInputDevices(
      devices.filter((d) => d.is_input),
      (a, b) => a.localeCompare(b),
    );
    expect(sorted.map((d) => d.name)).toEqual(['Headset Microphone', 'USB Microphone', 'CABLE Output (VB-Audio Virtual Cable)']);
  });

  const selections: { input_device?: string; selected: number }[] = [
    { input_device: 'USB Microphone', selected: 1 },
    { input_device: 'Microphone that was unplugged', selected: 3 },
    { selected: 3 },
  ];
  for (const c of selections) {
    it(`selects ${c.selected} for input_device ${String(c.input_device)}`, async () => {
      const h = harness({}, c.input_device === undefined ? {} : { input_device: c.input_device });
      const all = await h.store.loadDevices();
      expect(all).toHaveLength(4);
      expect(h.store.inputDevices).toHaveLength(3);
      expect(h.store.selectedDeviceIndex).toBe(c.selected);
    });
  }
});

describe('recording', () => {
  it('starts on the selected device with the target window, and follows the level', async () => {
    const h = harness({}, { input_device: 'USB Microphone' });
    await h.store.loadDevices();
    await h.store.startRecording();
    expect(h.bus.names('start_recording')[0].params).toEqual({ device_index: 1, target_hwnd: 4242 });
    h.bus.emit('bv:audio_level', { level: 0.6 });
    expect(h.store.audioLevel).toBe(0.6);
    await h.store.stopRecording();
    expect(h.store.isRecording).toBe(false);
    expect(h.store.audioLevel).toBe(0);
    expect(h.bus.listenerCount('bv:audio_level')).toBe(0);
  });

  it('treats AlreadyRecording as started and any other refusal as a failure', async () => {
    const raced = harness({ start_recording: new IpcError('Engine error: x: recording already in progress', 'busy', 'already_recording') });
    await raced.store.startRecording({ skipHwndDetection: true });
    expect(raced.store.isRecording).toBe(true);
    expect(raced.invoked).toEqual([]);
    expect(raced.bus.names('start_recording')[0].params.target_hwnd).toBeNull();

    // The text names the race, but only the reason counts.
    const refused = harness({ start_recording: new IpcError('Audio device error: AlreadyRecording device busy', 'not_found', 'mic_unavailable') });
    await expect(refused.store.startRecording()).rejects.toThrow('device busy');
    expect(refused.store.isRecording).toBe(false);
    expect(refused.bus.listenerCount('bv:audio_level')).toBe(0);
  });

  it('a window that shows no level follows the recording without hearing the level', () => {
    const h = harness();
    h.store.startRecordingListeners({ followLevel: false });
    h.bus.emit('bv:recording_started', {});
    expect(h.store.isRecording).toBe(true);
    expect(h.bus.listenerCount('bv:audio_level')).toBe(0);
    h.bus.emit('bv:recording_stopped', {});
    expect(h.store.isRecording).toBe(false);
  });

  it('follows recordings the back end starts and ends', () => {
    const h = harness();
    h.store.startRecordingListeners();
    h.bus.emit('bv:recording_started', {});
    expect(h.store.isRecording).toBe(true);
    expect(h.store.stopOnRelease).toBe(false);
    h.bus.emit('bv:audio_level', { level: 0.3 });
    expect(h.store.audioLevel).toBe(0.3);
    h.bus.emit('bv:recording_started', { stop_on_release: true });
    expect(h.store.stopOnRelease).toBe(true);
    expect(h.bus.listenerCount('bv:audio_level')).toBe(1);
    h.bus.emit('bv:recording_promoted_to_toggle');
    expect(h.store.stopOnRelease).toBe(false);
    h.bus.emit('bv:recording_cancelled', { reason: 'too_short' });
    expect(h.store.isRecording).toBe(false);
    expect(h.bus.listenerCount('bv:audio_level')).toBe(0);
  });

  it('retries only when audio is kept', async () => {
    const h = harness({ has_retry_audio: { available: false } });
    expect(await h.store.retryTranscription()).toBe(false);
    expect(await h.store.checkRetryAvailable()).toBe(false);
    h.store.markRetryAvailable();
    expect(await h.store.retryTranscription()).toBe(true);
    expect(h.store.retryAvailable).toBe(false);
    expect(h.bus.names('retry_transcription')).toHaveLength(1);
  });
});

describe('readiness', () => {
  const cases: { service?: string; loaded: boolean; hotkey: unknown; model: boolean; can: boolean }[] = [
    { service: 'openai', loaded: false, hotkey: ['ctrl', 'space'], model: true, can: true },
    { service: 'remote-server', loaded: false, hotkey: ['f9'], model: true, can: true },
    { service: 'whisper-cpp', loaded: false, hotkey: ['ctrl', 'space'], model: false, can: false },
    { loaded: true, hotkey: ['ctrl', 'space'], model: true, can: true },
    { service: 'parakeet', loaded: true, hotkey: [], model: true, can: false },
  ];
  for (const c of cases) {
    it(`${c.service ?? '(no service)'} with a model ${c.loaded ? '' : 'not '}loaded`, async () => {
      const h = harness({}, { service: c.service, hotkey_combination: c.hotkey }, c.loaded);
      await h.store.loadDevices();
      const readiness = h.store.getReadiness();
      expect(readiness).toEqual({ modelReady: c.model, micReady: true, hotkeyReady: (c.hotkey as unknown[]).length > 0, canRecord: c.can });
    });
  }

  it('without an input device nothing can be recorded', async () => {
    const h = harness({ get_audio_devices: { devices: [] } }, { service: 'openai', hotkey_combination: ['f9'] });
    await h.store.loadDevices();
    expect(h.store.getReadiness()).toMatchObject({ micReady: false, canRecord: false });
  });
});

describe('usage store', () => {
  function usage(settings: Record<string, unknown>, answers: Record<string, unknown> = {}) {
    const bus = createTestBus({ get_openrouter_balance: { remaining: 0.42, low: true }, ...answers });
    const warnings: string[] = [];
    const store = createUsageStore({
      engineCommand: (name, params) => bus.engineCommand(name, params),
      settings: () => settings,
      notifyWarning: (message) => warnings.push(message),
      t: (key, params) => `${key} ${JSON.stringify(params)}`,
      logWarn: () => {},
      setTimer: (fn, ms) => bus.setTimer(fn, ms),
      clearTimer: (t) => bus.clearTimer(t),
      setRepeating: (fn, ms) => {
        const again = () => {
          fn();
          timer.id = bus.setTimer(again, ms);
        };
        const timer = { id: bus.setTimer(again, ms) };
        return timer;
      },
      clearRepeating: (t) => bus.clearTimer((t as { id: unknown }).id),
      now: () => bus.now(),
    });
    return { bus, store, warnings };
  }

  it('polls the balance 10 s after start, then every 3 h, warning at most every 6 h', async () => {
    const h = usage({ llm_provider: 'openrouter', llm_api_key_openrouter: 'sk-or-1' });
    h.store.startBalancePolling();
    h.store.startBalancePolling();
    h.bus.advance(BALANCE_FIRST_POLL_MS - 1);
    expect(h.bus.names('get_openrouter_balance')).toHaveLength(0);
    h.bus.advance(1);
    await settle();
    expect(h.store.balance).toEqual({ remaining: 0.42, low: true });
    expect(h.warnings).toEqual(['settings.llm.usage.low_balance {"amount":"0.42"}']);
    h.bus.advance(BALANCE_POLL_INTERVAL_MS);
    await settle();
    expect(h.bus.names('get_openrouter_balance')).toHaveLength(2);
    expect(h.warnings).toHaveLength(1);
    h.bus.advance(LOW_BALANCE_REPEAT_MS - BALANCE_POLL_INTERVAL_MS);
    await settle();
    expect(h.warnings).toHaveLength(2);
    h.store.stopBalancePolling();
    h.bus.advance(BALANCE_POLL_INTERVAL_MS * 4);
    expect(h.bus.names('get_openrouter_balance')).toHaveLength(3);
  });

  it('shows the remaining balance only when the service gave a figure', async () => {
    const answer = (remaining: number | null): Balance => ({ success: true, remaining, total_credits: null, total_usage: null, low: false, threshold: 0.5 });
    const cases: [Balance | null, string | null][] = [
      [answer(12.345), '12.35'],
      [answer(0), '0.00'],
      [answer(null), null],
      [null, null],
    ];
    for (const [balance, shown] of cases) expect(balanceAmount(balance)).toBe(shown);

    const h = usage({ llm_provider: 'openrouter', llm_api_key_openrouter: 'sk' }, { get_openrouter_balance: { ...answer(null), low: true } });
    await h.store.refreshBalance();
    expect(h.store.balance?.remaining).toBeNull();
    expect(h.warnings).toEqual([]);
  });

  it('asks nothing for another provider or without a key, and keeps a failure as text', async () => {
    for (const settings of [{ llm_provider: 'ollama', llm_api_key_openrouter: 'sk' }, { llm_provider: 'openrouter', llm_api_key_openrouter: '' }]) {
      const h = usage(settings);
      await h.store.refreshBalance();
      expect(h.bus.sent).toEqual([]);
      expect(h.store.balance).toBeNull();
    }
    const failing = usage({ llm_provider: 'openrouter', llm_api_key_openrouter: 'sk' }, { get_openrouter_balance: new Error('OpenRouter balance error 401') });
    await failing.store.refreshBalance();
    expect(failing.store.balanceError).toBe('OpenRouter balance error 401');
    expect(failing.store.balanceLoading).toBe(false);
  });
});
