import { describe, expect, it } from 'vitest';
import { IpcError } from '../../lib/ipc';
import { createTestBus, settle } from '../../stores/storeTestBus';
import {
  barUnseen,
  createDelayedFall,
  deriveBarState,
  easeGlowLevel,
  formatTimer,
  hotkeyLabel,
  micTitle,
  readinessMessage,
  recordingGlow,
  stopButtonWanted,
} from './barDerived';
import { createBarPlacement, createClickThrough, pillVisible, screenToPage, snapPosition, type Monitor } from './barPlacement';
import { RecordingController } from './recordingController';

const t = (key: string, params?: Record<string, unknown>) => (params ? `${key} ${JSON.stringify(params)}` : key);

describe('bar values', () => {
  const labels: [unknown, string][] = [
    [['ctrl', 'alt', 'space'], 'Ctrl + Alt + Space'],
    [['control', 'capslock', 'f9'], 'Ctrl + CapsLock + F9'],
    [[' Meta ', 'SHIFT', 'mouse4'], 'Win + Shift + Mouse 4'],
    [['middlemouse', 'return', 'escape', 'caps_lock'], 'Middle Mouse + Enter + Esc + CapsLock'],
    [[], 'Ctrl+Alt'],
    [undefined, 'Ctrl+Alt'],
  ];
  for (const [keys, label] of labels) it(`hotkey ${JSON.stringify(keys)} reads ${label}`, () => expect(hotkeyLabel(keys)).toBe(label));

  it('derives the state from the flags, transcribing first', () => {
    expect([deriveBarState(false, false), deriveBarState(true, false), deriveBarState(true, true), deriveBarState(false, true)]).toEqual([
      'idle',
      'recording',
      'processing',
      'processing',
    ]);
  });

  it('names the first missing piece of readiness, and the mic title follows it', () => {
    const ready = { modelReady: true, micReady: true, hotkeyReady: true, canRecord: true };
    expect(readinessMessage(ready, false, t)).toBeNull();
    expect(readinessMessage({ ...ready, micReady: false, hotkeyReady: false, canRecord: false }, false, t)).toBe('floating_bar.not_ready_mic');
    expect(readinessMessage({ ...ready, hotkeyReady: false, canRecord: false }, false, t)).toBe('floating_bar.not_ready_hotkey');
    expect(readinessMessage({ ...ready, modelReady: false, canRecord: false }, false, t)).toBe('floating_bar.not_ready_model');
    // While a model loads or downloads the bar shows that instead.
    expect(readinessMessage({ ...ready, modelReady: false, canRecord: false }, true, t)).toBeNull();
    expect(micTitle({ readiness: null, sleeping: false, gpuFallback: true, hotkey: 'F9' }, t)).toBe(
      'floating_bar.coach_text {"hotkey":"F9"} · floating_bar.cpu_fallback_hint',
    );
    expect(micTitle({ readiness: null, sleeping: true, gpuFallback: true, hotkey: 'F9' }, t)).toBe('floating_bar.model_sleeping');
  });

  it('wants the stop button only for a toggle recording with the setting on', () => {
    expect(stopButtonWanted('recording', undefined, false)).toBe(true);
    expect(stopButtonWanted('recording', true, true)).toBe(false);
    expect(stopButtonWanted('recording', false, false)).toBe(false);
    expect(stopButtonWanted('processing', true, false)).toBe(false);
  });

  it('formats timers and the glow', () => {
    expect([formatTimer(7), formatTimer(83), formatTimer(600.9)]).toEqual(['0:07', '1:23', '10:00']);
    expect(recordingGlow(0.75)).toMatchObject({ blurPx: 22, shadowOpacity: '0.625', borderOpacity: '0.738' });
    expect(recordingGlow(0)).toMatchObject({ blurPx: 10, shadowOpacity: '0.250', borderOpacity: '0.400' });
  });

  it.each([
    ['rising', 0, 0.75],
    ['falling', 0.75, 0],
  ])('eases the glow level at the same pace whatever the frame rate (%s)', (_, from, to) => {
    // Two 16 ms steps land where one 32 ms step does; a long gap lands on the level.
    expect(easeGlowLevel(easeGlowLevel(from, to, 16), to, 16)).toBeCloseTo(easeGlowLevel(from, to, 32), 12);
    expect(Math.abs(easeGlowLevel(from, to, 100) - to)).toBeCloseTo(Math.abs(to - from) * Math.exp(-1), 6);
    expect(easeGlowLevel(from, to, 0)).toBe(from);
    expect(easeGlowLevel(from, to, 1000)).toBe(to);
  });

  it('lets model activity fall only after 600 ms without it', () => {
    const bus = createTestBus();
    const seen: boolean[] = [];
    const flag = createDelayedFall(600, (v) => seen.push(v), { set: (fn, ms) => bus.setTimer(fn, ms), clear: (x) => bus.clearTimer(x) });
    flag.update(true);
    flag.update(false);
    bus.advance(500);
    flag.update(true);
    flag.update(false);
    bus.advance(599);
    expect(seen).toEqual([true]);
    bus.advance(1);
    expect(seen).toEqual([true, false]);
  });
});

describe('recording controller', () => {
  function harness(startAnswer: () => Promise<unknown> = async () => {}) {
    const bus = createTestBus();
    const dictation = {
      isRecording: false,
      isTranscribing: false,
      audioLevel: 0,
      selectedDeviceIndex: 2 as number | null,
      starts: 0,
      startRecording: async () => {
        dictation.starts++;
        await startAnswer();
        dictation.isRecording = true;
      },
      stopRecording: async () => {
        dictation.isRecording = false;
      },
      setTranscribing: (on: boolean) => void (dictation.isTranscribing = on),
    };
    const windowCalls: string[] = [];
    let showFails = 0;
    const toasts: [unknown, boolean][] = [];
    const states: string[] = [];
    const levels: number[] = [];
    const controller = new RecordingController({
      dictation,
      engineCommand: (name) => bus.engineCommand(name),
      listen: (event, handler) => bus.listen(event, handler),
      window: {
        show: async () => {
          windowCalls.push('show');
          if (showFails > 0) {
            showFails--;
            throw new Error('no display');
          }
        },
        hide: async () => void windowCalls.push('hide'),
      },
      setTopmost: async (on) => void windowCalls.push(`topmost ${on}`),
      toastError: (text, model) => void toasts.push([text, model]),
      errorText: () => 'Error',
      setTimer: (fn, ms) => bus.setTimer(fn, ms),
      clearTimer: (x) => bus.clearTimer(x),
      setRepeating: (fn, ms) => {
        const timer = { id: null as unknown };
        const again = () => {
          fn();
          timer.id = bus.setTimer(again, ms);
        };
        timer.id = bus.setTimer(again, ms);
        return timer;
      },
      clearRepeating: (x) => bus.clearTimer((x as { id: unknown }).id),
      log: { warn: () => {}, error: () => {} },
    });
    controller.setCallbacks({ onStateChange: (s) => states.push(s), onAudioLevelChange: (l) => levels.push(l) });
    controller.start();
    return { bus, dictation, controller, windowCalls, toasts, states, levels, failShows: (n: number) => void (showFails = n) };
  }

  it('runs one mic action at a time and polls the level every 50 ms while recording', async () => {
    let release = () => {};
    const h = harness(() => new Promise<void>((resolve) => (release = resolve)));
    const first = h.controller.handleMicClick();
    await h.controller.handleMicClick();
    expect(h.dictation.starts).toBe(1);
    release();
    await first;
    expect(h.states).toEqual(['recording']);
    h.dictation.audioLevel = 0.5;
    h.bus.advance(49);
    expect(h.levels).toEqual([]);
    h.bus.advance(1);
    expect(h.levels).toEqual([0.5]);
    await h.controller.handleMicClick();
    expect(h.states).toEqual(['recording', 'idle']);
    expect(h.levels).toEqual([0.5, 0]);
  });

  it('shows a refused start for 3 s, with the model-settings action for model errors', async () => {
    const refusal = new IpcError('Model load error: No model loaded. Download and activate a model first.', 'not_found', 'no_model_loaded');
    const h = harness(async () => {
      throw refusal;
    });
    await h.controller.handleMicClick();
    expect(h.toasts).toEqual([[refusal, true]]);
    expect(h.controller.getState()).toMatchObject({ barState: 'idle', errorMessage: refusal.message });
    h.bus.advance(3000);
    expect(h.controller.getState().errorMessage).toBe('');
    const capture = new IpcError('Audio device error: Failed to start capture: busy', 'not_found', 'mic_unavailable');
    h.controller.setError(capture);
    expect(h.toasts.at(-1)).toEqual([capture, false]);
    // A text the page worded itself (a file transcription's failure) reaches the toast as it is.
    h.controller.setError('Could not read the file');
    expect(h.toasts.at(-1)).toEqual(['Could not read the file', false]);
  });

  it('hides for a fullscreen window only between dictations and shows again 400 ms after it goes', async () => {
    const h = harness();
    h.dictation.isRecording = true;
    h.controller.syncState();
    h.bus.emit('bv:fullscreen_changed', true);
    await settle();
    expect(h.windowCalls).toEqual([]);
    h.dictation.isRecording = false;
    h.controller.syncState();
    expect(h.windowCalls).toEqual(['hide']);
    h.failShows(1);
    h.bus.emit('bv:fullscreen_changed', false);
    h.bus.advance(399);
    expect(h.windowCalls).toEqual(['hide']);
    h.bus.advance(1);
    await settle();
    expect(h.windowCalls).toEqual(['hide', 'show']);
    h.bus.advance(1000);
    await settle();
    expect(h.windowCalls).toEqual(['hide', 'show', 'show', 'topmost true']);
    expect(h.controller.getState().isHiddenForFullscreen).toBe(false);
  });

  it('skips the re-show when fullscreen came back meanwhile', async () => {
    const h = harness();
    h.bus.emit('bv:fullscreen_changed', true);
    await settle();
    h.bus.emit('bv:fullscreen_changed', false);
    h.bus.advance(200);
    h.bus.emit('bv:fullscreen_changed', true);
    h.bus.advance(2000);
    await settle();
    expect(h.windowCalls).toEqual(['hide']);
  });
});

describe('bar placement', () => {
  const primary: Monitor = { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scale_factor: 1, workArea: { left: 0, top: 0, right: 1920, bottom: 1040 } };
  const second: Monitor = { position: { x: 1920, y: 0 }, size: { width: 2560, height: 1440 }, scale_factor: 1.5, workArea: { left: 1920, top: 0, right: 4480, bottom: 1440 } };
  const size = { width: 176, height: 106 };

  it('snaps the pill 3 px from the right edge at every bar size and scale', () => {
    for (const [monitor, width] of [
      [primary, 176],
      [primary, 211],
      [second, 264],
    ] as const) {
      const f = monitor.scale_factor ?? 1;
      // Dropped with the pill 13 px from the edge (within the snap distance).
      const snapped = snapPosition({ x: monitor.position.x + monitor.size.width - width + Math.round(28 * f) - 13, y: 400 }, { width, height: 106 }, monitor);
      const pillRight = snapped.x + width - Math.round(28 * f);
      expect(monitor.position.x + monitor.size.width - pillRight).toBe(3);
      expect(snapped.y).toBe(400);
    }
  });

  it('puts the window bottom on a taskbar, and snaps to the nearer of two edges', () => {
    expect(snapPosition({ x: 800, y: 1040 - 106 + 12 }, size, primary)).toEqual({ x: 800, y: 1040 - 106 });
    // A window narrow enough that both edges are in reach: the nearer one wins.
    const narrow: Monitor = { position: { x: 0, y: 0 }, size: { width: 140, height: 600 } };
    expect(snapPosition({ x: -14, y: 300 }, { width: 176, height: 106 }, narrow).x).toBe(-11);
    expect(snapPosition({ x: -20, y: 300 }, { width: 176, height: 106 }, narrow).x).toBe(-25);
  });

  it('restores a visible place, and centres one that is off every monitor', async () => {
    for (const [x, y, restored] of [
      [100, 900, true],
      [4300, 1300, true],
      [5000, 900, false],
      [null, 900, false],
    ] as const) {
      const calls: string[] = [];
      const placement = createBarPlacement({
        outerPosition: async () => ({ x: 0, y: 0 }),
        physicalSize: async () => size,
        setPosition: async (p) => void calls.push(`move ${p.x},${p.y}`),
        center: async () => void calls.push('center'),
        monitors: async () => [primary, second],
        cursorMonitorCenter: async () => ({ x: 0, y: 0, monitorX: 0, monitorY: 0 }),
        settings: () => ({ floating_bar_x: x, floating_bar_y: y }),
        bulkUpdate: async () => {},
        onMoved: () => () => {},
        setTimer: () => null,
        clearTimer: () => {},
        log: { warn: () => {}, error: () => {} },
      });
      expect(await placement.restorePosition()).toBe(restored);
      expect(calls).toEqual([restored ? `move ${x},${y}` : 'center']);
    }
    // The pill is 120 px wide: 40 px on the monitor is a third of it, 30 px a quarter.
    expect(pillVisible({ x: 1920 - 28 - 40, y: 500 }, size, [primary])).toBe(true);
    expect(pillVisible({ x: 1920 - 28 - 30, y: 500 }, size, [primary])).toBe(false);
  });

  it('saves 500 ms after the last move, per monitor when following the cursor, and returns there', async () => {
    const bus = createTestBus();
    let moved = () => {};
    let position = { x: 2400.4, y: 800 };
    const writes: Record<string, unknown>[] = [];
    const settings: Record<string, unknown> = { floating_bar_position_mode: 'follow_cursor', floating_bar_monitor_positions: { '0_0': { x: 5, y: 6 } } };
    const moves: string[] = [];
    const placement = createBarPlacement({
      outerPosition: async () => position,
      physicalSize: async () => size,
      setPosition: async (p) => void moves.push(`${p.x},${p.y}`),
      center: async () => {},
      monitors: async () => [primary, second],
      cursorMonitorCenter: async () => ({ x: 3100, y: 1334, monitorX: 1920, monitorY: 0 }),
      settings: () => settings,
      bulkUpdate: async (u) => {
        writes.push(u);
        Object.assign(settings, u);
      },
      onMoved: (handler) => {
        moved = handler;
        return () => (moved = () => {});
      },
      setTimer: (fn, ms) => bus.setTimer(fn, ms),
      clearTimer: (x) => bus.clearTimer(x),
      log: { warn: () => {}, error: () => {} },
    });
    await placement.placeOnCursorMonitor();
    expect(moves).toEqual(['3100,1334']);
    placement.startPositionTracking();
    moved();
    bus.advance(400);
    position = { x: 2500, y: 810 };
    moved();
    bus.advance(499);
    expect(writes).toEqual([]);
    bus.advance(1);
    await settle();
    expect(writes).toEqual([
      { floating_bar_x: 2500, floating_bar_y: 810, floating_bar_monitor_positions: { '0_0': { x: 5, y: 6 }, '1920_0': { x: 2500, y: 810 } } },
    ]);
    await placement.placeOnCursorMonitor();
    expect(moves.at(-1)).toBe('2500,810');
    placement.stopPositionTracking();
    moved();
    bus.advance(1000);
    expect(writes).toHaveLength(1);
  });

  it('reads the cursor in page pixels under every monitor scale and page zoom', () => {
    // The bar window (176 x 106 logical) at (400, 500), the cursor 88, 63
    // logical pixels into it: where the page lays its pill out.
    for (const [scale, zoom] of [
      [1, 1],
      [2, 1],
      [1, 0.75],
      [1.5, 0.75],
    ]) {
      const physical = { width: 176 * scale, height: 106 * scale };
      const css = { width: Math.floor(176 / zoom), height: Math.floor(106 / zoom) };
      const point = screenToPage({ x: 400 + 88 * scale, y: 500 + 63 * scale }, { x: 400, y: 500 }, physical, css);
      expect(point?.x).toBeCloseTo(88 / zoom, 0);
      expect(point?.y).toBeCloseTo(63 / zoom, 0);
    }
    // Zoomed to 0.75 on a 1280 px monitor, the pill spans these page pixels;
    // the cursor over its middle must land inside it.
    const pill = { left: 65, top: 80.7, right: 169.7, bottom: 121.3 };
    const p = screenToPage({ x: 488, y: 563 }, { x: 400, y: 500 }, { width: 176, height: 106 }, { width: 234, height: 141 });
    expect(p !== null && p.x > pill.left && p.x < pill.right && p.y > pill.top && p.y < pill.bottom).toBe(true);
    expect(screenToPage({ x: 1, y: 1 }, { x: 0, y: 0 }, { width: 0, height: 0 }, { width: 176, height: 106 })).toBeNull();
  });

  it('lets clicks through the margins until the cursor is back over the pill', async () => {
    const bus = createTestBus();
    const ignore: boolean[] = [];
    let cursor = { x: 5, y: 5 };
    const through = createClickThrough({
      setIgnoreCursor: async (on) => void ignore.push(on),
      cursorInWindow: async () => cursor,
      pillRect: () => ({ left: 28, top: 40, right: 148, bottom: 86 }),
      windowSize: () => ({ width: 176, height: 106 }),
      dragging: () => false,
      setRepeating: (fn, ms) => {
        const timer = { id: null as unknown };
        const again = () => {
          fn();
          timer.id = bus.setTimer(again, ms);
        };
        timer.id = bus.setTimer(again, ms);
        return timer;
      },
      clearRepeating: (x) => bus.clearTimer((x as { id: unknown }).id),
      log: { warn: () => {} },
    });
    through.onPointerMove({ x: 60, y: 60 });
    expect(ignore).toEqual([]);
    through.onPointerMove({ x: 5, y: 5 });
    expect(ignore).toEqual([true]);
    bus.advance(120);
    await settle();
    expect(through.ignoring).toBe(true);
    cursor = { x: 25, y: 60 };
    bus.advance(120);
    await settle();
    expect(ignore).toEqual([true, false]);
    bus.advance(1000);
    await settle();
    expect(ignore).toEqual([true, false]);
  });
});

describe('the bar unseen', () => {
  it('holds the loops still while its window is hidden, the screen unseen, or a full-screen window covers the idle bar', () => {
    const seen = { pageHidden: false, screenUnseen: false, fullscreenOver: false, state: 'idle' as const };
    const cases: [string, Parameters<typeof barUnseen>[0], boolean][] = [
      ['shown on a seen screen', seen, false],
      ['its window hidden', { ...seen, pageHidden: true }, true],
      ['the screen saver on or the session locked', { ...seen, screenUnseen: true }, true],
      ['a full-screen window over the idle bar', { ...seen, fullscreenOver: true }, true],
      ['recording over a full-screen window (the bar shows over it)', { ...seen, fullscreenOver: true, state: 'recording' }, false],
      ['processing over a full-screen window', { ...seen, fullscreenOver: true, state: 'processing' }, false],
      ['recording on an unseen screen', { ...seen, screenUnseen: true, state: 'recording' }, true],
    ];
    for (const [what, input, unseen] of cases) expect(barUnseen(input), what).toBe(unseen);
  });
});
