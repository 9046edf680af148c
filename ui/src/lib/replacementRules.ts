// The text of the replacement rules ("phrase => replacement", one per line)
// and the custom vocabulary (comma-separated): reading, writing, duplicate
// marks, the filter, and the merges of an imported file.

export const RULE_SEPARATOR = '=>';

export interface Rule {
  phrase: string;
  replacement: string;
}

/** Each line split at its first "=>" with both sides trimmed; lines without "=>" are ignored. */
export function parseRules(text: unknown): Rule[] {
  if (typeof text !== 'string') return [];
  const rules: Rule[] = [];
  for (const line of text.split('\n')) {
    const at = line.indexOf(RULE_SEPARATOR);
    if (at === -1) continue;
    rules.push({ phrase: line.slice(0, at).trim(), replacement: line.slice(at + RULE_SEPARATOR.length).trim() });
  }
  return rules;
}

const complete = (rule: Rule) => rule.phrase.trim() !== '' && rule.replacement.trim() !== '';

/** The complete rules as "phrase => replacement" lines, both sides trimmed, in order. */
export function formatRules(rules: readonly Rule[]): string {
  return rules
    .filter(complete)
    .map((r) => `${r.phrase.trim()} ${RULE_SEPARATOR} ${r.replacement.trim()}`)
    .join('\n');
}

/** A phrase as typed, with every "=>" taken out (the separator cannot occur in a phrase). */
export const stripSeparator = (phrase: string) => phrase.split(RULE_SEPARATOR).join('');

const key = (text: string) => text.trim().toLowerCase();

export interface RuleMarks {
  /** The phrase occurs (trimmed, ignoring case) in more than one row. */
  duplicate: boolean;
  /** The phrase field is marked: a duplicate, or empty while the replacement is not. */
  phrase: boolean;
  /** The replacement field is marked: empty while the phrase is not. */
  replacement: boolean;
}

/** The marks of every row: duplicates (all of them, the first too) and half-filled rows. */
export function ruleMarks(rules: readonly Rule[]): RuleMarks[] {
  const counts = new Map<string, number>();
  for (const r of rules) {
    const k = key(r.phrase);
    if (k !== '') counts.set(k, (counts.get(k) ?? 0) + 1);
  }
  return rules.map((r) => {
    const k = key(r.phrase);
    const duplicate = k !== '' && (counts.get(k) ?? 0) > 1;
    const phraseEmpty = r.phrase.trim() === '';
    const replacementEmpty = r.replacement.trim() === '';
    return { duplicate, phrase: duplicate || (phraseEmpty && !replacementEmpty), replacement: replacementEmpty && !phraseEmpty };
  });
}

/** Whether a row shows for the filter text (trimmed, lower-cased; empty shows every row). */
export function ruleMatches(rule: Rule, filter: string): boolean {
  const needle = key(filter);
  return needle === '' || rule.phrase.toLowerCase().includes(needle) || rule.replacement.toLowerCase().includes(needle);
}

const entries = (text: string, separators: RegExp) =>
  text
    .split(separators)
    .map((part) => part.trim())
    .filter((part) => part !== '');

/**
 * The vocabulary after importing `file`: the file split at line feeds and
 * commas; entries not yet present (ignoring case, earlier file entries
 * included) are appended, the whole list joined with ", ". `added` counts
 * them; with none the text is left as it was.
 */
export function mergeWords(current: string, file: string): { text: string; added: number } {
  const present = entries(current, /,/);
  const seen = new Set(present.map((w) => w.toLowerCase()));
  const fresh: string[] = [];
  for (const word of entries(file, /[\n,]/)) {
    const lower = word.toLowerCase();
    if (seen.has(lower)) continue;
    seen.add(lower);
    fresh.push(word);
  }
  return fresh.length === 0 ? { text: current, added: 0 } : { text: [...present, ...fresh].join(', '), added: fresh.length };
}

/**
 * The rules of an imported file that are new: complete, and whose
 * lower-cased pair is neither among the present rows nor taken from the
 * file already.
 */
export function newRules(present: readonly Rule[], file: string): Rule[] {
  const pair = (r: Rule) => `${key(r.phrase)} ${RULE_SEPARATOR} ${key(r.replacement)}`;
  const seen = new Set(present.map(pair));
  const fresh: Rule[] = [];
  for (const rule of parseRules(file)) {
    if (!complete(rule) || seen.has(pair(rule))) continue;
    seen.add(pair(rule));
    fresh.push(rule);
  }
  return fresh;
}

/** Whether a rule with this phrase and replacement is there already, ignoring case. */
export function hasRule(rules: readonly Rule[], phrase: string, replacement: string): boolean {
  const p = phrase.toLowerCase();
  const r = replacement.toLowerCase();
  return rules.some((rule) => rule.phrase.toLowerCase() === p && rule.replacement.toLowerCase() === r);
}
