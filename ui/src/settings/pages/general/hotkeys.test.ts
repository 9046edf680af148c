import { describe, expect, it } from 'vitest';
import { createHotkeysSection, type HotkeysDeps } from './hotkeys.svelte';

type Fail = Partial<Record<string, string>>;

/** A back end that records every call and fails the ones named in `fail` (by command, or "set:<key>"). */
function fakeBackEnd(fail: Fail = {}) {
  const calls: string[] = [];
  const logs: string[] = [];
  const toasts: string[] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const timers = new Map<number, () => void>();
  let nextTimer = 1;
  const run = async (name: string) => {
    calls.push(name);
    const error = fail[name.startsWith('set:') ? name.split('=')[0] : name.split(' ')[0]];
    if (error !== undefined) throw new Error(error);
  };
  const deps: HotkeysDeps = {
    startKeyCapture: () => run('start_key_capture'),
    cancelKeyCapture: () => run('cancel_key_capture'),
    updateRecordingHotkey: (hotkey) => run(`update_recording_hotkey ${hotkey}`),
    updateRepeatHotkey: (hotkey) => run(`update_repeat_hotkey ${hotkey}`),
    updateCancelHotkey: (hotkey) => run(`update_cancel_hotkey ${hotkey}`),
    listen: (event, handler) => {
      calls.push(`listen ${event}`);
      handlers.set(event, handler);
      return () => {
        calls.push(`unlisten ${event}`);
        handlers.delete(event);
      };
    },
    setSetting: (key, value) => run(`set:${key}=${JSON.stringify(value)}`),
    friendlyError: (error) => `friendly(${error instanceof Error ? error.message : String(error)})`,
    t: (key) => `t(${key})`,
    notifyError: (message) => toasts.push(message),
    logError: (message) => logs.push(message),
    setTimer: (fn) => {
      timers.set(nextTimer, fn);
      return nextTimer++;
    },
    clearTimer: (timer) => timers.delete(timer as number),
  };
  return {
    deps,
    calls,
    logs,
    toasts,
    handlers,
    emit: (event: string, payload: unknown) => handlers.get(event)?.(payload),
    fireTimers: () => {
      const due = [...timers.values()];
      timers.clear();
      due.forEach((fn) => fn());
    },
    pendingTimers: () => timers.size,
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('hotkeys section', () => {
  it('reads the settings with their defaults', () => {
    const section = createHotkeysSection(fakeBackEnd().deps);
    section.load({});
    expect({ ...section.state, errors: undefined, success: undefined, held: undefined }).toMatchObject({
      enabled: true,
      combination: 'Ctrl+Alt',
      mode: 'hold',
      stuckGuard: true,
      tapMs: 300,
      repeat: '',
      cancel: '',
    });
    section.load({
      hotkeys_enabled: false,
      hotkey_combination: ['ctrl', 'shift', 'space'],
      hotkey_mode: 'hybrid',
      hotkey_stuck_key_guard: false,
      hotkey_hybrid_tap_ms: 450,
      repeat_last_hotkey: 'Ctrl+Alt+R',
      cancel_hotkey: 'Ctrl+Alt+X',
    });
    expect(section.state).toMatchObject({
      enabled: false,
      combination: 'Ctrl+Shift+Space',
      mode: 'hybrid',
      stuckGuard: false,
      tapMs: 450,
      repeat: 'Ctrl+Alt+R',
      cancel: 'Ctrl+Alt+X',
    });
    section.load({ hotkey_mode: 'sometimes', hotkey_combination: [] });
    expect(section.state.mode).toBe('hold');
    expect(section.state.combination).toBe('Ctrl+Alt');
  });

  it('captures a repeat shortcut: listens before starting, shows held keys, registers and stores the result', async () => {
    const b = fakeBackEnd();
    const section = createHotkeysSection(b.deps);
    section.load({});
    await section.startCapture('repeat');
    expect(b.calls).toEqual(['listen hotkey-capture-progress', 'listen hotkey-capture-result', 'start_key_capture']);
    expect(section.state.capturing).toBe(true);
    b.emit('hotkey-capture-progress', ['Ctrl', 'Alt']);
    expect(section.state.held).toEqual(['Ctrl', 'Alt']);
    b.emit('hotkey-capture-result', { keys: ['Ctrl', 'Alt', 'R'], hotkey: 'Ctrl+Alt+R', cancelled: false });
    await settle();
    expect(b.calls.slice(3)).toEqual([
      'unlisten hotkey-capture-progress',
      'unlisten hotkey-capture-result',
      'update_repeat_hotkey Ctrl+Alt+R',
      'set:repeat_last_hotkey="Ctrl+Alt+R"',
    ]);
    expect(section.state).toMatchObject({ capturing: false, held: [], repeat: 'Ctrl+Alt+R' });
    expect(section.state.success.repeat).toBe(true);
    b.fireTimers();
    expect(section.state.success.repeat).toBe(false);
  });

  it('judges a capture before the back end and ends an escaped one silently', async () => {
    const b = fakeBackEnd();
    const section = createHotkeysSection(b.deps);
    section.load({});
    await section.startCapture('record');
    b.emit('hotkey-capture-result', { keys: ['V'], hotkey: 'V', cancelled: false });
    await settle();
    expect(section.state.errors.record).toBe('t(settings.hotkeys.error_need_modifier)');
    await section.startCapture('cancel');
    // A new capture clears the old error.
    expect(section.state.errors.record).toBe('');
    b.emit('hotkey-capture-result', { keys: ['Ctrl', 'Alt'], hotkey: 'Ctrl+Alt', cancelled: false });
    await settle();
    expect(section.state.errors.cancel).toBe('t(settings.hotkeys.error_need_key)');
    await section.startCapture('repeat');
    b.emit('hotkey-capture-result', { keys: [], hotkey: '', cancelled: true });
    await settle();
    expect(section.state.errors).toEqual({ record: '', repeat: '', cancel: '' });
    expect(b.calls.filter((c) => c.startsWith('update_') || c.startsWith('set:'))).toEqual([]);
  });

  it('puts the back end\'s own message in the row when a capture cannot start, and stops listening', async () => {
    const b = fakeBackEnd({ start_key_capture: 'Key capture already active' });
    const section = createHotkeysSection(b.deps);
    await section.startCapture('cancel');
    expect(section.state.errors.cancel).toBe('Key capture already active');
    expect(section.state.capturing).toBe(false);
    expect(b.handlers.size).toBe(0);
    expect(b.logs).toEqual(['Failed to start key capture']);
  });

  it('stops a running capture when a new one starts and when the page goes, ignoring a failing cancel', async () => {
    const b = fakeBackEnd({ cancel_key_capture: 'gone' });
    const section = createHotkeysSection(b.deps);
    section.followRecording();
    await section.startCapture('record');
    await section.startCapture('repeat');
    expect(b.calls.filter((c) => c === 'cancel_key_capture')).toHaveLength(1);
    expect(section.state.target).toBe('repeat');
    await section.applyShortcut('cancel', 'Ctrl+Alt+X');
    expect(b.pendingTimers()).toBe(1);
    section.destroy();
    await settle();
    expect(b.calls.filter((c) => c === 'cancel_key_capture')).toHaveLength(2);
    expect(section.state.capturing).toBe(false);
    expect(b.handlers.size).toBe(0);
    expect(b.pendingTimers()).toBe(0);
    // Nothing is cancelled when no capture runs.
    section.stopCapture();
    expect(b.calls.filter((c) => c === 'cancel_key_capture')).toHaveLength(2);
  });

  it('highlights the combination while a hotkey recording runs', () => {
    const b = fakeBackEnd();
    const section = createHotkeysSection(b.deps);
    section.followRecording();
    b.emit('hotkey-start-recording', null);
    expect(section.state.recordingActive).toBe(true);
    b.emit('hotkey-stop-recording', null);
    expect(section.state.recordingActive).toBe(false);
  });

  it('registers a preset, stores it and restarts the check mark on a second success', async () => {
    const b = fakeBackEnd();
    const section = createHotkeysSection(b.deps);
    section.load({ hotkeys_enabled: false });
    await section.applyRecording('Ctrl+Shift');
    expect(b.calls).toEqual(['update_recording_hotkey Ctrl+Shift', 'set:hotkey_combination=["ctrl","shift"]', 'set:hotkeys_enabled=true']);
    expect(section.state).toMatchObject({ enabled: true, combination: 'Ctrl+Shift' });
    await section.applyRecording('CapsLock');
    expect(b.pendingTimers()).toBe(1);
    expect(section.state.success.record).toBe(true);
  });

  it('registers the previous combination again when storing a new one fails', async () => {
    const b = fakeBackEnd({ 'set:hotkey_combination': 'disk full' });
    const section = createHotkeysSection(b.deps);
    section.load({ hotkey_combination: ['ctrl', 'alt'] });
    await section.applyRecording('Ctrl+Shift');
    expect(b.calls).toEqual(['update_recording_hotkey Ctrl+Shift', 'set:hotkey_combination=["ctrl","shift"]', 'update_recording_hotkey Ctrl+Alt']);
    expect(section.state.combination).toBe('Ctrl+Alt');
    expect(section.state.errors.record).toBe('friendly(disk full)');
    expect(section.state.success.record).toBe(false);
    expect(b.logs).toEqual(['Failed to register hotkey']);
  });

  it('reverts nothing when the back end refuses the recording hotkey, and logs a failed revert', async () => {
    const refused = fakeBackEnd({ update_recording_hotkey: 'Recording hotkey must not overlap the cancel hotkey (one being a subset of the other)' });
    const section = createHotkeysSection(refused.deps);
    section.load({});
    await section.applyRecording('Ctrl+Alt+V');
    expect(refused.calls).toEqual(['update_recording_hotkey Ctrl+Alt+V']);
    expect(section.state.combination).toBe('Ctrl+Alt');

    // Storing fails and so does registering the old combination again.
    const b = fakeBackEnd({ 'set:hotkeys_enabled': 'disk full' });
    let registrations = 0;
    const update = b.deps.updateRecordingHotkey;
    b.deps.updateRecordingHotkey = async (hotkey) => {
      if (++registrations === 2) throw new Error('busy');
      return update(hotkey);
    };
    const second = createHotkeysSection(b.deps);
    await second.applyRecording('Ctrl+Space');
    expect(b.logs).toEqual(['Failed to register hotkey', 'Failed to revert hotkey after partial failure']);
  });

  it('turns the hotkeys off and on, reverting the page and the registration when the write fails', async () => {
    const b = fakeBackEnd();
    const section = createHotkeysSection(b.deps);
    section.load({ hotkey_combination: ['ctrl', 'shift'] });
    await section.setEnabled(false);
    expect(b.calls).toEqual(['update_recording_hotkey ', 'set:hotkeys_enabled=false']);
    expect(section.state.enabled).toBe(false);

    const failing = fakeBackEnd({ 'set:hotkeys_enabled': 'disk full' });
    const other = createHotkeysSection(failing.deps);
    other.load({ hotkeys_enabled: false, hotkey_combination: ['ctrl', 'shift'] });
    await other.setEnabled(true);
    expect(failing.calls).toEqual(['update_recording_hotkey Ctrl+Shift', 'set:hotkeys_enabled=true', 'update_recording_hotkey ']);
    expect(other.state.enabled).toBe(false);
    expect(other.state.errors.record).toBe('friendly(disk full)');
    expect(failing.logs).toEqual(['Failed to toggle hotkeys']);

    // A refused registration leaves nothing to revert.
    const refused = fakeBackEnd({ update_recording_hotkey: 'no' });
    const third = createHotkeysSection(refused.deps);
    third.load({});
    await third.setEnabled(false);
    expect(refused.calls).toEqual(['update_recording_hotkey ']);
    expect(third.state.enabled).toBe(true);
  });

  it('applies and clears the shortcuts without reverting on failure', async () => {
    const b = fakeBackEnd({ update_cancel_hotkey: 'Cancel hotkey must not overlap the recording hotkey (one being a subset of the other)' });
    const section = createHotkeysSection(b.deps);
    section.load({ repeat_last_hotkey: 'Ctrl+Alt+R' });
    await section.applyShortcut('cancel', 'Ctrl+Alt+V');
    expect(section.state.cancel).toBe('');
    expect(section.state.errors.cancel).toMatch(/^friendly\(Cancel hotkey must not overlap/);
    await section.clearShortcut('repeat');
    expect(b.calls.slice(-2)).toEqual(['update_repeat_hotkey ', 'set:repeat_last_hotkey=""']);
    expect(section.state.repeat).toBe('');

    const failing = fakeBackEnd({ 'set:cancel_hotkey': 'disk full' });
    const other = createHotkeysSection(failing.deps);
    other.load({ cancel_hotkey: 'Ctrl+Alt+X' });
    await other.clearShortcut('cancel');
    expect(other.state.cancel).toBe('Ctrl+Alt+X');
    expect(failing.calls).toEqual(['update_cancel_hotkey ', 'set:cancel_hotkey=""']);
    expect(b.logs.concat(failing.logs)).toEqual(['Failed to register cancel hotkey', 'Failed to clear cancel hotkey']);
  });

  it('stores mode, safeguard and threshold, restoring each with a toast when the write fails', async () => {
    const b = fakeBackEnd();
    const section = createHotkeysSection(b.deps);
    section.load({ hotkey_hybrid_tap_ms: 450 });
    await section.setMode('hybrid');
    await section.setMode('sometimes');
    await section.commitTapMs('40');
    expect(b.calls).toEqual(['set:hotkey_mode="hybrid"', 'set:hotkey_hybrid_tap_ms=100']);
    expect(section.state.tapMs).toBe(100);

    const failing = fakeBackEnd({ 'set:hotkey_mode': 'x', 'set:hotkey_stuck_key_guard': 'x', 'set:hotkey_hybrid_tap_ms': 'x' });
    const other = createHotkeysSection(failing.deps);
    other.load({ hotkey_mode: 'toggle', hotkey_hybrid_tap_ms: 450 });
    await other.setMode('hold');
    await other.setStuckGuard(false);
    await other.commitTapMs('5000');
    expect(other.state).toMatchObject({ mode: 'toggle', stuckGuard: true, tapMs: 450 });
    expect(failing.toasts).toEqual(['t(errors.generic)', 't(errors.generic)', 't(errors.generic)']);
    expect(failing.logs).toEqual(['Failed to save hotkey_mode', 'Failed to save hotkey_stuck_key_guard', 'Failed to save hotkey_hybrid_tap_ms']);
  });

  it.each([
    { name: 'a field typed in during the write keeps the new entry', typed: '5000', fails: false, shown: '5000', tapMs: 100 },
    { name: 'an untouched field shows the stored value', typed: null, fails: false, shown: '100', tapMs: 100 },
    { name: 'an untouched field shows the earlier value after a failure', typed: null, fails: true, shown: '450', tapMs: 450 },
  ])('threshold field: $name', async ({ typed, fails, shown, tapMs }) => {
    const b = fakeBackEnd();
    let finish: () => void = () => {};
    const section = createHotkeysSection({
      ...b.deps,
      setSetting: () => new Promise<void>((resolve, reject) => (finish = () => (fails ? reject(new Error('x')) : resolve()))),
    });
    section.load({ hotkey_hybrid_tap_ms: 450 });
    const field = { value: '40' };
    const done = section.commitTapMsField(field);
    expect(field.value).toBe('100');
    if (typed !== null) field.value = typed;
    finish();
    await done;
    expect(field.value).toBe(shown);
    expect(section.state.tapMs).toBe(tapMs);
  });
});
