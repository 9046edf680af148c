// Runtime descriptions of JSON values whose TypeScript types are read off
// them (Infer), so a description and its type cannot drift apart. contract.ts
// describes every command's answer with these; the contract test checks the
// back end's real answers against them.

const brand: unique symbol = Symbol('shape');

/** A JSON value of type T, checkable at run time. */
export interface Shape<T> {
  readonly [brand]?: T;
  /** An object shape's members. */
  readonly members?: Members;
  /** Adds to `problems` every way `value` differs, each prefixed with `at` (the value's path). */
  check(value: unknown, at: string, problems: string[]): void;
}

/** A member of an object that may be absent. */
export interface OptionalShape<T> extends Shape<T> {
  readonly optional: true;
}

export type Infer<S> = S extends Shape<infer T> ? T : never;

type Simplify<T> = { [K in keyof T]: T[K] } & {};
type Members = Record<string, Shape<unknown>>;
type ObjectOf<P extends Members> = Simplify<
  { [K in keyof P as P[K] extends OptionalShape<unknown> ? never : K]: Infer<P[K]> } & {
    [K in keyof P as P[K] extends OptionalShape<unknown> ? K : never]?: Infer<P[K]>;
  }
>;

function kindOf(value: unknown): string {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  return typeof value;
}

const shown = (value: unknown): string => (typeof value === 'number' ? String(value) : (JSON.stringify(value) ?? String(value)).slice(0, 80));

function leaf<T>(name: string, test: (value: unknown) => boolean): Shape<T> {
  return {
    check(value, at, problems) {
      if (!test(value)) problems.push(`${at}: expected ${name}, got ${kindOf(value)} ${shown(value)}`);
    },
  };
}

export const string = leaf<string>('a string', (v) => typeof v === 'string');
export const number = leaf<number>('a number', (v) => typeof v === 'number' && Number.isFinite(v));
export const integer = leaf<number>('an integer', (v) => Number.isInteger(v));
export const boolean = leaf<boolean>('a boolean', (v) => typeof v === 'boolean');
export const nullValue = leaf<null>('null', (v) => v === null);
/** Any JSON value (a setting's value, a file's own JSON): the reader decides. */
export const json = leaf<unknown>('any value', () => true);

export function literal<const L extends string | number | boolean>(...values: L[]): Shape<L> {
  return leaf<L>(values.map((v) => JSON.stringify(v)).join(' or '), (v) => (values as unknown[]).includes(v));
}

export function array<T>(item: Shape<T>): Shape<T[]> {
  return {
    check(value, at, problems) {
      if (!Array.isArray(value)) {
        problems.push(`${at}: expected an array, got ${kindOf(value)}`);
        return;
      }
      value.forEach((element, i) => item.check(element, `${at}[${i}]`, problems));
    },
  };
}

/** An object with exactly these members: a missing member or one not named here is a difference. */
export function object<P extends Members>(members: P): Shape<ObjectOf<P>> {
  return objectShape(members, false);
}

/** An object with these members and others its sender copies in from elsewhere (read field by field). */
export function openObject<P extends Members>(members: P): Shape<ObjectOf<P> & Record<string, unknown>> {
  return objectShape(members, true) as Shape<ObjectOf<P> & Record<string, unknown>>;
}

function objectShape<P extends Members>(members: P, open: boolean): Shape<ObjectOf<P>> {
  return {
    members,
    check(value, at, problems) {
      if (value === null || typeof value !== 'object' || Array.isArray(value)) {
        problems.push(`${at}: expected an object, got ${kindOf(value)}`);
        return;
      }
      const record = value as Record<string, unknown>;
      for (const [key, member] of Object.entries(members)) {
        if (!(key in record)) {
          if (!(member as Partial<OptionalShape<unknown>>).optional) problems.push(`${at}.${key}: missing`);
          continue;
        }
        member.check(record[key], `${at}.${key}`, problems);
      }
      if (open) return;
      for (const key of Object.keys(record)) {
        if (!(key in members)) problems.push(`${at}.${key}: not in the contract`);
      }
    },
  };
}

/** An object whose keys are free and whose values all have one shape. */
export function record<T>(item: Shape<T>): Shape<Record<string, T>> {
  return {
    check(value, at, problems) {
      if (value === null || typeof value !== 'object' || Array.isArray(value)) {
        problems.push(`${at}: expected an object, got ${kindOf(value)}`);
        return;
      }
      for (const [key, element] of Object.entries(value)) item.check(element, `${at}.${key}`, problems);
    },
  };
}

export function optional<T>(shape: Shape<T>): OptionalShape<T> {
  return { optional: true, check: (value, at, problems) => shape.check(value, at, problems) };
}

export function union<S extends Shape<unknown>[]>(...shapes: S): Shape<Infer<S[number]>> {
  return {
    check(value, at, problems) {
      const each = shapes.map((shape) => {
        const found: string[] = [];
        shape.check(value, at, found);
        return found;
      });
      if (each.some((found) => found.length === 0)) return;
      // The alternative that came closest explains the difference.
      const closest = each.reduce((a, b) => (b.length < a.length ? b : a));
      problems.push(...closest);
    },
  };
}

export const nullable = <T>(shape: Shape<T>): Shape<T | null> => union(shape, nullValue);

/**
 * The members of `value` that fit the object shape's members (a member of
 * another type is left out); empty for anything but an object.
 */
export function fittingMembers<T>(shape: Shape<T>, value: unknown): Partial<T> {
  const fitting: Record<string, unknown> = {};
  if (value === null || typeof value !== 'object' || Array.isArray(value) || !shape.members) return fitting as Partial<T>;
  for (const [key, member] of Object.entries(shape.members)) {
    if (!Object.hasOwn(value, key)) continue;
    const element: unknown = Reflect.get(value, key);
    if (differences(member, element).length === 0) fitting[key] = element;
  }
  return fitting as Partial<T>;
}

/** The member `key` of `value` when it is an object, else undefined. */
export function memberOf(value: unknown, key: string): unknown {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? Reflect.get(value, key) : undefined;
}

/** Every difference between `value` and `shape`, empty when it fits. */
export function differences(shape: Shape<unknown>, value: unknown, at = 'answer'): string[] {
  const problems: string[] = [];
  shape.check(value, at, problems);
  return problems;
}
