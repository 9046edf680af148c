import { describe, expect, it } from 'vitest';
import { array, boolean, differences, fittingMembers, literal, nullable, number, object, openObject, optional, record, string, union } from './shape';

const ENTRY = object({ id: number, name: string, note: optional(nullable(string)) });

describe('differences', () => {
  it.each([
    ['a fitting object', ENTRY, { id: 1, name: 'a' }, []],
    ['an optional member given as null', ENTRY, { id: 1, name: 'a', note: null }, []],
    ['a missing member', ENTRY, { id: 1 }, ['answer.name: missing']],
    ['a renamed member', ENTRY, { id: 1, title: 'a' }, ['answer.name: missing', 'answer.title: not in the contract']],
    ['a member of another type', ENTRY, { id: '1', name: 'a' }, ['answer.id: expected a number, got string "1"']],
    ['an array element', array(ENTRY), [{ id: 1, name: 'a' }, { id: 2 }], ['answer[1].name: missing']],
    ['an open object with extra members', openObject({ success: boolean }), { success: true, extra: 1 }, []],
    ['a record value', record(number), { a: 1, b: 'x' }, ['answer.b: expected a number, got string "x"']],
    ['a literal', literal('busy'), 'idle', ['answer: expected "busy", got string "idle"']],
    ['a non-finite number', number, Number.NaN, ['answer: expected a number, got number NaN']],
  ])('%s', (_what, shape, value, expected) => {
    expect(differences(shape, value)).toEqual(expected);
  });

  it('explains a union by its closest alternative, and accepts any that fits', () => {
    const deleted = union(object({ model_id: string, success: boolean }), object({ model_id: string, status: literal('busy') }));
    expect(differences(deleted, { model_id: 'x', status: 'busy' })).toEqual([]);
    expect(differences(deleted, { model_id: 'x', success: 'yes' })).toEqual(['answer.success: expected a boolean, got string "yes"']);
  });
});

describe('fittingMembers', () => {
  it('keeps the members of the described types and drops the rest', () => {
    expect(fittingMembers(ENTRY, { id: 1, name: 5, other: true })).toEqual({ id: 1 });
    expect(fittingMembers(ENTRY, null)).toEqual({});
    expect(fittingMembers(ENTRY, [1, 2])).toEqual({});
  });
});
