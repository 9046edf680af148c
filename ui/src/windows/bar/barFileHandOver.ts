// Where the bar's "Transcribe from files" pick goes: the bar registers the
// file-transcription controller's chooser here and the context menu's answer
// calls it; until one is registered the pick is logged and does nothing.

import { logger } from '../../app/logger';

type FileChooser = () => void | Promise<void>;

let chooser: FileChooser | null = null;

/** Registers the function that lets the user pick files to transcribe (null: none). */
export function setBarFileChooser(fn: FileChooser | null): void {
  chooser = fn;
}

/** Runs the registered chooser, or warns that no file chooser is registered. */
export async function chooseBarFiles(): Promise<void> {
  if (chooser === null) {
    logger.warn('No file chooser is registered; the pick is ignored', { component: 'FloatingBar' });
    return;
  }
  await chooser();
}
