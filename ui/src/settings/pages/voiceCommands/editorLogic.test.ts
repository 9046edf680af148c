import { describe, expect, it, vi } from 'vitest';
import { createCommandList } from './commandList.svelte';
import type { VoiceCommand } from './commands';
import { CONFLICT_DELAY_MS, createConflictCheck, type ConflictFound, type MatchAnswer } from './conflictCheck';
import { CAPTURE_PROGRESS_EVENT, CAPTURE_RESULT_EVENT, createKeyCapture } from './keyCapture';

const cmd = (id: string): VoiceCommand => ({ id, enabled: true, phrases: { ru: [], en: [id] }, action: { type: 'key', target: 'F5' } });

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => ((resolve = ok), (reject = fail)));
  return { promise, resolve, reject };
}

describe('saving the list', () => {
  it('shows the new list at once and puts the previous one back when the write fails', async () => {
    const write = deferred<void>();
    const list = createCommandList({ write: () => write.promise });
    list.set([cmd('a'), cmd('b')]);
    const saving = list.save([cmd('a')]);
    expect(list.list.map((c) => c.id)).toEqual(['a']);
    write.reject(new Error('disk full'));
    await expect(saving).rejects.toThrow('disk full');
    expect(list.list.map((c) => c.id)).toEqual(['a', 'b']);
  });

  it('keeps a newer list when an older write fails', async () => {
    const writes = [deferred<void>(), deferred<void>()];
    let n = 0;
    const list = createCommandList({ write: () => writes[n++].promise });
    list.set([cmd('a')]);
    const first = list.save([cmd('b')]);
    const second = list.save([cmd('c')]);
    writes[0].reject(new Error('no'));
    writes[1].resolve();
    await expect(first).rejects.toThrow();
    await second;
    expect(list.list.map((c) => c.id)).toEqual(['c']);
  });
});

describe('the conflict check', () => {
  function setup(answers: Record<string, () => Promise<MatchAnswer | null>>) {
    vi.useFakeTimers();
    const asked: string[] = [];
    const reports: (ConflictFound | null)[] = [];
    const log = vi.fn();
    const check = createConflictCheck({
      match: ({ text, language }) => {
        asked.push(`${language}:${text}`);
        return (answers[text] ?? (() => Promise.resolve({ outcome: 'no_match' })))();
      },
      report: (found) => reports.push(found),
      log,
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    });
    return { check, asked, reports, log };
  }
  const warnings = (reports: (ConflictFound | null)[]) => reports.filter((r) => r !== null);

  it('waits for the last change, asks Russian before English and stops at the first other command', async () => {
    const { check, asked, reports } = setup({
      'Zized б': () => Promise.resolve({ outcome: 'matched', command_id: 'mine' }),
      'Ziviz x': () => Promise.resolve({ outcome: 'matched', command_id: 'new-line' }),
    });
    check.schedule({ ru: ['а'], en: [] }, '', '', () => 'mine');
    await vi.advanceTimersByTimeAsync(CONFLICT_DELAY_MS - 1);
    check.schedule({ ru: ['а', 'б'], en: ['x', 'y'] }, '', '', () => 'mine');
    await vi.advanceTimersByTimeAsync(CONFLICT_DELAY_MS - 1);
    expect(asked).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked).toEqual(['ru:Zized а', 'ru:Zized б', 'en:Ziviz x']);
    expect(warnings(reports)).toEqual([{ phrase: 'Ziviz x', id: 'new-line', distance: 0 }]);
    vi.useRealTimers();
  });

  it('drops the answer of an older check and logs a failure', async () => {
    const slow = deferred<MatchAnswer>();
    const { check, reports, log } = setup({
      'Zized старое': () => slow.promise,
      'Zized новое': () => Promise.reject(new Error('engine down')),
    });
    check.schedule({ ru: ['старое'], en: [] }, '', '', () => 'mine');
    await vi.advanceTimersByTimeAsync(CONFLICT_DELAY_MS);
    check.schedule({ ru: ['новое'], en: [] }, '', '', () => 'mine');
    await vi.advanceTimersByTimeAsync(CONFLICT_DELAY_MS);
    slow.resolve({ outcome: 'matched', command_id: 'other', distance: 1 });
    await vi.runAllTimersAsync();
    expect(warnings(reports)).toEqual([]);
    expect(log).toHaveBeenCalledOnce();
    vi.useRealTimers();
  });
});

describe('key capture', () => {
  function setup(start: () => Promise<void> = () => Promise.resolve()) {
    const handlers = new Map<string, (payload: unknown) => void>();
    const calls: string[] = [];
    const chords: string[] = [];
    const progress: string[][] = [];
    const log = vi.fn();
    const capture = createKeyCapture({
      listen: (event, handler) => {
        calls.push(`listen ${event}`);
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
      start: () => {
        calls.push('start');
        return start();
      },
      cancel: () => {
        calls.push('cancel');
        return Promise.reject(new Error('not capturing'));
      },
      onProgress: (keys) => progress.push(keys),
      onChord: (chord) => chords.push(chord),
      onEnd: () => calls.push('end'),
      log,
    });
    return { capture, handlers, calls, chords, progress, log };
  }

  it('listens before it starts and takes the chord of a result with keys', async () => {
    const { capture, handlers, calls, chords, progress } = setup();
    await capture.start();
    expect(calls).toEqual([`listen ${CAPTURE_PROGRESS_EVENT}`, `listen ${CAPTURE_RESULT_EVENT}`, 'start']);
    handlers.get(CAPTURE_PROGRESS_EVENT)?.(['Ctrl', 'Z']);
    handlers.get(CAPTURE_RESULT_EVENT)?.({ keys: ['Ctrl', 'Z'], hotkey: 'Ctrl+Z', cancelled: false });
    expect(progress.at(-1)).toEqual(['Ctrl', 'Z']);
    expect(chords).toEqual(['Ctrl+Z']);
    expect(handlers.size).toBe(0);
    expect(capture.running).toBe(false);
  });

  it.each([
    ['cancelled', { keys: ['Escape'], hotkey: 'Escape', cancelled: true }],
    ['without keys', { keys: [], hotkey: '', cancelled: false }],
  ])('ignores a result %s', async (_name, result) => {
    const { capture, handlers, chords } = setup();
    await capture.start();
    handlers.get(CAPTURE_RESULT_EVENT)?.(result);
    expect(chords).toEqual([]);
    expect(capture.running).toBe(false);
  });

  it('stopping unlistens and cancels on the back end, ignoring its error', async () => {
    const { capture, handlers, calls } = setup();
    await capture.start();
    capture.stop();
    await Promise.resolve();
    expect(calls.slice(-2)).toEqual(['end', 'cancel']);
    expect(handlers.size).toBe(0);
    capture.stop();
    expect(calls.filter((c) => c === 'cancel')).toHaveLength(1);
  });

  it('a failed start stops listening and is logged', async () => {
    const { capture, handlers, log } = setup(() => Promise.reject(new Error('busy')));
    await capture.start();
    expect(handlers.size).toBe(0);
    expect(capture.running).toBe(false);
    expect(log).toHaveBeenCalledOnce();
  });
});
