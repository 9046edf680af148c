import { describe, expect, it } from 'vitest';
import { parseReleaseNotes, RELEASES, splitReleases } from './releaseNotes';

const NOTES = `# Title
- a bullet before any release is ignored

## [0.2.0] - 2027-01-10
### RU
- Новое **важное** свойство
  продолжается здесь
- Второй

### EN
* A __bold__ and **strong** change
  that continues
on a third line

not a continuation after an empty line
- Last one
#### Other heading
stray text after a heading is dropped

## [0.1.0] — 2026-12-17
### en
- First
`;

describe('release notes parser', () => {
  const releases = parseReleaseNotes(NOTES);

  it('reads releases newest first with version and date', () => {
    expect(releases.map((r) => [r.version, r.date])).toEqual([
      ['0.2.0', '2027-01-10'],
      ['0.1.0', '2026-12-17'],
    ]);
  });

  it('joins continuation lines with one space, strips bold markers and stops at empty lines and headings', () => {
    expect(releases[0].notes.ru).toEqual(['Новое важное свойство продолжается здесь', 'Второй']);
    expect(releases[0].notes.en).toEqual(['A bold and strong change that continues on a third line', 'Last one']);
    expect(releases[1].notes).toEqual({ ru: [], en: ['First'] });
  });

  it('shows the running version as current, else the newest, and the rest as earlier versions', () => {
    expect(splitReleases(releases, '0.1.0')).toEqual({ current: releases[1], earlier: [releases[0]] });
    expect(splitReleases(releases, '9.9.9')).toEqual({ current: releases[0], earlier: [releases[1]] });
    expect(splitReleases([], '0.1.0')).toEqual({ current: null, earlier: [] });
  });

  it('embeds our own notes for 0.1.0 in both languages', () => {
    const own = RELEASES.find((r) => r.version === '0.1.0');
    expect(own?.notes.ru.length).toBeGreaterThan(0);
    expect(own?.notes.en.length).toBe(own?.notes.ru.length);
    expect(own?.notes.en.join(' ')).not.toMatch(/\*\*/);
  });
});
