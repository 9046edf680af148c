// The file transcription of the main window's page, wired to the back end,
// the shell's windows and the dictation store.
import { emit, emitTo, engineCommand, invoke, listen, onBackendEvent } from '../../lib/api';
import { logger } from '../../app/logger';
import { t } from '../../lib/i18n';
import { dictationStore } from '../../stores/pageStores';
import { createWindow, windowHandle } from '../windowApi';
import { createFileTranscriptionLock } from './fileTranscriptionLock';
import { FileTranscriptionController } from './fileTranscriptionController';
import { createTranscribeFile } from './transcribeFile';
import { watchWindowGone } from './windowGone';

const log = {
  warn: (message: string, context?: Record<string, unknown>) => logger.warn(message, { component: 'FileTranscription', ...context }),
  error: (message: string, context?: Record<string, unknown>) => logger.error(message, { component: 'FileTranscription', ...context }),
};

/** The page's one file transcription at a time. */
export const transcribeFile = createTranscribeFile({
  lock: createFileTranscriptionLock(),
  store: dictationStore,
  listen: onBackendEvent,
  engineCommand,
  log,
});

export function createPageFileTranscription(): FileTranscriptionController {
  return new FileTranscriptionController({
    transcribeFile,
    engineCommand,
    invoke,
    emit,
    emitTo,
    listen,
    createWindow: (options) => createWindow(invoke, options),
    closeWindow: (label) => windowHandle(invoke, label).close(),
    destroyWindow: (label) => invoke('plugin:window|destroy', { label }),
    onWindowGone: (label, handler) => watchWindowGone(invoke, label, handler),
    t,
    log,
  });
}
