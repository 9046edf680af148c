// What the bar's tooltip says about a file being transcribed: while the stage
// is "Transcribing" with a percent, the highest percent seen (never going
// back); otherwise the time the file has taken so far.

export const TRANSCRIBING_STAGE = 'Transcribing';

export interface FileProcessing {
  percent: number | null;
  seconds: number;
}

export function createFileProgress() {
  let highest: number | null = null;
  return {
    /** The tooltip's content for this moment of the file's transcription. */
    next(progress: { stage: string; percent: number }, seconds: number): FileProcessing {
      if (progress.stage !== TRANSCRIBING_STAGE || !(progress.percent > 0)) return { percent: null, seconds };
      const rounded = Math.round(progress.percent);
      highest = highest === null ? rounded : Math.max(highest, rounded);
      return { percent: highest, seconds };
    },
    /** A new file starts from nothing. */
    reset(): void {
      highest = null;
    },
  };
}
