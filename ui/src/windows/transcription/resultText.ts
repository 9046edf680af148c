// The result window's counters and the batch's text blocks.

/** Words: whitespace-separated parts of the trimmed text, 0 when blank. */
export function wordCount(text: string): number {
  const trimmed = text.trim();
  return trimmed === '' ? 0 : trimmed.split(/\s+/).length;
}

/** Characters: the text's length. */
export function characterCount(text: string): number {
  return text.length;
}

/** One file's block in a batch's text: "--- name ---", a line break and the text. */
export function batchBlock(name: string, text: string): string {
  return `--- ${name} ---\n${text}`;
}

/** The blocks with one empty line between them. */
export function joinBlocks(blocks: readonly string[]): string {
  return blocks.join('\n\n');
}

/** The batch bar's width: current / total in percent (0 without a total). */
export function batchPercent(progress: { current: number; total: number }): number {
  return progress.total > 0 ? (progress.current / progress.total) * 100 : 0;
}
