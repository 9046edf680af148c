import { afterEach, describe, expect, it, vi } from 'vitest';
import { BUILTIN_VOICE_COMMANDS, DEFAULT_ACTION_VERBS_EN, DEFAULT_ACTION_VERBS_RU } from '../../defaultSettings';
import { createCommandList, UNDO_MS } from './commandList.svelte';
import { canDrop, moveCommand, sanitiseList, type VoiceCommand } from './commands';
import { samplePhrase, statusParts, type OverviewInput } from './overview';
import { createTester, TESTER_DELAY_MS, testerResult, type TesterResult } from './tester';
import { exportFileName, planImport } from './transfer';

const cmd = (id: string, type: VoiceCommand['action']['type'] = 'key', target = 'F5'): VoiceCommand => ({
  id,
  enabled: true,
  phrases: { ru: [], en: [id] },
  action: { type, target },
});
const ids = (list: readonly VoiceCommand[] | null) => list?.map((c) => c.id) ?? null;
const builtins = () => sanitiseList(BUILTIN_VOICE_COMMANDS);

afterEach(() => {
  vi.useRealTimers();
});

describe('the undo snapshot', () => {
  it('lives from a delete until the next save, a newer snapshot or 30 s', async () => {
    vi.useFakeTimers();
    const write = vi.fn(() => Promise.resolve());
    const list = createCommandList({ write });
    list.set([cmd('a'), cmd('b'), cmd('c')]);
    await list.saveUndoable([cmd('a'), cmd('b')]);
    expect(ids(list.snapshot)).toEqual(['a', 'b', 'c']);
    await vi.advanceTimersByTimeAsync(UNDO_MS - 1000);
    await list.saveUndoable([cmd('a')]);
    await vi.advanceTimersByTimeAsync(UNDO_MS - 1);
    expect(ids(list.snapshot)).toEqual(['a', 'b']);
    await vi.advanceTimersByTimeAsync(1);
    expect(list.snapshot).toBeNull();
    await list.saveUndoable([]);
    await list.save([cmd('z')]);
    expect(list.snapshot).toBeNull();
    await list.saveUndoable([]);
    await list.undo();
    expect(ids(list.list)).toEqual(['z']);
    expect(list.snapshot).toBeNull();
  });

  it('keeps no snapshot when the write fails', async () => {
    const list = createCommandList({ write: () => Promise.reject(new Error('no')) });
    list.set([cmd('a')]);
    await expect(list.saveUndoable([])).rejects.toThrow();
    expect(list.snapshot).toBeNull();
    expect(ids(list.list)).toEqual(['a']);
  });
});

describe('import', () => {
  const many = (n: number) => JSON.stringify(Array.from({ length: n }, (_, i) => cmd(`imp-${i}`)));
  it.each([
    ['not JSON', '{', { ok: false, key: 'settings.voiceCommands.import_bad_format' }],
    ['an object', '{"id":"undo"}', { ok: false, key: 'settings.voiceCommands.import_bad_format' }],
    ['only invalid entries', '[{"id":1},"x",null]', { ok: false, key: 'settings.voiceCommands.import_empty' }],
    ['190 into 25', many(190), { ok: false, key: 'settings.voiceCommands.error_too_many', params: { max: 200 } }],
    ['175 into 25', many(175), { ok: true, renamed: 0 }],
    ['a clashing id', JSON.stringify([cmd('undo')]), { ok: true, renamed: 1 }],
  ])('%s', (_name, text, wanted) => {
    expect(planImport(text, builtins())).toMatchObject(wanted);
  });

  it('lists the programs and addresses it would add', () => {
    const chain: VoiceCommand = { ...cmd('c', 'chain', ''), action: { type: 'chain', target: '', steps: [{ type: 'url', target: 'https://b' }, { type: 'key', target: 'F1' }] } };
    const plan = planImport(JSON.stringify([cmd('l', 'launch', '/usr/bin/xterm'), cmd('u', 'url', 'https://a'), cmd('k'), chain, cmd('l2', 'launch', '/usr/bin/xterm')]), []);
    expect(plan.ok && plan.targets).toEqual(['/usr/bin/xterm', 'https://a', 'https://b']);
  });

  it('names the export by the UTC date', () => {
    expect(exportFileName(new Date('2026-12-31T23:30:00-05:00'))).toBe('brimvale-voice-commands-2027-01-01.json');
  });
});

describe('reordering', () => {
  const list = [cmd('k1'), cmd('k2'), cmd('l1', 'launch', 'browser'), cmd('k3')];
  it.each([
    ['onto another type', 'k1', 'l1', null],
    ['onto itself', 'k2', 'k2', null],
    ['down: after the target', 'k1', 'k3', ['k2', 'l1', 'k3', 'k1']],
    ['up: before the target', 'k3', 'k2', ['k1', 'k3', 'k2', 'l1']],
  ])('%s', (_name, dragged, target, wanted) => {
    expect(canDrop(list, dragged, target)).toBe(wanted !== null);
    expect(ids(moveCommand(list, dragged, target))).toEqual(wanted);
  });
});

describe('the tester', () => {
  it.each([
    [{ outcome: 'matched', command_id: 'new-line', distance: 0 }, { kind: 'matched', id: 'new-line' }],
    [{ outcome: 'prefix_only' }, { kind: 'prefix_only' }],
    [{ outcome: 'no_match', normalised_tail: 'hello there' }, { kind: 'no_match', tail: 'hello there' }],
    [{ outcome: 'no_match' }, { kind: 'no_match', tail: null }],
    [{ outcome: 'no_prefix' }, { kind: 'no_prefix' }],
    [null, { kind: 'no_prefix' }],
  ])('%o shows %o', (answer, wanted) => {
    expect(testerResult(answer)).toEqual(wanted);
  });

  it('waits for the last input, sends nothing for blank text and drops stale answers', async () => {
    vi.useFakeTimers();
    const pending: ((v: unknown) => void)[] = [];
    const sent: string[] = [];
    const shown: (TesterResult | null)[] = [];
    const tester = createTester({
      match: (text) => {
        sent.push(text);
        return new Promise((resolve) => pending.push(resolve as (v: unknown) => void));
      },
      show: (r) => shown.push(r),
      log: vi.fn(),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    });
    tester.schedule('Ziviz new', 'auto');
    await vi.advanceTimersByTimeAsync(TESTER_DELAY_MS - 1);
    tester.schedule('Ziviz new line', 'auto');
    await vi.advanceTimersByTimeAsync(TESTER_DELAY_MS);
    tester.schedule('Ziviz', 'en');
    await vi.advanceTimersByTimeAsync(TESTER_DELAY_MS);
    expect(sent).toEqual(['Ziviz new line', 'Ziviz']);
    pending[1]({ outcome: 'prefix_only' });
    pending[0]({ outcome: 'matched', command_id: 'new-line' });
    await vi.advanceTimersByTimeAsync(0);
    expect(shown).toEqual([{ kind: 'prefix_only' }]);
    tester.schedule('  ', 'en');
    await vi.advanceTimersByTimeAsync(TESTER_DELAY_MS);
    expect(sent).toHaveLength(2);
    expect(shown.at(-1)).toBeNull();
  });
});

describe('the overview', () => {
  const input = (over: Partial<OverviewInput> = {}): OverviewInput => ({
    language: 'en',
    prefixRu: 'Zized',
    prefixEn: 'Ziviz',
    verbsRu: [],
    verbsEn: [],
    defaultVerbsRu: DEFAULT_ACTION_VERBS_RU,
    defaultVerbsEn: DEFAULT_ACTION_VERBS_EN,
    pauseInCalls: true,
    blacklist: [],
    auditLog: true,
    list: builtins(),
    builtins: builtins(),
    ...over,
  });
  const base = 'settings.voiceCommands.';

  it('counts the default verbs when both lists are empty', () => {
    expect(statusParts(input())).toEqual([[`${base}status_verbs`, { count: 18 }], [`${base}status_quiet_calls`, {}], [`${base}status_audit_on`, {}]]);
    expect(statusParts(input({ verbsEn: ['go'], pauseInCalls: false, blacklist: ['Bank'], auditLog: false }))).toEqual([
      [`${base}status_verbs`, { count: 1 }],
      [`${base}status_quiet_windows`, { count: 1 }],
      [`${base}status_audit_off`, {}],
    ]);
    expect(statusParts(input({ defaultVerbsRu: [], defaultVerbsEn: [] }))[0][0]).toBe(`${base}status_quiet_calls`);
  });

  const long = 'https://example.com/a/very/long/path/indeed';
  it.each([
    ['defaults in English', input(), { prefix: 'Ziviz', verb: DEFAULT_ACTION_VERBS_EN[0], command: 'new line', action: 'Enter' }],
    ['a blank Russian prefix', input({ language: 'ru', prefixRu: ' ' }), { prefix: 'Zized', verb: DEFAULT_ACTION_VERBS_RU[0], command: 'новая строка', action: 'Enter' }],
    ['the other list’s verb', input({ verbsRu: ['включи'] }), { prefix: 'Ziviz', verb: 'включи', command: 'new line', action: 'Enter' }],
    ['no default verbs', input({ defaultVerbsEn: [] }), { prefix: 'Ziviz', verb: 'open', command: 'new line', action: 'Enter' }],
    ['a long target, cut', input({ list: [cmd('u', 'url', long)] }), { prefix: 'Ziviz', verb: DEFAULT_ACTION_VERBS_EN[0], command: 'u', action: `${long.slice(0, 23)}…` }],
    ['26 characters stay whole', input({ list: [cmd('u', 'url', 'x'.repeat(26))] }), { prefix: 'Ziviz', verb: DEFAULT_ACTION_VERBS_EN[0], command: 'u', action: 'x'.repeat(26) }],
    ['disabled commands skipped for the built-ins', input({ list: [{ ...cmd('off'), enabled: false }] }), { prefix: 'Ziviz', verb: DEFAULT_ACTION_VERBS_EN[0], command: 'new line', action: 'Enter' }],
    ['a chain: action runs', input({ list: [cmd('c', 'chain', '')] }), { prefix: 'Ziviz', verb: DEFAULT_ACTION_VERBS_EN[0], command: 'c', action: null }],
    ['no command at all', input({ list: [], builtins: [] }), { prefix: 'Ziviz', verb: DEFAULT_ACTION_VERBS_EN[0], command: null, action: 'https://example.com' }],
  ])('sample: %s', (_name, o, wanted) => {
    expect(samplePhrase(o)).toEqual(wanted);
  });
});
