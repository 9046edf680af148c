import { describe, expect, it } from 'vitest';
import schema from '../../../resources/settings.schema.json';
import { BUILTIN_VOICE_COMMANDS, DEFAULT_ACTION_VERBS_EN, DEFAULT_ACTION_VERBS_RU, DEFAULT_SETTINGS } from './defaultSettings';

interface SchemaEntry {
  type: string | string[];
  enum?: unknown[];
  minimum?: number;
  maximum?: number;
  maxLength?: number;
  items?: { type: string };
}

const properties = schema.properties as Record<string, SchemaEntry>;
const SECRET_KEYS = [
  'openai_api_key',
  'yandex_api_key',
  'remote_server_api_key',
  'llm_api_key',
  'llm_api_key_openai',
  'llm_api_key_anthropic',
  'llm_api_key_google',
  'llm_api_key_openrouter',
  'llm_api_key_deepseek',
];

function jsonType(value: unknown): string {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  if (typeof value === 'number') return Number.isInteger(value) ? 'integer' : 'number';
  return typeof value;
}

/** The ways `value` breaks its schema entry (none when it is valid). */
function violations(value: unknown, entry: SchemaEntry): string[] {
  const found: string[] = [];
  const types = Array.isArray(entry.type) ? entry.type : [entry.type];
  const kind = jsonType(value);
  if (!types.includes(kind) && !(kind === 'integer' && types.includes('number'))) found.push(`type ${kind} not in ${types.join('|')}`);
  if (entry.enum && !entry.enum.includes(value)) found.push(`${JSON.stringify(value)} not in enum`);
  if (typeof value === 'number') {
    if (entry.minimum !== undefined && value < entry.minimum) found.push(`below ${entry.minimum}`);
    if (entry.maximum !== undefined && value > entry.maximum) found.push(`above ${entry.maximum}`);
  }
  if (typeof value === 'string' && entry.maxLength !== undefined && value.length > entry.maxLength) found.push('too long');
  if (Array.isArray(value) && entry.items) {
    value.forEach((item, i) => {
      if (jsonType(item) !== entry.items!.type) found.push(`item ${i} is ${jsonType(item)}`);
    });
  }
  return found;
}

describe('default settings against the schema', () => {
  it('hold the 160 keys, each a schema property; only custom_models has no default', () => {
    const keys = Object.keys(DEFAULT_SETTINGS);
    expect(keys).toHaveLength(160);
    expect(keys.filter((key) => !(key in properties))).toEqual([]);
    expect(Object.keys(properties).filter((key) => !(key in DEFAULT_SETTINGS))).toEqual(['custom_models']);
  });

  it('give every key a value valid against its schema entry', () => {
    const invalid = Object.entries(DEFAULT_SETTINGS)
      .map(([key, value]) => [key, violations(value, properties[key])] as const)
      .filter(([, found]) => found.length > 0);
    expect(invalid).toEqual([]);
  });

  it('catch a value outside its entry', () => {
    expect(violations(101, properties.window_opacity)).toEqual(['above 100']);
    expect(violations('sideways', properties.hotkey_mode)).not.toEqual([]);
    expect(violations(['ctrl', 3], properties.hotkey_combination)).toEqual(['item 1 is integer']);
    expect(violations(null, properties.input_device)).toEqual([]);
    expect(violations(0.5, properties.history_max_entries)).not.toEqual([]);
  });

  it('leave the nine secret keys empty', () => {
    for (const key of SECRET_KEYS) expect([key, DEFAULT_SETTINGS[key as keyof typeof DEFAULT_SETTINGS]]).toEqual([key, '']);
  });
});

describe('default settings values', () => {
  const cases: [string, unknown][] = [
    ['onboarding_completed', false],
    ['hotkey_combination', ['ctrl', 'alt']],
    ['hotkey_mode', 'hold'],
    ['service', 'whisper-cpp'],
    ['model_size', 'large-v3-turbo'],
    ['insert_method', 'clipboard'],
    ['insert_paste_delay_ms', 50],
    ['paste_through_uinput', false],
    ['result_window_auto_close_sec', 0],
    ['window_opacity', 80],
    ['recording_timer_position', 'above_bar'],
    ['extra_recording_buffer_ms', 200],
    ['vad_threshold', 0.24],
    ['recording_retention_days', 1],
    ['warmup_on_start', true],
    ['history_retention_days', 30],
    ['history_max_entries', 10000],
    ['voice_commands_enabled', false],
    ['llm_auto_postprocess', false],
    ['llm_provider', 'ollama'],
    ['llm_timeout', 30],
    ['language', 'ru'],
    ['theme', 'dark'],
  ];
  it.each(cases)('%s defaults to %j', (key, value) => {
    expect(DEFAULT_SETTINGS[key as keyof typeof DEFAULT_SETTINGS]).toEqual(value);
  });

  it('name the voice-commands page entries plainly and keep them read-only', () => {
    expect(BUILTIN_VOICE_COMMANDS).toHaveLength(25);
    expect(BUILTIN_VOICE_COMMANDS).toBe(DEFAULT_SETTINGS.voice_commands_list);
    expect(DEFAULT_ACTION_VERBS_EN).toBe(DEFAULT_SETTINGS.voice_commands_action_verbs_en);
    expect(DEFAULT_ACTION_VERBS_RU).toBe(DEFAULT_SETTINGS.voice_commands_action_verbs_ru);
    expect(DEFAULT_ACTION_VERBS_EN.length).toBeGreaterThan(0);
    expect(() => (DEFAULT_ACTION_VERBS_EN as string[]).push('x')).toThrow();
    expect(Object.isFrozen(BUILTIN_VOICE_COMMANDS[0])).toBe(true);
  });
});
