import { describe, expect, it } from 'vitest';
import {
  hasUnsavedChanges,
  iconMap,
  modelForService,
  modelOptions,
  newProfile,
  newProfileId,
  profileRecord,
  safeIcon,
  sanitizeProfiles,
  searchTargets,
  summaryParts,
  toggleExe,
  type Profile,
} from './profiles';

const PNG = 'data:image/png;base64,iVBORw0KGgo=';

describe('stored list', () => {
  it('keeps records with a string id and name and defaults every field', () => {
    const list = sanitizeProfiles([
      { id: 'mail', name: 'Mail' },
      { id: 'x', name: 'X', enabled: false, service: 'nope', transcribe_language: 'de', match_exes: ['a', 3], override_asr: 'yes', model: 7, llm: { enabled: true, mode: '', translate_target: 5 } },
      { id: 1, name: 'bad id' },
      { id: 'no-name' },
      null,
      'text',
    ]);
    expect(list.map((p) => p.id)).toEqual(['mail', 'x']);
    expect(list[0]).toEqual({
      id: 'mail',
      name: 'Mail',
      enabled: true,
      match_exes: [],
      override_asr: false,
      service: 'whisper-cpp',
      model: '',
      transcribe_language: 'auto',
      llm: { enabled: false, mode: 'improve', translate_target: '' },
    });
    expect(list[1]).toMatchObject({ enabled: false, service: 'whisper-cpp', transcribe_language: 'auto', match_exes: ['a'], override_asr: false, model: '', llm: { enabled: true, mode: 'improve', translate_target: '' } });
    expect(sanitizeProfiles({})).toEqual([]);
  });
});

describe('ids and records', () => {
  it('makes a new id from the name, with a number when taken', () => {
    const cases: [string, string[], string][] = [
      ['Mail', [], 'mail'],
      ['Mail', ['mail'], 'mail-2'],
      [' Mail ', ['mail', 'mail-2'], 'mail-3'],
      ['!!!', [], 'profile'],
      ['!!!', ['profile'], 'profile-2'],
      ['Code  Editor', [], 'code-editor'],
    ];
    for (const [name, taken, id] of cases) expect(newProfileId(name, taken), `${name} ${taken}`).toBe(id);
  });

  it('saves names trimmed and lower-cased, and no model for a cloud service', () => {
    const draft: Profile = { ...newProfile(), name: ' Mail ', match_exes: [' Code-Editor ', '', 'TERM'], service: 'openai', model: 'large' };
    expect(profileRecord(draft, 'mail')).toMatchObject({ id: 'mail', name: 'Mail', match_exes: ['code-editor', 'term'], model: '' });
    expect(profileRecord({ ...draft, service: 'parakeet' }, 'mail').model).toBe('large');
  });

  it('counts a new profile with only a name as unsaved, and an existing one when it differs', () => {
    const fresh = newProfile();
    expect(hasUnsavedChanges(fresh, undefined, true)).toBe(false);
    expect(hasUnsavedChanges({ ...fresh, name: 'Mail' }, undefined, true)).toBe(true);
    expect(hasUnsavedChanges({ ...fresh, match_exes: ['a'] }, undefined, true)).toBe(true);
    expect(hasUnsavedChanges({ ...fresh, override_asr: true }, undefined, true)).toBe(true);
    const stored = { ...fresh, id: 'mail', name: 'Mail' };
    expect(hasUnsavedChanges({ ...stored }, stored, false)).toBe(false);
    expect(hasUnsavedChanges({ ...stored, enabled: false }, stored, false)).toBe(true);
  });
});

describe('service and model', () => {
  const models = [
    { id: 'parakeet-small', service: 'parakeet', is_installed: true },
    { id: 'parakeet-large', name: 'Parakeet Large', service: 'parakeet', is_installed: true },
    { id: 'parakeet-large', service: 'parakeet', is_installed: true },
    { id: 'parakeet-xl', service: 'parakeet', is_installed: false },
    { id: 'tiny', service: 'whisper-cpp', is_installed: true },
  ];

  it('picks the model of a changed service', () => {
    const cases: [Profile['service'], Record<string, unknown>, string][] = [
      ['openai', { whisper_model: 'tiny' }, ''],
      ['remote-server', {}, ''],
      ['parakeet', { parakeet_model: 'parakeet-large' }, 'parakeet-large'],
      ['parakeet', { parakeet_model: 'parakeet-xl' }, 'parakeet-small'],
      ['gigaam', { gigaam_model: 'x' }, ''],
    ];
    for (const [service, settings, model] of cases) expect(modelForService(service, models, settings), `${service} ${JSON.stringify(settings)}`).toBe(model);
  });

  it('lists installed models once, the profile\'s own first when missing', () => {
    expect(modelOptions(models, 'parakeet', 'parakeet-small')).toEqual([
      { value: 'parakeet-small', label: 'parakeet-small' },
      { value: 'parakeet-large', label: 'Parakeet Large' },
    ]);
    expect(modelOptions(models, 'parakeet', 'gone').map((o) => o.value)).toEqual(['gone', 'parakeet-small', 'parakeet-large']);
    expect(modelOptions(models, 'gigaam', '')).toEqual([]);
  });
});

describe('summary line', () => {
  const modes = [{ id: 'formal', name: 'Formal' }];
  const label = (s: string) => ({ parakeet: 'Parakeet (Local)', openai: 'OpenAI Whisper API' })[s] ?? s;
  it('reads the style, then service, local model and language with custom recognition', () => {
    const base = newProfile();
    const cases: [Partial<Profile>, string][] = [
      [{ llm: { enabled: true, mode: 'formal', translate_target: '' }, override_asr: true, service: 'parakeet', model: 'parakeet-large', transcribe_language: 'ru' }, 'LLM: Formal · Parakeet (Local) · parakeet-large · ru'],
      [{ llm: { enabled: true, mode: 'custom-x', translate_target: '' } }, 'LLM: custom-x'],
      [{ llm: { enabled: false, mode: 'formal', translate_target: '' }, override_asr: true, service: 'openai', model: 'ignored', transcribe_language: 'en' }, 'LLM: off · OpenAI Whisper API · en'],
      [{ override_asr: true, service: 'parakeet', model: '' }, 'LLM: improve · Parakeet (Local) · auto'],
    ];
    for (const [change, line] of cases) expect(summaryParts({ ...base, ...change }, modes, label, 'off').join(' · ')).toBe(line);
  });
});

describe('picker', () => {
  const answer = {
    windows: [
      { title: 'main.rs - Code Editor', exe: 'code-editor', icon: PNG },
      { title: 'Inbox', exe: 'mail', icon: 'https://evil.example/x.png' },
    ],
    processes: [
      { exe: 'code-editor', icon: 'data:image/png;base64,OTHER' },
      { exe: 'Term', icon: PNG },
      { exe: 'svg', icon: 'data:image/svg+xml;base64,PHN2Zz4=' },
    ],
  };

  it('maps each program to the first PNG icon seen, windows first', () => {
    const map = iconMap(answer);
    expect([...map.entries()]).toEqual([
      ['code-editor', PNG],
      ['term', PNG],
    ]);
    for (const icon of [null, '', 'https://x/y.png', 'data:image/svg+xml;base64,AA', 'javascript:alert(1)']) expect(safeIcon(icon), String(icon)).toBeNull();
  });

  it('finds windows by title or program and processes by program only', () => {
    expect(searchTargets(answer.windows, ' CODE ', true).map((w) => w.exe)).toEqual(['code-editor']);
    expect(searchTargets(answer.windows, 'inbox', true).map((w) => w.exe)).toEqual(['mail']);
    expect(searchTargets([{ title: 'Editor of code', exe: 'xyz' }], 'code', false)).toEqual([]);
    expect(searchTargets(answer.processes, '', false)).toHaveLength(3);
  });

  it('toggles a program: every copy of a listed one removed, a new one appended in lower case', () => {
    expect(toggleExe(['a', 'Code-Editor', 'code-editor'], 'CODE-EDITOR')).toEqual(['a']);
    expect(toggleExe(['a'], ' Term ')).toEqual(['a', 'term']);
  });
});
