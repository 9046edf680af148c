import { describe, expect, it } from 'vitest';
import { BUILTIN_VOICE_COMMANDS } from '../../defaultSettings';
import {
  buildRecord,
  checkDraft,
  collidesWithHotkey,
  conflictCandidates,
  cooldownField,
  displayPhrase,
  groupCommands,
  matchesSearch,
  newCommandId,
  newDraft,
  sanitiseCommand,
  sanitiseList,
  stepNumber,
  summaryKey,
  type Draft,
  type VoiceCommand,
} from './commands';

const key = (id: string, target = 'Enter', phrases: Partial<VoiceCommand['phrases']> = {}): VoiceCommand => ({
  id,
  enabled: true,
  phrases: { ru: [], en: ['x'], ...phrases },
  action: { type: 'key', target },
});
const builtins = () => sanitiseList(BUILTIN_VOICE_COMMANDS);

describe('sanitising a list from outside', () => {
  const good = { id: 'a', enabled: true, phrases: { ru: ['р'], en: ['e'] }, action: { type: 'key', target: 'F5' } };
  it.each([
    ['a well-formed command', good, true],
    ['an id that is not a string', { ...good, id: 7 }, false],
    ['enabled that is not a boolean', { ...good, enabled: 'yes' }, false],
    ['no phrases record', { ...good, phrases: ['a'] }, false],
    ['no action record', { ...good, action: 'key' }, false],
    ['an unknown action type', { ...good, action: { type: 'shell', target: 'rm' } }, false],
    ['an empty target', { ...good, action: { type: 'url', target: '' } }, false],
    ['a target that is not a string', { ...good, action: { type: 'launch', target: 3 } }, false],
    ['a chain without a target', { ...good, action: { type: 'chain', steps: [] } }, true],
    ['a string', 'undo', false],
    ['null', null, false],
  ])('%s', (_name, raw, kept) => {
    expect(sanitiseCommand(raw) !== null).toBe(kept);
  });

  it('keeps only the known fields, each of the right kind', () => {
    const raw = {
      id: 'c',
      enabled: false,
      extra: '<script>',
      phrases: { ru: ['один', 2, null], extra: ['x'] },
      action: {
        type: 'chain',
        target: 5,
        steps: [{ type: 'key', target: 'F5', repeat: 3, delay_ms: '9', junk: 1 }, { type: 'chain', target: 'x' }, 'step', { type: 'url' }],
        repeat: 'two',
        delay_ms: 100,
      },
      cooldown_ms: '500',
      confirm: true,
      apps: ['Editor', 4],
    };
    expect(sanitiseCommand(raw)).toEqual({
      id: 'c',
      enabled: false,
      phrases: { ru: ['один'], en: [] },
      action: { type: 'chain', target: '', steps: [{ type: 'key', target: 'F5', repeat: 3 }, { type: 'url', target: '' }], delay_ms: 100 },
      confirm: true,
      apps: ['Editor'],
    });
  });

  it('keeps all 25 built-in commands and drops what is not a list', () => {
    expect(builtins()).toHaveLength(25);
    expect(sanitiseList({ a: 1 })).toEqual([]);
    expect(sanitiseList([null, 'x', builtins()[0]])).toHaveLength(1);
  });
});

describe('the list view', () => {
  it('searches id, target and phrases in lower case', () => {
    const list = builtins();
    const hits = (q: string) => list.filter((c) => matchesSearch(c, q)).map((c) => c.id);
    expect(hits('tab')).toEqual(['new-tab', 'close-tab']);
    expect(hits('CTRL+Z')).toEqual(['undo']);
    expect(hits('ВКЛАДКУ')).toEqual(['new-tab', 'close-tab']);
    expect(hits('')).toHaveLength(25);
  });

  it('groups by type in the fixed order, list order kept, empty groups left out', () => {
    const list: VoiceCommand[] = [
      { ...key('u'), action: { type: 'url', target: 'https://a' } },
      key('k1'),
      { ...key('c'), action: { type: 'chain', target: '', steps: [] } },
      key('k2'),
    ];
    expect(groupCommands(list).map((g) => [g.type, g.commands.map((c) => c.id)])).toEqual([
      ['key', ['k1', 'k2']],
      ['url', ['u']],
      ['chain', ['c']],
    ]);
    expect(groupCommands(builtins()).map((g) => [g.type, g.commands.length])).toEqual([
      ['key', 14],
      ['launch', 7],
      ['url', 4],
    ]);
  });

  it.each([
    ['interface language first', { ru: ['отмена', 'назад'], en: ['undo', 'cancel', 'go back'] }, 'en', 'Undo', 2],
    ['the Russian list in Russian', { ru: ['отмена', 'назад'], en: ['undo'] }, 'ru', 'Отмена', 1],
    ['the other language when empty', { ru: [], en: ['new line'] }, 'ru', 'New line', 0],
    ['the id when both are empty', { ru: [], en: [] }, 'en', 'My-id', 0],
  ] as const)('phrase: %s', (_name, phrases, language, phrase, more) => {
    expect(displayPhrase({ ...key('my-id'), phrases: { ru: [...phrases.ru], en: [...phrases.en] } }, language)).toEqual({ phrase, more });
  });

  it.each([
    [{ type: 'key', target: 'Ctrl+Z' }, 'settings.voiceCommands.act_key', { keys: 'Ctrl+Z' }],
    [{ type: 'launch', target: 'browser' }, 'settings.voiceCommands.act_launch', { target: 'browser' }],
    [{ type: 'url', target: 'https://a' }, 'settings.voiceCommands.act_url', { target: 'https://a' }],
    [{ type: 'clipboard', target: 'hi' }, 'settings.voiceCommands.act_clipboard', {}],
    [{ type: 'chain', target: '', steps: [{ type: 'key', target: 'A' }, { type: 'key', target: 'B' }] }, 'settings.voiceCommands.act_chain', { count: 2 }],
  ] as const)('summary of %o', (action, wantedKey, params) => {
    expect(summaryKey(action as VoiceCommand['action'])).toEqual({ key: wantedKey, params });
  });

  it('offers the first free id for a new command', () => {
    expect(newCommandId([])).toBe('custom-command');
    expect(newCommandId([key('custom-command'), key('custom-command-2')])).toBe('custom-command-3');
    expect(newCommandId([key('custom-command'), key('custom-command-3')])).toBe('custom-command-2');
  });
});

describe('the editor', () => {
  it.each([
    ['Alt + ctrl', 'ctrl+alt', true],
    ['Control+Alt', 'Ctrl+Alt', true],
    ['Super+E', 'meta+e', true],
    ['cmd+e', 'win+e', true],
    ['Ctrl+Alt+Space', 'ctrl+alt', false],
    ['', 'ctrl+alt', false],
    ['Ctrl+Alt', '', false],
    ['+ +', '+', false],
  ])('%s against the hotkey %s collides: %s', (target, hotkey, collides) => {
    expect(collidesWithHotkey(target, hotkey)).toBe(collides);
  });

  const draft = (over: Partial<Draft>): Draft => ({ ...newDraft([]), phrases: { ru: ['фраза'], en: [] }, target: 'F5', ...over });
  const base = 'settings.voiceCommands.';
  const full = Array.from({ length: 200 }, (_, i) => key(`c${i}`));
  it.each([
    ['a new command at the cap', draft({ id: '' }), full, null, { key: `${base}error_too_many`, params: { max: 200 } }],
    ['editing one of 200 saves', draft({ id: 'c5' }), full, 'c5', { key: null }],
    ['empty id and target: the id comes first', draft({ id: '  ', target: '' }), [], null, { key: `${base}error_id_empty` }],
    ['a taken id', draft({ id: 'undo' }), [key('undo')], null, { key: `${base}error_id_duplicate` }],
    ['its own id when editing', draft({ id: 'undo' }), [key('undo')], 'undo', { key: null }],
    ['renamed onto another id', draft({ id: 'redo' }), [key('undo'), key('redo')], 'undo', { key: `${base}error_id_duplicate` }],
    ['an empty chain', draft({ type: 'chain', steps: [] }), [], null, { key: `${base}error_chain_empty` }],
    [
      'a chain step without a target',
      draft({ type: 'chain', steps: [{ key: 's1', type: 'key', target: 'A' }, { key: 's2', type: 'url', target: ' ' }] }),
      [],
      null,
      { key: `${base}error_chain_step_empty`, params: { index: 2 } },
    ],
    ['an empty target', draft({ target: ' ' }), [], null, { key: `${base}error_target_empty` }],
    ['the recording hotkey', draft({ target: 'Alt + ctrl' }), [], null, { key: `${base}error_hotkey_collision` }],
    ['the hotkey in a chain step', draft({ type: 'chain', steps: [{ key: 's1', type: 'key', target: 'ctrl+alt' }] }), [], null, { key: `${base}error_hotkey_collision` }],
    ['the hotkey as a launch target', draft({ type: 'launch', target: 'ctrl+alt' }), [], null, { key: null }],
    ['a longer chord', draft({ target: 'Ctrl+Alt+Space' }), [], null, { key: null }],
    ['no phrases', draft({ phrases: { ru: [' '], en: [] } }), [], null, { key: `${base}error_phrases_empty` }],
  ])('%s', (_name, d, list, original, wanted) => {
    expect(checkDraft(d, list, original, 'ctrl+alt')).toEqual(wanted);
  });

  it('writes only the fields that are set', () => {
    const d = draft({
      id: ' my ',
      phrases: { ru: [' один '], en: [] },
      type: 'chain',
      target: 'stale',
      steps: [
        { key: 'step-1', type: 'key', target: ' F5 ', repeat: 1, delay_ms: 0 },
        { key: 'step-2', type: 'url', target: 'https://a', repeat: 3, delay_ms: 50 },
      ],
      repeat: 5,
      delay_ms: 0,
      cooldown_ms: undefined,
      confirm: false,
      apps: [],
    });
    expect(buildRecord(d)).toEqual({
      id: 'my',
      enabled: true,
      phrases: { ru: ['один'], en: [] },
      action: { type: 'chain', target: '', steps: [{ type: 'key', target: 'F5' }, { type: 'url', target: 'https://a', repeat: 3, delay_ms: 50 }] },
    });
    expect(buildRecord(draft({ id: 'k', repeat: 2, delay_ms: 100, cooldown_ms: 300, confirm: true, apps: ['Editor'] }))).toEqual({
      id: 'k',
      enabled: true,
      phrases: { ru: ['фраза'], en: [] },
      action: { type: 'key', target: 'F5', repeat: 2, delay_ms: 100 },
      cooldown_ms: 300,
      confirm: true,
      apps: ['Editor'],
    });
  });

  it.each([
    ['', undefined],
    ['0', undefined],
    ['abc', undefined],
    ['50', 100],
    ['250.4', 250],
    ['20000', 10000],
  ])('per-command cooldown %s gives %s', (input, wanted) => {
    expect(cooldownField(input)).toBe(wanted);
  });

  it('keeps a step repeat above 1 and a delay above 0', () => {
    expect([stepNumber('1', 1), stepNumber('2', 1), stepNumber('', 1), stepNumber('0', 0), stepNumber('50', 0)]).toEqual([undefined, 2, undefined, undefined, 50]);
  });

  it('checks two phrases of each language behind their prefixes, Russian first', () => {
    expect(conflictCandidates({ ru: ['а', 'б', 'в'], en: ['x', 'y', 'z'] }, ' ', 'Hey')).toEqual([
      { text: 'Zized а', language: 'ru' },
      { text: 'Zized б', language: 'ru' },
      { text: 'Hey x', language: 'en' },
      { text: 'Hey y', language: 'en' },
    ]);
  });
});
