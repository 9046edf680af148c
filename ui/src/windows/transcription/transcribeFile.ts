// The page's one way to transcribe a file: under the file-transcription lock,
// with the dictation store's transcribing flags raised and its progress
// following the back end's progress events until the answer comes.

import type { FileTranscriptionLock } from './fileTranscriptionLock';
import type { EngineCommandFn, ListenFn } from '../../lib/api';
import { eventPayload } from '../../lib/contract';
import { toAppError } from '../../lib/api';

/** The answer of transcribe_file: at least the text; the other fields travel along unchanged. */
export interface TranscriptionResult {
  text: string;
  [field: string]: unknown;
}

export interface TranscribeFileOptions {
  language?: string | null;
  audioTrackIndex?: number | null;
}

/** The parts of the dictation store a file transcription drives. */
export interface FileTranscriptionFlags {
  setTranscribing(on: boolean): void;
  setFileTranscribing(on: boolean): void;
  setTranscriptionProgress(stage: string, percent: number): void;
}

export interface TranscribeFileDeps {
  lock: FileTranscriptionLock;
  store: FileTranscriptionFlags;
  listen: ListenFn;
  engineCommand: EngineCommandFn;
  log: { error(message: string, context?: Record<string, unknown>): void };
}

export const PROGRESS_EVENT = 'bv:transcription_progress';

function resultOf(answer: unknown): TranscriptionResult {
  const record = answer !== null && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  return { ...record, text: typeof record.text === 'string' ? record.text : '' };
}

export function createTranscribeFile(deps: TranscribeFileDeps) {
  return async function transcribeFile(path: string, options: TranscribeFileOptions = {}): Promise<TranscriptionResult> {
    const token = await deps.lock.acquire();
    deps.store.setTranscribing(true);
    deps.store.setFileTranscribing(true);
    deps.store.setTranscriptionProgress('', 0);
    const unlisten = deps.listen(PROGRESS_EVENT, (payload) => {
      const p = eventPayload(PROGRESS_EVENT, payload);
      deps.store.setTranscriptionProgress(typeof p.stage === 'string' ? p.stage : '', typeof p.percent === 'number' ? p.percent : 0);
    });
    try {
      const answer = await deps.engineCommand('transcribe_file', {
        path,
        language: options.language ?? null,
        audio_track_index: options.audioTrackIndex ?? null,
      });
      return resultOf(answer);
    } catch (e) {
      deps.log.error('Failed to transcribe file', { path, error: toAppError(e).message });
      throw e;
    } finally {
      unlisten();
      deps.store.setTranscribing(false);
      deps.store.setFileTranscribing(false);
      deps.store.setTranscriptionProgress('', 0);
      deps.lock.release(token);
    }
  };
}

export type TranscribeFile = ReturnType<typeof createTranscribeFile>;
