import { describe, expect, it } from 'vitest';
import { formatRules, hasRule, parseRules } from '../../lib/replacementRules';
import { dayLabel, exportFileName, exportFormat, groupByDay, phraseFromSelection, previewText, provenance, retentionDays, storedRetention } from './historyFormat';

const t = (key: string, params?: Record<string, unknown>) => (params ? `${key} ${JSON.stringify(params)}` : key);

describe('retention field', () => {
  it.each([
    ['500', 365],
    ['-3', 0],
    ['2.6', 3],
    ['0', 0],
    ['abc', 0],
    ['', 0],
    ['30', 30],
  ])('%j is stored as %i', (input, stored) => {
    expect(retentionDays(input)).toBe(stored);
  });

  it('shows 30 for a stored value that is not a number', () => {
    expect([storedRetention(null), storedRetention('7'), storedRetention(7)]).toEqual([30, 30, 7]);
  });
});

describe('export file', () => {
  it.each([
    ['/home/u/notes.TXT', 'txt'],
    ['/home/u/notes.doc', 'md'],
    ['/home/u/notes.csv', 'csv'],
    ['/home/u/notes.Json', 'json'],
    ['/home/u/notes', 'md'],
    ['/home/u.csv/notes', 'md'],
    ['/home/u/.csv', 'md'],
  ])('%s exports as %s', (path, format) => {
    expect(exportFormat(path)).toBe(format);
  });

  it('proposes the UTC date, even late in a local evening', () => {
    expect(exportFileName(new Date('2026-12-31T23:30:00-05:00'))).toBe('brimvale-history-2027-01-01.md');
  });
});

describe('date separators', () => {
  const now = new Date(2026, 11, 18, 9, 0);
  it.each([
    [new Date(2026, 11, 18, 0, 5), 'history.group_today'],
    [new Date(2026, 11, 17, 23, 59), 'history.time_yesterday'],
    [new Date(2026, 2, 5, 12), 'March 5'],
    [new Date(2025, 11, 18, 12), 'December 18, 2025'],
  ])('%s reads %s', (date, label) => {
    expect(dayLabel(date.toISOString(), now, 'en', t)).toBe(label);
  });

  it('shows the Russian month in Russian, and cuts the list at each local day', () => {
    expect(dayLabel(new Date(2026, 2, 5, 12).toISOString(), now, 'ru', t)).toBe('5 марта');
    const entry = (id: number, date: Date) => ({ id, timestamp: date.toISOString(), text: '' });
    const groups = groupByDay([entry(3, new Date(2026, 11, 18, 8)), entry(2, new Date(2026, 11, 18, 1)), entry(1, new Date(2026, 11, 17, 22))], now, 'en', t);
    expect(groups.map((g) => [g.label, g.entries.map((e) => e.id)])).toEqual([
      ['history.group_today', [3, 2]],
      ['history.time_yesterday', [1]],
    ]);
  });
});

describe('entry text and rule phrase', () => {
  it('cuts texts above 200 characters until expanded', () => {
    const long = 'a'.repeat(201);
    expect(previewText(long, false)).toEqual({ text: `${'a'.repeat(200)}...`, long: true });
    expect(previewText(long, true)).toEqual({ text: long, long: true });
    expect(previewText('a'.repeat(200), false)).toEqual({ text: 'a'.repeat(200), long: false });
  });

  it.each([
    ['', ''],
    ['  ', ''],
    ['x', 'x'],
    ['b'.repeat(60), 'b'.repeat(60)],
    ['b'.repeat(61), ''],
    ['  teh  ', 'teh'],
    ['a => b', 'a  b'],
  ])('selection %j gives the phrase %j', (selection, phrase) => {
    expect(phraseFromSelection(selection)).toBe(phrase);
  });
});

describe('replacement rule format', () => {
  it('reads, finds duplicates ignoring case and writes back', () => {
    const rules = parseRules('foo => bar\njunk\nc=>d=>e\n => x');
    expect(rules).toEqual([
      { phrase: 'foo', replacement: 'bar' },
      { phrase: 'c', replacement: 'd=>e' },
      { phrase: '', replacement: 'x' },
    ]);
    expect(hasRule(rules, 'Foo', 'BAR')).toBe(true);
    expect(hasRule(rules, 'Foo', 'baz')).toBe(false);
    expect(formatRules([...rules, { phrase: 'Foo', replacement: 'Baz' }])).toBe('foo => bar\nc => d=>e\nFoo => Baz');
    expect(parseRules(null)).toEqual([]);
  });
});

describe('provenance line', () => {
  const modes = [{ id: 'formal', name: 'Formal' }];
  const has = (key: string) => key === 'settings.llm.langs.german';
  it.each([
    [{ llm_mode: 'translate:German' }, 'history.translated_to {"lang":"settings.llm.langs.german"}'],
    [{ llm_mode: 'translate:Klingon' }, 'history.translated_to {"lang":"Klingon"}'],
    [{ llm_mode: 'formal', llm_model: 'model-x' }, 'history.rewritten_by_model {"mode":"Formal","model":"model-x"}'],
    [{ llm_mode: 'casual', llm_model: '  ' }, 'history.rewritten_by {"mode":"casual"}'],
  ])('%j reads %s', (fields, line) => {
    expect(provenance({ id: 1, timestamp: '', text: '', ...fields }, modes, t, has)).toBe(line);
  });
});
