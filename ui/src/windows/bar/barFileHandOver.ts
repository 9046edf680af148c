// Where the bar's "Transcribe from files" pick goes: the file-transcription
// controller registers its chooser here; until one is registered the pick is
// logged and does nothing.

import { logger } from '../../app/logger';

let chooser: (() => void) | null = null;

/** Registers the function that lets the user pick files to transcribe (null: none). */
export function setBarFileChooser(fn: (() => void) | null): void {
  chooser = fn;
}

/** Runs the registered chooser, or warns that file transcription is not available. */
export function chooseBarFiles(): void {
  if (chooser === null) {
    logger.warn('No file chooser is registered; the pick is ignored', { component: 'FloatingBar' });
    return;
  }
  chooser();
}
