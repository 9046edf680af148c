// Every character beyond ASCII that the interface can draw, from the
// dictionaries and the components, has a font on this machine that covers
// it (asked of fontconfig, as the webview's text rendering does), so none
// shows as an empty box. Needs the font packages the set-up installs.
// @ts-expect-error -- the interface's types leave Node's out; Vitest runs in Node.
import { execFileSync } from 'node:child_process';
// @ts-expect-error -- as above.
import { readdirSync, readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

/** The interface's src/ folder, ending in "/". */
const SRC = decodeURIComponent(new URL('..', import.meta.url).pathname);

interface DirEntry {
  name: string;
  isDirectory(): boolean;
}

/** The interface's source files that reach the page: components, views, stores and dictionaries, no tests. */
function sourceFiles(dir: string): string[] {
  return (readdirSync(dir, { withFileTypes: true }) as DirEntry[]).flatMap((entry) => {
    const path = `${dir.replace(/\/$/, '')}/${entry.name}`;
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.(ts|svelte)$/.test(entry.name) && !/\.test\.ts$/.test(entry.name) ? [path] : [];
  });
}

/** Each code point above U+007F with the files it appears in. */
function nonAsciiCodePoints(files: string[]): Map<number, string[]> {
  const found = new Map<number, string[]>();
  for (const file of files) {
    for (const char of new Set<string>(readFileSync(file, 'utf8') as string)) {
      const code = char.codePointAt(0) ?? 0;
      if (code <= 0x7f) continue;
      found.set(code, [...(found.get(code) ?? []), file.slice(SRC.length)]);
    }
  }
  return found;
}

/**
 * The code point ranges the installed fonts cover, from fontconfig's list of
 * every font's character set ("20-7e a0-17f 192 …", one font a line). One
 * list for all characters: a fontconfig run per character took seconds on a
 * loaded machine, past the test's time limit.
 */
function coveredRanges(): [number, number][] {
  const out: string = execFileSync('fc-list', ['--format', '%{charset}\\n'], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  return out
    .split(/\s+/)
    .filter((range) => range !== '')
    .map((range) => {
      const [from, to = from] = range.split('-');
      return [parseInt(from, 16), parseInt(to, 16)];
    });
}

const hex = (code: number) => `U+${code.toString(16).toUpperCase().padStart(4, '0')}`;

describe('glyphs of the interface', () => {
  const codePoints = nonAsciiCodePoints(sourceFiles(SRC));

  it('finds the symbols the dictionaries and components use, emoji included', () => {
    for (const symbol of ['—', '→', '⚠', '🪲', '💡', '❓', 'Ж']) {
      expect(codePoints.has(symbol.codePointAt(0) ?? 0), symbol).toBe(true);
    }
  });

  it('have an installed font for every character', () => {
    const ranges = coveredRanges();
    const uncovered = [...codePoints.entries()]
      .filter(([code]) => !ranges.some(([from, to]) => from <= code && code <= to))
      .map(([code, files]) => `${hex(code)} ${String.fromCodePoint(code)} in ${files.slice(0, 3).join(', ')}`);
    expect(uncovered).toEqual([]);
  });
});
