import { describe, expect, it } from 'vitest';
import { formatRules, mergeWords, newRules, parseRules, ruleMarks, ruleMatches, stripSeparator, type Rule } from './replacementRules';

const r = (phrase: string, replacement: string): Rule => ({ phrase, replacement });

describe('rule format', () => {
  it('reads each line at its first "=>", trimmed, and skips lines without one', () => {
    const cases: [unknown, Rule[]][] = [
      ['a => b\njunk\nc=>d=>e', [r('a', 'b'), r('c', 'd=>e')]],
      ['  x  =>  y  \r\n=> only\nleft =>', [r('x', 'y'), r('', 'only'), r('left', '')]],
      ['', []],
      [null, []],
    ];
    for (const [text, rules] of cases) expect(parseRules(text), JSON.stringify(text)).toEqual(rules);
  });

  it('writes only complete rows, trimmed, as "phrase => replacement" lines', () => {
    expect(formatRules([r(' a ', ' b '), r('half', ''), r('', 'half'), r('  ', 'x'), r('c', 'd=>e')])).toBe('a => b\nc => d=>e');
    expect(formatRules([])).toBe('');
  });

  it('reads back what it writes, a replacement holding "=>" included', () => {
    const rules = [r('brim vale', 'Brimvale'), r('arrow', '=> here')];
    expect(parseRules(formatRules(rules))).toEqual(rules);
  });

  it('takes every "=>" out of a typed phrase', () => {
    expect(stripSeparator('x => y')).toBe('x  y');
    expect(stripSeparator('a=>b=>c')).toBe('abc');
    expect(stripSeparator('a = > b')).toBe('a = > b');
  });
});

describe('marks and filter', () => {
  it('marks every duplicate phrase ignoring case and spaces, and half-filled rows on their empty side', () => {
    const marks = ruleMarks([r('Hello', 'a'), r(' hello ', 'b'), r('solo', ''), r('', 'orphan'), r('', ''), r('ok', 'fine')]);
    expect(marks).toEqual([
      { duplicate: true, phrase: true, replacement: false },
      { duplicate: true, phrase: true, replacement: false },
      { duplicate: false, phrase: false, replacement: true },
      { duplicate: false, phrase: true, replacement: false },
      { duplicate: false, phrase: false, replacement: false },
      { duplicate: false, phrase: false, replacement: false },
    ]);
  });

  it('shows a row whose phrase or replacement holds the trimmed, lower-cased filter', () => {
    const rule = r('Brim Vale', 'Brimvale');
    const cases: [string, boolean][] = [
      ['', true],
      ['  ', true],
      [' VALE ', true],
      ['brimv', true],
      ['xyz', false],
    ];
    for (const [filter, shown] of cases) expect(ruleMatches(rule, filter), filter).toBe(shown);
  });
});

describe('imports', () => {
  it('adds only new vocabulary entries, ignoring case, earlier file entries included', () => {
    const cases: [string, string, { text: string; added: number }][] = [
      ['Alpha', 'alpha\nBeta\nbeta', { text: 'Alpha, Beta', added: 1 }],
      ['Alpha,  beta ,', 'gamma, delta\r\n\nGAMMA', { text: 'Alpha, beta, gamma, delta', added: 2 }],
      ['Alpha, Beta', 'BETA\nalpha', { text: 'Alpha, Beta', added: 0 }],
      ['', 'one', { text: 'one', added: 1 }],
      ['kept as typed,x', '', { text: 'kept as typed,x', added: 0 }],
    ];
    for (const [current, file, merged] of cases) expect(mergeWords(current, file), `${current} + ${file}`).toEqual(merged);
  });

  it('takes complete rules whose lower-cased pair is new to the rows and to the file', () => {
    const present = [r('Brim Vale', 'Brimvale'), r('half', '')];
    const file = 'brim vale => brimvale\nbrim vale => Brimvale!\nno separator\nx =>\n => y\nA => B\na => b\nhalf => done';
    expect(newRules(present, file)).toEqual([r('brim vale', 'Brimvale!'), r('A', 'B'), r('half', 'done')]);
    expect(newRules(present, 'BRIM VALE => BRIMVALE')).toEqual([]);
  });
});
