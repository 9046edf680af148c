import { describe, expect, it } from 'vitest';
import { mergeWithRename, slug } from './listHelpers';

describe('slug', () => {
  it.each([
    ['New Line!', 'new-line'],
    ['!!!', ''],
    ['Новая строка!', 'новая-строка'],
    ['  a   b  ', 'a-b'],
    ['Ёлка_1', 'ёлка_1'],
    ['a--b', 'a-b'],
    ['-a - b-', 'a-b'],
    ['Ça va', 'a-va'],
  ])('%j → %j', (text, expected) => {
    expect(slug(text)).toBe(expected);
  });
});

describe('mergeWithRename', () => {
  const ids = (records: { id: string }[]) => records.map((r) => r.id);

  it.each([
    { existing: ['copy', 'copy-2'], incoming: ['copy'], merged: ['copy', 'copy-2', 'copy-3'], renamed: 1 },
    { existing: [], incoming: ['x', 'x'], merged: ['x', 'x-2'], renamed: 1 },
    { existing: ['a'], incoming: ['b', 'a', 'a'], merged: ['a', 'b', 'a-2', 'a-3'], renamed: 2 },
    { existing: ['a-2'], incoming: ['a', 'a'], merged: ['a-2', 'a', 'a-3'], renamed: 1 },
  ])('$existing + $incoming', ({ existing, incoming, merged, renamed }) => {
    const result = mergeWithRename(
      existing.map((id) => ({ id })),
      incoming.map((id) => ({ id })),
    );
    expect({ merged: ids(result.merged), renamed: result.renamed }).toEqual({ merged, renamed });
  });

  it('renames a copy and leaves the incoming record as it was', () => {
    const incoming = [{ id: 'x', name: 'X' }];
    const { merged } = mergeWithRename([{ id: 'x', name: 'old' }], incoming);
    expect(merged[1]).toEqual({ id: 'x-2', name: 'X' });
    expect(incoming[0].id).toBe('x');
  });
});
