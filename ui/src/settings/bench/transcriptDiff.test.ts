import { describe, expect, it } from 'vitest';
import { diffTranscript, tokenize } from './transcriptDiff';

const shown = (baseline: string, text: string) => {
  const diff = diffTranscript(baseline, text);
  return {
    text: diff.parts.filter((p) => !p.removed).map((p) => p.value).join(''),
    added: diff.parts.filter((p) => p.added).map((p) => p.value.trim()),
    counts: [diff.added, diff.removed],
  };
};

describe('transcript diff', () => {
  it.each([
    ['one word inserted among three', 'the quick fox', 'the quick brown fox', ['brown'], [1, 0]],
    ['identical texts', 'Hello there, world.', 'Hello there, world.', [], [0, 0]],
    ['a removed word', 'one two three', 'one three', [], [0, 1]],
    ['a changed Cyrillic word counts per letter run', 'привет мир', 'привет мор', ['о'], [1, 1]],
    ['an accented Latin word stays whole', 'le café noir', 'le cafés noir', ['cafés'], [1, 1]],
    ['spacing differences are equal', 'a  b', 'a b', [], [0, 0]],
  ])('%s', (_name, baseline, text, added, counts) => {
    const result = shown(baseline, text);
    expect(result.text).toBe(text);
    expect(result.added).toEqual(added);
    expect(result.counts).toEqual(counts);
  });

  it('punctuation and Cyrillic letters are tokens of their own; whitespace rides on the words', () => {
    expect(tokenize('Hi, you!')).toEqual(['Hi', ', ', 'you', '!']);
    expect(tokenize('да нет')).toEqual(['д', 'а ', 'н', 'е', 'т']);
    expect(tokenize('  naïve café')).toEqual(['  naïve ', 'café']);
  });

  it('a comma added after a word is a change of its own', () => {
    const result = shown('yes no', 'yes, no');
    expect(result.added).toEqual([',']);
    expect(result.text).toBe('yes, no');
  });
});
