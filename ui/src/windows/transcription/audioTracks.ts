// How the audio-track question names a video's tracks and its file.

import type { Translate } from '../../popups/tooltipContent';

/** One audio track as get_audio_tracks answers it (language and bitrate may be "unknown" or missing). */
export interface AudioTrack {
  index: number;
  language?: string | null;
  channels?: number | null;
  bitrate?: string | number | null;
}

/** Extensions whose files may hold several audio tracks. */
export const VIDEO_EXTENSIONS: readonly string[] = ['mp4', 'mkv', 'avi', 'mov', 'webm', 'flv'];

/** Whether the path ends in a video extension (compared lower-case, from the last dot). */
export function isVideoFile(path: string): boolean {
  const dot = path.lastIndexOf('.');
  if (dot < 0) return false;
  return VIDEO_EXTENSIONS.includes(path.slice(dot + 1).toLowerCase());
}

/** The part of a path after its last slash or backslash. */
export function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

/** Codes that say the language is not known ("und" is the container's "undetermined"). */
const UNKNOWN_LANGUAGES = ['', 'unknown', 'und'];

export function trackLanguage(language: string | null | undefined, t: Translate): string {
  const code = (language ?? '').trim();
  return UNKNOWN_LANGUAGES.includes(code.toLowerCase()) ? t('dialogs.audio_track_selection.unknown') : code.toUpperCase();
}

const CHANNEL_LAYOUTS: Readonly<Record<number, string>> = {
  1: 'dialogs.audio_track_selection.mono',
  2: 'dialogs.audio_track_selection.stereo',
  6: 'dialogs.audio_track_selection.surround_51',
  8: 'dialogs.audio_track_selection.surround_71',
};

export function trackChannels(channels: number | null | undefined, t: Translate): string {
  const count = channels ?? 0;
  const key = CHANNEL_LAYOUTS[count];
  return key ? t(key) : `${count}ch`;
}

const BITS_PER_KILOBIT = 1000;

/** Bits per second as whole kbps; "Unknown" when missing; a text that is no number as it is. */
export function trackBitrate(bitrate: string | number | null | undefined, t: Translate): string {
  if (bitrate === null || bitrate === undefined) return t('dialogs.audio_track_selection.unknown');
  const text = String(bitrate).trim();
  // The back end counts an unknown rate as 0.
  if (text === '' || text.toLowerCase() === 'unknown' || text === '0') return t('dialogs.audio_track_selection.unknown');
  if (!/^\d+$/.test(text)) return text;
  return `${Math.round(Number(text) / BITS_PER_KILOBIT)} kbps`;
}

/** "Track #n" with n counted from 1. */
export function trackTitle(index: number, t: Translate): string {
  return `${t('dialogs.audio_track_selection.track')} #${index + 1}`;
}
