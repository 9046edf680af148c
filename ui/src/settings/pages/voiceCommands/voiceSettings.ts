// The page's copy of the voice-command settings, with the fallbacks used
// for missing or wrong-typed keys (and for a failed load).
import { DEFAULT_PREFIX_EN, DEFAULT_PREFIX_RU } from './commands';

export const DEFAULT_COOLDOWN_MS = 1000;

export interface VoiceSettings {
  enabled: boolean;
  prefixRu: string;
  prefixEn: string;
  verbsRu: string[];
  verbsEn: string[];
  cooldownMs: number;
  auditLog: boolean;
  pauseInCalls: boolean;
  blacklist: string[];
  /** The stored list as found; the page sanitises it. */
  list: unknown;
}

export function loadVoiceSettings(settings: Record<string, unknown> | null): VoiceSettings {
  const s = settings ?? {};
  const bool = (key: string, fallback: boolean) => (typeof s[key] === 'boolean' ? (s[key] as boolean) : fallback);
  const text = (key: string, fallback: string) => (typeof s[key] === 'string' ? (s[key] as string) : fallback);
  const strings = (key: string) => (Array.isArray(s[key]) ? (s[key] as unknown[]).filter((v): v is string => typeof v === 'string') : []);
  return {
    enabled: bool('voice_commands_enabled', false),
    prefixRu: text('voice_commands_prefix_ru', DEFAULT_PREFIX_RU),
    prefixEn: text('voice_commands_prefix_en', DEFAULT_PREFIX_EN),
    verbsRu: strings('voice_commands_action_verbs_ru'),
    verbsEn: strings('voice_commands_action_verbs_en'),
    cooldownMs: typeof s.voice_commands_cooldown_ms === 'number' ? s.voice_commands_cooldown_ms : DEFAULT_COOLDOWN_MS,
    auditLog: bool('voice_commands_audit_log_enabled', true),
    pauseInCalls: bool('voice_commands_auto_pause_in_calls', true),
    blacklist: strings('voice_commands_window_blacklist'),
    list: s.voice_commands_list ?? [],
  };
}
