import { en, type TextKey } from './en';

export type { TextKey };

const dictionary: Record<TextKey, string> = en;

/**
 * The text for `key`, with each `{name}` replaced by params[name].
 * A placeholder without a parameter stays as written, so a missing value
 * shows up on screen instead of turning into "undefined".
 */
export function t(key: TextKey, params: Record<string, string | number> = {}): string {
  return dictionary[key].replace(/\{(\w+)\}/g, (whole, name: string) =>
    name in params ? String(params[name]) : whole,
  );
}
