import { describe, expect, it } from 'vitest';
import { copiedText } from './errorDialogText';
import { startMoodTimer } from './mascotMood';
import { handlesEnter, nextFocus } from './modalFocus';
import type { MascotMood } from '../lib/artwork';

function fakeClock() {
  let now = 0;
  const timers: { at: number; fn: () => void; live: boolean }[] = [];
  return {
    schedule(fn: () => void, ms: number) {
      const timer = { at: now + ms, fn, live: true };
      timers.push(timer);
      return () => void (timer.live = false);
    },
    advance(ms: number) {
      const end = now + ms;
      for (;;) {
        const due = timers.filter((t) => t.live && t.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        now = due.at;
        due.live = false;
        due.fn();
      }
      now = end;
    },
  };
}

describe('mascot moods', () => {
  it('happy turns calm after 2.2 s and sleepy 10 s later', () => {
    const clock = fakeClock();
    const moods: MascotMood[] = [];
    startMoodTimer({ mood: 'happy', transientMs: 2200, idleToSleepMs: 10_000, onMood: (m) => moods.push(m), schedule: clock.schedule });
    clock.advance(2199);
    expect(moods).toEqual(['happy']);
    clock.advance(1);
    expect(moods).toEqual(['happy', 'calm']);
    clock.advance(9999);
    expect(moods.at(-1)).toBe('calm');
    clock.advance(1);
    expect(moods).toEqual(['happy', 'calm', 'sleepy']);
  });

  it('sorry passes to calm and calm stays awake without an idle time', () => {
    const clock = fakeClock();
    const moods: MascotMood[] = [];
    startMoodTimer({ mood: 'sorry', onMood: (m) => moods.push(m), schedule: clock.schedule });
    clock.advance(60_000);
    expect(moods).toEqual(['sorry', 'calm']);
  });

  it('nothing moves while paused; back on screen the sleep timer starts again', () => {
    const clock = fakeClock();
    const moods: MascotMood[] = [];
    const timer = startMoodTimer({ mood: 'calm', idleToSleepMs: 10_000, onMood: (m) => moods.push(m), schedule: clock.schedule });
    clock.advance(9000);
    timer.pause();
    clock.advance(60_000);
    expect(moods).toEqual(['calm']);
    timer.resume();
    clock.advance(9999);
    expect(moods).toEqual(['calm']);
    clock.advance(1);
    expect(moods).toEqual(['calm', 'sleepy']);
  });
});

describe('modal keys', () => {
  const el = (tagName: string, role: string | null = null) => ({ tagName, getAttribute: () => role });

  it.each([
    [el('TEXTAREA'), true],
    [el('BUTTON'), true],
    [el('A'), true],
    [el('DIV', 'listbox'), true],
    [el('INPUT'), false],
    [null, false],
  ])('Enter is left to %o: %s', (element, expected) => {
    expect(handlesEnter(element)).toBe(expected);
  });

  it('Tab wraps from the last element to the first and Shift+Tab back', () => {
    const list = ['a', 'b', 'c'];
    expect(nextFocus(list, 'c', false)).toBe('a');
    expect(nextFocus(list, 'a', true)).toBe('c');
    expect(nextFocus(list, 'a', false)).toBe('b');
    expect(nextFocus(list, null, false)).toBe('a');
    expect(nextFocus(list, null, true)).toBe('c');
    expect(nextFocus([], null, false)).toBeNull();
  });
});

it('the error dialog copies the message, or the message, an empty line and the details', () => {
  expect(copiedText('Failed', null)).toBe('Failed');
  expect(copiedText('Failed', '{\n  "path": "/x"\n}')).toBe('Failed\n\n{\n  "path": "/x"\n}');
});
