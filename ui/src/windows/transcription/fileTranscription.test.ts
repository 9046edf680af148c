import { describe, expect, it, vi } from 'vitest';
import { countdownOnceShown, createAutoClose } from './autoClose';
import { fileName, isVideoFile, trackBitrate, trackChannels, trackLanguage, trackTitle } from './audioTracks';
import { createFileTranscriptionLock, FILE_LOCK_WAIT_MS, type LockClock } from './fileTranscriptionLock';
import { FileTranscriptionController, FILE_FILTERS, type FileTranscriptionDeps } from './fileTranscriptionController';
import { batchPercent, characterCount, wordCount } from './resultText';
import { createTranscribeFile, type TranscriptionResult } from './transcribeFile';
import { createFileProgress } from '../bar/fileProgress';
import { chooseBarFiles, setBarFileChooser } from '../bar/barFileHandOver';

const t = (key: string) => {
  const texts: Record<string, string> = {
    'dialogs.audio_track_selection.unknown': 'Unknown',
    'dialogs.audio_track_selection.mono': 'Mono',
    'dialogs.audio_track_selection.stereo': 'Stereo',
    'dialogs.audio_track_selection.surround_51': '5.1',
    'dialogs.audio_track_selection.surround_71': '7.1',
    'dialogs.audio_track_selection.track': 'Track',
    'dialogs.file_browser.select_audio_video': 'Select audio or video file',
    'errors.load_file_failed': 'Failed to load file',
    'errors.no_speech_in_file': 'No speech detected in the file',
    'errors.transcribe_file_failed': 'Failed to transcribe the file',
  };
  return texts[key] ?? key;
};

/** A clock whose time moves only when told. */
function manualClock() {
  let now = 0;
  const timers = new Map<number, { at: number; fn: () => void }>();
  let next = 1;
  const clock: LockClock = {
    now: () => now,
    setTimeout: (fn, ms) => {
      const id = next++;
      timers.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout: (handle) => void timers.delete(handle as number),
  };
  async function advance(ms: number): Promise<void> {
    const end = now + ms;
    for (;;) {
      const due = [...timers.entries()].filter(([, timer]) => timer.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      timers.delete(due[0]);
      now = due[1].at;
      due[1].fn();
      await flush();
    }
    now = end;
    await flush();
  }
  return { clock, advance, pending: () => timers.size };
}

async function flush(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

describe('file-transcription lock', () => {
  it('lets a second transcription in only when the first releases it', async () => {
    const { clock } = manualClock();
    const lock = createFileTranscriptionLock(clock);
    const first = await lock.acquire();
    let secondIn = false;
    const second = lock.acquire().then((token) => ((secondIn = true), token));
    await flush();
    expect(secondIn).toBe(false);
    lock.release(first);
    expect(await second).not.toBe(first);
    expect(lock.held).toBe(true);
  });

  it('goes ahead after the longest wait, and the late holder cannot release its successor', async () => {
    const { clock, advance } = manualClock();
    const lock = createFileTranscriptionLock(clock);
    const stuck = await lock.acquire();
    let token: number | null = null;
    void lock.acquire().then((value) => (token = value));
    await advance(FILE_LOCK_WAIT_MS - 1);
    expect(token).toBeNull();
    await advance(1);
    expect(token).not.toBeNull();
    lock.release(stuck);
    expect(lock.held).toBe(true);
    lock.release(token!);
    expect(lock.held).toBe(false);
  });
});

function flagStore() {
  const calls: string[] = [];
  return {
    calls,
    store: {
      setTranscribing: (on: boolean) => calls.push(`transcribing ${on}`),
      setFileTranscribing: (on: boolean) => calls.push(`file ${on}`),
      setTranscriptionProgress: (stage: string, percent: number) => calls.push(`progress ${stage} ${percent}`),
    },
  };
}

describe('transcribeFile', () => {
  it('raises the flags, follows the progress, and clears everything after the answer', async () => {
    const { calls, store } = flagStore();
    const handlers = new Map<string, (payload: unknown) => void>();
    let answer!: (value: unknown) => void;
    const engineCommand = vi.fn(() => new Promise((resolve) => (answer = resolve)));
    const transcribe = createTranscribeFile({
      lock: createFileTranscriptionLock(),
      store,
      listen: (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
      engineCommand,
      log: { error: vi.fn() },
    });
    const running = transcribe('/a.wav', { audioTrackIndex: 1 });
    await flush();
    expect(engineCommand).toHaveBeenCalledWith('transcribe_file', { path: '/a.wav', language: null, audio_track_index: 1 });
    handlers.get('bv:transcription_progress')?.({ stage: 'Transcribing', percent: 40 });
    answer({ text: 'hello', duration_ms: 5 });
    expect(await running).toEqual({ text: 'hello', duration_ms: 5 });
    expect(calls).toEqual([
      'transcribing true',
      'file true',
      'progress  0',
      'progress Transcribing 40',
      'transcribing false',
      'file false',
      'progress  0',
    ]);
    expect(handlers.size).toBe(0);
  });

  it('rethrows a failure after logging it, with the flags cleared and the lock free', async () => {
    const { calls, store } = flagStore();
    const lock = createFileTranscriptionLock();
    const log = { error: vi.fn() };
    const transcribe = createTranscribeFile({
      lock,
      store,
      listen: () => () => {},
      engineCommand: () => Promise.reject(new Error('File not found: /x.wav')),
      log,
    });
    await expect(transcribe('/x.wav')).rejects.toThrow('File not found');
    expect(log.error).toHaveBeenCalledWith('Failed to transcribe file', expect.anything());
    expect(calls.slice(-3)).toEqual(['transcribing false', 'file false', 'progress  0']);
    expect(lock.held).toBe(false);
  });
});

describe('audio-track wording', () => {
  it.each([
    [1, 'Mono'],
    [2, 'Stereo'],
    [6, '5.1'],
    [8, '7.1'],
    [4, '4ch'],
    [null, '0ch'],
  ])('channels %s → %s', (channels, shown) => expect(trackChannels(channels, t)).toBe(shown));

  it.each([
    ['128000', '128 kbps'],
    [128000, '128 kbps'],
    ['95500', '96 kbps'],
    ['unknown', 'Unknown'],
    [null, 'Unknown'],
    [0, 'Unknown'],
    ['variable', 'variable'],
  ])('bitrate %s → %s', (bitrate, shown) => expect(trackBitrate(bitrate, t)).toBe(shown));

  it.each([
    ['eng', 'ENG'],
    ['unknown', 'Unknown'],
    ['und', 'Unknown'],
    [null, 'Unknown'],
  ])('language %s → %s', (language, shown) => expect(trackLanguage(language, t)).toBe(shown));

  it('names tracks from 1 and files after the last slash or backslash', () => {
    expect(trackTitle(0, t)).toBe('Track #1');
    expect(fileName('/home/me/movie.mp4')).toBe('movie.mp4');
    expect(fileName('C:\\clips\\a.wav')).toBe('a.wav');
    expect(fileName('plain.wav')).toBe('plain.wav');
  });

  it.each([
    ['/v/movie.MP4', true],
    ['/v/a.mkv', true],
    ['/v/a.flv', true],
    ['/v/a.wav', false],
    ['/v.mp4/noext', false],
    ['/v/mp4', false],
  ])('%s is a video: %s', (path, video) => expect(isVideoFile(path)).toBe(video));
});

describe('result counters and batch bar', () => {
  it.each([
    ['', 0, 0],
    ['   \n ', 0, 5],
    ['one', 1, 3],
    ['  two   words \n', 2, 15],
    ['--- a.wav ---\nhello there', 5, 25],
  ])('%j has %i words and %i characters', (text, words, characters) => {
    expect(wordCount(text)).toBe(words);
    expect(characterCount(text)).toBe(characters);
  });

  it('fills the bar at current / total', () => {
    expect(batchPercent({ current: 2, total: 5 })).toBe(40);
    expect(batchPercent({ current: 2, total: 3 })).toBeCloseTo(66.67, 1);
    expect(batchPercent({ current: 0, total: 0 })).toBe(0);
  });
});

describe('result auto-close', () => {
  function setup() {
    const { clock, advance } = manualClock();
    const close = vi.fn();
    return { auto: createAutoClose({ clock, close }), close, advance };
  }

  it('closes an untouched, unfocused window after the time', async () => {
    const { auto, close, advance } = setup();
    auto.start(2, false);
    await advance(1999);
    expect(close).not.toHaveBeenCalled();
    await advance(1);
    expect(close).toHaveBeenCalledTimes(1);
  });

  it('pauses under the pointer and goes on with what was left when it leaves', async () => {
    const { auto, close, advance } = setup();
    auto.start(5, false);
    await advance(2000);
    auto.setPointerOver(true);
    await advance(60_000);
    expect(close).not.toHaveBeenCalled();
    auto.setPointerOver(false);
    await advance(2999);
    expect(close).not.toHaveBeenCalled();
    await advance(1);
    expect(close).toHaveBeenCalledTimes(1);
  });

  it('waits while focused from the start', async () => {
    const { auto, close, advance } = setup();
    auto.start(2, true);
    await advance(10_000);
    expect(close).not.toHaveBeenCalled();
    auto.setFocused(false);
    await advance(2000);
    expect(close).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['an interaction', (auto: ReturnType<typeof createAutoClose>) => auto.end()],
    ['a later pointer leave after the end', (auto: ReturnType<typeof createAutoClose>) => (auto.end(), auto.setPointerOver(true), auto.setPointerOver(false))],
  ])('stays open for good after %s', async (_name, act) => {
    const { auto, close, advance } = setup();
    auto.start(2, false);
    await advance(1000);
    act(auto);
    await advance(60_000);
    expect(close).not.toHaveBeenCalled();
    expect(auto.active).toBe(false);
  });

  it('never closes with 0 seconds', async () => {
    const { auto, close, advance } = setup();
    auto.start(0, false);
    await advance(60_000);
    expect(close).not.toHaveBeenCalled();
  });

  it.each([
    ['the setting is read before the text', ['setting', 'text'] as const],
    ['the text comes before the setting', ['text', 'setting'] as const],
  ])('counts down only once the text shows (%s), never during a batch', async (_name, order) => {
    const { auto, close, advance } = setup();
    const countdown = countdownOnceShown(auto);
    const step = { setting: () => countdown.setting(2, false), text: () => countdown.textShown(false) };
    // The window opens on a batch: "Processing n / m" for longer than the countdown.
    step[order[0]]();
    await advance(60_000);
    expect(close).not.toHaveBeenCalled();
    step[order[1]]();
    await advance(1999);
    expect(close).not.toHaveBeenCalled();
    await advance(1);
    expect(close).toHaveBeenCalledTimes(1);
    // A later text (a retry's) starts no second countdown.
    countdown.textShown(false);
    await advance(60_000);
    expect(close).toHaveBeenCalledTimes(1);
  });
});

describe('bar file progress', () => {
  it('shows the highest transcribing percent, else the elapsed time', () => {
    const progress = createFileProgress();
    expect(progress.next({ stage: 'Loading file', percent: 5 }, 1)).toEqual({ percent: null, seconds: 1 });
    expect(progress.next({ stage: 'Transcribing', percent: 40.4 }, 2)).toEqual({ percent: 40, seconds: 2 });
    expect(progress.next({ stage: 'Transcribing', percent: 30 }, 3)).toEqual({ percent: 40, seconds: 3 });
    expect(progress.next({ stage: 'Transcribing', percent: 0 }, 4)).toEqual({ percent: null, seconds: 4 });
    progress.reset();
    expect(progress.next({ stage: 'Transcribing', percent: 10 }, 0)).toEqual({ percent: 10, seconds: 0 });
  });

  it('hands the menu choice to the registered chooser, and to nobody once it is gone', async () => {
    const chooser = vi.fn();
    setBarFileChooser(chooser);
    await chooseBarFiles();
    setBarFileChooser(null);
    await chooseBarFiles();
    expect(chooser).toHaveBeenCalledTimes(1);
  });
});

/** The controller against a pretend back end and shell. */
function harness(options: {
  dialog?: unknown;
  texts?: Record<string, string | Error>;
  tracks?: Record<string, unknown>;
  createFails?: boolean;
  autoReady?: boolean;
  /** A path whose transcription waits until `release()`. */
  hold?: string;
  /** The answer of save_transcription_files; by default every item written. */
  saved?: unknown;
} = {}) {
  let release = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const windows = new Set<string>();
  const gone = new Map<string, () => void>();
  const emitted: { to: string | null; event: string; payload: unknown }[] = [];
  const created: Record<string, unknown>[] = [];
  const engine: { name: string; params: unknown }[] = [];
  const transcribed: { path: string; track: number | null | undefined }[] = [];
  const errors: string[] = [];
  const states: unknown[] = [];
  const results: string[] = [];
  const fire = (event: string, payload: unknown = null) => [...(listeners.get(event) ?? [])].forEach((h) => h(payload));
  const log = { warn: vi.fn(), error: vi.fn() };
  let dialogRequest: Record<string, unknown> | null = null;

  const deps: FileTranscriptionDeps = {
    transcribeFile: async (path, opts) => {
      transcribed.push({ path, track: opts?.audioTrackIndex });
      if (path === options.hold) await held;
      const text = options.texts?.[path] ?? '';
      if (text instanceof Error) throw text;
      return { text, file: path } as TranscriptionResult;
    },
    engineCommand: async (name, params) => {
      engine.push({ name, params });
      if (name === 'get_audio_tracks') {
        const answer = options.tracks?.[(params as { path: string }).path];
        if (answer instanceof Error) throw answer;
        return answer ?? { tracks: [] };
      }
      if (name === 'save_transcription_files') {
        const items = (params as { items: unknown[] }).items;
        return options.saved ?? { success: true, written: items.length, folder: '/media', errors: [] };
      }
      return null;
    },
    invoke: async (cmd, args) => {
      if (cmd === 'plugin:dialog|open') {
        dialogRequest = args ?? null;
        if (options.dialog instanceof Error) throw options.dialog;
        return options.dialog ?? null;
      }
      if (cmd === 'capture_foreground_window') return 77;
      return null;
    },
    emit: async (event, payload) => void emitted.push({ to: null, event, payload }),
    emitTo: async (to, event, payload) => void emitted.push({ to, event, payload }),
    listen: (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
    createWindow: async (opts) => {
      if (options.createFails) throw new Error('no display');
      created.push(opts as unknown as Record<string, unknown>);
      windows.add(opts.label);
      if (options.autoReady !== false && opts.label === 'result') queueMicrotask(() => fire('bv:result_ready'));
    },
    closeWindow: async (label) => void windows.delete(label),
    destroyWindow: async (label) => void windows.delete(label),
    onWindowGone: (label, handler) => {
      gone.set(label, handler);
      return () => gone.delete(label);
    },
    t,
    log,
  };
  const controller = new FileTranscriptionController(deps);
  controller.setCallbacks({
    onError: (text) => errors.push(text),
    onStateChange: (state) => states.push(state),
    onResultReady: (text) => results.push(text),
  });
  return {
    controller,
    fire,
    windows,
    gone,
    emitted,
    created,
    engine,
    transcribed,
    errors,
    states,
    results,
    log,
    listeners,
    release,
    dialogRequest: () => dialogRequest,
    to: (label: string, event: string) => emitted.filter((e) => e.to === label && e.event === event).map((e) => e.payload),
    all: (event: string) => emitted.filter((e) => e.to === null && e.event === event).map((e) => e.payload),
  };
}

describe('choosing files', () => {
  it('asks for several audio or video files with the title and both filters', async () => {
    const h = harness({ dialog: null });
    await h.controller.loadFile();
    expect(h.dialogRequest()).toEqual({
      options: { multiple: true, title: 'Select audio or video file', filters: FILE_FILTERS },
    });
    expect(FILE_FILTERS.map((f) => f.name)).toEqual(['Audio', 'Video']);
    expect(h.transcribed).toEqual([]);
    expect(h.errors).toEqual([]);
  });

  it('reports a failing dialog as "Failed to load file"', async () => {
    const h = harness({ dialog: new Error('portal gone') });
    await h.controller.loadFile();
    expect(h.errors).toEqual(['Failed to load file']);
    expect(h.log.error).toHaveBeenCalledWith('File browser failed', expect.anything());
  });
});

describe('a single file', () => {
  it('saves the transcript and shows it, with the target and folder, once the result window listens', async () => {
    const h = harness({ dialog: ['/m/a.wav'], texts: { '/m/a.wav': 'hello world' } });
    await h.controller.loadFile();
    await flush();
    expect(h.engine).toContainEqual({ name: 'save_transcription_files', params: { items: [{ path: '/m/a.wav', text: 'hello world' }] } });
    expect(h.created[0]).toMatchObject({ label: 'result', url: 'index.html?mode=result', width: 600, height: 500, minWidth: 400, minHeight: 300, visible: false });
    expect(h.to('result', 'bv:result_text')).toEqual([{ text: 'hello world', targetHwnd: 77, folder: '/media' }]);
    expect(h.results).toEqual(['hello world']);
  });

  it.each([
    ['an empty text', '   ', 'No speech detected in the file'],
    ['a failed transcription', new Error('boom'), 'Failed to transcribe the file'],
  ])('reports %s through onError and opens no window', async (_name, text, error) => {
    const h = harness({ texts: { '/m/a.wav': text } });
    await h.controller.processSingleFile('/m/a.wav');
    expect(h.errors).toEqual([error]);
    expect(h.created).toEqual([]);
    expect(h.engine.some((c) => c.name === 'save_transcription_files')).toBe(false);
  });

  it('keeps showing the text when saving fails, without a folder', async () => {
    const h = harness({ texts: { '/m/a.wav': 'hi' } });
    const save = vi.fn(() => Promise.reject(new Error('read-only')));
    const original = h.controller['deps'].engineCommand;
    h.controller['deps'].engineCommand = (name, params) => (name === 'save_transcription_files' ? save() : original(name, params));
    await h.controller.processSingleFile('/m/a.wav');
    await flush();
    expect(h.to('result', 'bv:result_text')).toEqual([{ text: 'hi', targetHwnd: 77, folder: null, unsaved: ['read-only'] }]);
    expect(h.log.error).toHaveBeenCalledWith('Failed to save transcription file', expect.anything());
  });

  it.each([
    ['names each item the back end did not write', { success: false, written: 0, folder: null, errors: ['/m/a.txt: Access denied'] }, ['/m/a.txt: Access denied']],
    ['names the files themselves when the answer names none', { success: false, written: 0, folder: null, errors: [] }, ['/m/a.wav']],
  ])('shows the transcripts not saved in the result window: %s', async (_name, saved, unsaved) => {
    const h = harness({ texts: { '/m/a.wav': 'hi' }, saved });
    await h.controller.processSingleFile('/m/a.wav');
    await flush();
    expect(h.to('result', 'bv:result_text')).toEqual([{ text: 'hi', targetHwnd: 77, folder: null, unsaved }]);
    expect(h.log.warn).toHaveBeenCalledWith('Failed to save transcription file', { unsaved });
  });

  it('replaces an earlier result window with the new one', async () => {
    const h = harness({ texts: { '/a.wav': 'one', '/b.wav': 'two' } });
    await h.controller.processSingleFile('/a.wav');
    await flush();
    await h.controller.processSingleFile('/b.wav');
    await flush();
    expect(h.created.filter((w) => w.label === 'result')).toHaveLength(2);
    // Only the second window's ready signal is answered from now on.
    h.fire('bv:result_ready');
    expect(h.to('result', 'bv:result_text')).toEqual([
      { text: 'one', targetHwnd: 77, folder: '/media' },
      { text: 'two', targetHwnd: 77, folder: '/media' },
    ]);
  });
});

describe('the audio-track question', () => {
  const twoTracks = {
    tracks: [
      { index: 0, language: 'eng', channels: 6, bitrate: '128000' },
      { index: 1, language: 'unknown', channels: 2, bitrate: 'unknown' },
    ],
  };

  it('asks in the transcribe window and transcribes the chosen track', async () => {
    const h = harness({ tracks: { '/v/movie.mp4': twoTracks }, texts: { '/v/movie.mp4': 'from track two' } });
    await h.controller.processSingleFile('/v/movie.mp4');
    expect(h.transcribed).toEqual([]);
    expect(h.states).toEqual([{ showTrackDialog: true, pendingVideoPath: '/v/movie.mp4' }]);
    expect(h.created[0]).toMatchObject({ label: 'transcribe', url: 'index.html?mode=transcribe', width: 640, height: 600, title: 'dialogs.transcription_progress.title' });
    // The page announces itself and gets the state again.
    h.fire('bv:transcribe_ready');
    await flush();
    expect(h.to('transcribe', 'bv:transcribe_state')).toEqual([
      { showTrackDialog: true, pendingVideoPath: '/v/movie.mp4' },
      { showTrackDialog: true, pendingVideoPath: '/v/movie.mp4' },
    ]);
    h.fire('bv:transcribe_action', { type: 'track-select', trackIndex: 1 });
    await flush();
    expect(h.transcribed).toEqual([{ path: '/v/movie.mp4', track: 1 }]);
    expect(h.windows.has('transcribe')).toBe(false);
    expect(h.windows.has('result')).toBe(true);
    expect(h.controller.getState()).toEqual({ showTrackDialog: false, pendingVideoPath: '' });
  });

  it('closes the window on track-close and ignores an action without a number', async () => {
    const h = harness({ tracks: { '/v/movie.mkv': twoTracks } });
    await h.controller.processSingleFile('/v/movie.mkv');
    h.fire('bv:transcribe_action', { type: 'track-select', trackIndex: '1' });
    await flush();
    expect(h.transcribed).toEqual([]);
    h.fire('bv:transcribe_action', { type: 'track-close' });
    await flush();
    expect(h.windows.has('transcribe')).toBe(false);
    expect(h.transcribed).toEqual([]);
    expect(h.listeners.get('bv:transcribe_action')?.size ?? 0).toBe(0);
  });

  it.each([
    ['one track', { tracks: [{ index: 0, language: 'eng', channels: 2, bitrate: '1' }] }],
    ['a failed question', new Error('ffprobe missing')],
  ])('transcribes a video with %s at once on the default track', async (_name, answer) => {
    const h = harness({ tracks: { '/v/movie.mp4': answer }, texts: { '/v/movie.mp4': 'x' } });
    await h.controller.processSingleFile('/v/movie.mp4');
    expect(h.transcribed).toEqual([{ path: '/v/movie.mp4', track: null }]);
    expect(h.created.map((w) => w.label)).toEqual(['result']);
  });
});

describe('a batch', () => {
  const files = ['/d/a.wav', '/d/missing.wav', '/d/b.wav'];
  const texts = { '/d/a.wav': 'alpha', '/d/missing.wav': new Error('File not found'), '/d/b.wav': 'beta' };

  it('transcribes each file with progress, keeps going past a failure, and offers the retry', async () => {
    const h = harness({ dialog: files, texts });
    await h.controller.loadFile();
    expect(h.all('bv:batch_progress')).toEqual([
      { current: 1, total: 3 },
      { current: 2, total: 3 },
      { current: 3, total: 3 },
      { done: true },
    ]);
    expect(h.to('result', 'bv:result_progress')).toContainEqual({ current: 2, total: 3 });
    expect(h.engine).toContainEqual({
      name: 'save_transcription_files',
      params: { items: [{ path: '/d/a.wav', text: 'alpha' }, { path: '/d/b.wav', text: 'beta' }] },
    });
    expect(h.to('result', 'bv:result_text')).toEqual([
      { text: '--- a.wav ---\nalpha\n\n--- b.wav ---\nbeta', targetHwnd: 77, folder: '/media', failedPaths: ['/d/missing.wav'] },
    ]);
    expect(h.results).toHaveLength(1);

    // Retry failed: the failed file again, as a batch into a new window.
    h.fire('bv:result_retry_failed', { paths: ['/d/missing.wav'] });
    await flush();
    await flush();
    expect(h.transcribed.slice(3)).toEqual([{ path: '/d/missing.wav', track: undefined }]);
    expect(h.created.filter((w) => w.label === 'result')).toHaveLength(2);
  });

  it('sends the current progress when the window says it listens', async () => {
    const h = harness({ texts, autoReady: false, hold: '/d/missing.wav' });
    const running = h.controller.processBatchFiles(files);
    await flush();
    h.fire('bv:result_ready');
    expect(h.to('result', 'bv:result_progress')).toEqual([{ current: 1, total: 3 }, { current: 2, total: 3 }, { current: 2, total: 3 }]);
    h.release();
    await running;
    expect(h.to('result', 'bv:result_text')).toHaveLength(1);
  });

  it('closes the window and reports no speech when every file is silent', async () => {
    const h = harness({ texts: { '/a.wav': '', '/b.wav': ' ' } });
    await h.controller.processBatchFiles(['/a.wav', '/b.wav']);
    expect(h.errors).toEqual(['No speech detected in the file']);
    expect(h.windows.has('result')).toBe(false);
    expect(h.to('result', 'bv:result_text')).toEqual([]);
  });

  it('is not held up by a result window that failed to open', async () => {
    const h = harness({ texts, createFails: true });
    await h.controller.processBatchFiles(files);
    expect(h.log.error).toHaveBeenCalledWith('Failed to open result window', expect.anything());
    expect(h.engine.some((c) => c.name === 'save_transcription_files')).toBe(true);
  });

  it('keeps its transcripts and stops waiting when the window goes before it listens', async () => {
    const h = harness({ texts, autoReady: false });
    const running = h.controller.processBatchFiles(files);
    await flush();
    h.windows.delete('result');
    h.gone.get('result')?.();
    await running;
    expect(h.engine.some((c) => c.name === 'save_transcription_files')).toBe(true);
    expect(h.to('result', 'bv:result_text')).toEqual([]);
  });

  it('closes its windows when destroyed', async () => {
    const h = harness({ texts, autoReady: false, tracks: { '/v.mp4': { tracks: [{ index: 0 }, { index: 1 }] } } });
    void h.controller.processBatchFiles(files);
    await h.controller.processSingleFile('/v.mp4');
    await h.controller.destroy();
    expect(h.windows.size).toBe(0);
  });
});
