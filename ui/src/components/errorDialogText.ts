// What the error dialog copies, and how long it says "Copied".

export const COPIED_FEEDBACK_MS = 2000;

/** The message, or the message, an empty line and the details. */
export function copiedText(message: string, details: string | null | undefined): string {
  return details ? `${message}\n\n${details}` : message;
}
