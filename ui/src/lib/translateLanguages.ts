/** The fifteen translation targets (value: the English name), shared by the LLM settings and the context menu. */
export const TRANSLATE_LANGUAGES = [
  'English',
  'Russian',
  'German',
  'French',
  'Spanish',
  'Italian',
  'Portuguese',
  'Polish',
  'Ukrainian',
  'Turkish',
  'Arabic',
  'Chinese',
  'Japanese',
  'Korean',
  'Hindi',
] as const;
