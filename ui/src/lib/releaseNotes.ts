// The release notes embedded in the page: newest release first, each a
// "## [version] - date" heading with a "### RU" and a "### EN" bullet list.

import notesText from '../assets/RELEASE_NOTES.md?raw';

export interface Release {
  version: string;
  date: string;
  notes: { ru: string[]; en: string[] };
}

const RELEASE_HEADING = /^##\s+\[([^\]]+)\]\s*[—-]?\s*(.*)$/;
const LANGUAGE_HEADING = /^###\s+(RU|EN)\s*$/i;
const BULLET = /^[-*]\s+(.*\S)\s*$/;

function stripBold(text: string): string {
  return text.replace(/\*\*(.+?)\*\*/g, '$1').replace(/__(.+?)__/g, '$1');
}

export function parseReleaseNotes(markdown: string): Release[] {
  const releases: Release[] = [];
  let current: Release | null = null;
  let language: 'ru' | 'en' | null = null;
  let continuation: { list: string[]; index: number } | null = null;

  for (const raw of markdown.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === '') {
      continuation = null;
      continue;
    }
    const heading = RELEASE_HEADING.exec(line);
    if (heading) {
      current = { version: heading[1].trim(), date: heading[2].trim(), notes: { ru: [], en: [] } };
      releases.push(current);
      language = null;
      continuation = null;
      continue;
    }
    if (!current) continue;
    const lang = LANGUAGE_HEADING.exec(line);
    if (lang) {
      language = lang[1].toLowerCase() as 'ru' | 'en';
      continuation = null;
      continue;
    }
    if (line.startsWith('#')) {
      continuation = null;
      continue;
    }
    const bullet = BULLET.exec(line);
    if (bullet && language) {
      const list = current.notes[language];
      list.push(bullet[1]);
      continuation = { list, index: list.length - 1 };
      continue;
    }
    if (continuation) continuation.list[continuation.index] += ` ${line}`;
  }
  for (const release of releases) {
    release.notes.ru = release.notes.ru.map(stripBold);
    release.notes.en = release.notes.en.map(stripBold);
  }
  return releases;
}

/** The release shown as current (the running version's, else the newest) and the others, newest first. */
export function splitReleases(releases: readonly Release[], appVersion: string | null): { current: Release | null; earlier: Release[] } {
  const current = releases.find((r) => r.version === appVersion) ?? releases[0] ?? null;
  return { current, earlier: releases.filter((r) => r !== current) };
}

export const RELEASES: readonly Release[] = parseReleaseNotes(notesText);
