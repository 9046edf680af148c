#!/usr/bin/env node
// Writes THIRD_PARTY_LICENSES.md: the licences of what the program is built
// from. Three sections: the interface's run-time npm packages (ui/), the npm
// packages whose sources, libraries and data the native build takes
// (scripts/deps/), and the Debian libraries the executable is built with (the
// *-dev lines of scripts/deps/debian-packages.txt, header-only ones such as
// nlohmann-json included, with their copyright files).
//
//   node scripts/third-party-licenses.mjs <repository root> <output file>
//
// Missing packages or copyright files are listed without a text rather than
// failing the build.

import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

const [root, output] = process.argv.slice(2);
if (!root || !output) {
  console.error('usage: third-party-licenses.mjs <repository root> <output file>');
  process.exit(2);
}

const LICENSE_FILE = /^(licen[cs]e|copying|notice)(\.(md|txt|meta))?$/i;
// A fence longer than any run of backticks a licence text holds.
const FENCE = '~~~~~~~~';

function licenceTexts(folder) {
  if (!existsSync(folder)) return [];
  return readdirSync(folder)
    .filter((name) => LICENSE_FILE.test(name) && !name.endsWith('.meta'))
    .sort()
    .map((name) => readFileSync(join(folder, name), 'utf8').replaceAll(FENCE, '~~~'));
}

function fenced(text) {
  return `${FENCE}text\n${text.trimEnd()}\n${FENCE}\n`;
}

/** The top-level packages a lockfile installs, by name. */
function lockedPackages(lockPath) {
  const lock = JSON.parse(readFileSync(lockPath, 'utf8'));
  return Object.entries(lock.packages ?? {})
    .filter(([path]) => path.startsWith('node_modules/') && !path.slice('node_modules/'.length).includes('/node_modules/'))
    .map(([path, entry]) => ({ name: path.slice('node_modules/'.length), version: entry.version, license: entry.license ?? 'see the package' }))
    .sort((a, b) => a.name.localeCompare(b.name));
}

function npmSection(title, lockPath, modulesDir, names) {
  const lines = [`## ${title}\n`];
  const packages = lockedPackages(lockPath).filter((p) => names.includes(p.name));
  for (const p of packages) {
    lines.push(`### ${p.name} ${p.version}\n`, `- License: ${p.license}\n`);
    for (const text of licenceTexts(join(modulesDir, p.name))) lines.push(fenced(text));
  }
  return lines.join('\n');
}

function debianSection() {
  const list = readFileSync(join(root, 'scripts', 'deps', 'debian-packages.txt'), 'utf8')
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => /^[a-z0-9][a-z0-9.+-]*-dev$/.test(line) && !/^lib(gtest|gmock|benchmark|clang)/.test(line));
  const lines = ['## Debian libraries\n'];
  for (const name of list.sort()) {
    let version = '';
    try {
      version = execFileSync('dpkg-query', ['-W', '-f=${Version}', name], { encoding: 'utf8' }).trim();
    } catch {
      version = 'not installed';
    }
    lines.push(`### ${name} ${version}\n`);
    const copyright = `/usr/share/doc/${name}/copyright`;
    if (existsSync(copyright)) lines.push(fenced(readFileSync(copyright, 'utf8').replaceAll(FENCE, '~~~')));
  }
  return lines.join('\n');
}

const nativePins = Object.keys(JSON.parse(readFileSync(join(root, 'scripts', 'deps', 'package.json'), 'utf8')).dependencies ?? {});
// The interface's run-time packages, and the build-time ones whose code,
// styles or fonts end up in the built pages.
const BUNDLED_UI_PACKAGES = ['svelte', '@lucide/svelte', '@fontsource-variable/nunito', '@fontsource-variable/unbounded', '@fontsource-variable/inter', '@fontsource-variable/jetbrains-mono', 'tailwindcss'];
const uiPins = [
  ...Object.keys(JSON.parse(readFileSync(join(root, 'ui', 'package.json'), 'utf8')).dependencies ?? {}),
  ...BUNDLED_UI_PACKAGES,
];
const document = [
  '# Third-party licenses\n',
  'Brimvale is built from the open-source work listed below: the packages of its interface, the speech and text engines and their run-time libraries, and the system libraries it links.\n',
  npmSection('Interface packages', join(root, 'ui', 'package-lock.json'), join(root, 'ui', 'node_modules'), uiPins),
  npmSection('Speech and text engines', join(root, 'scripts', 'deps', 'package-lock.json'), join(root, '.deps', 'npm', 'node_modules'), nativePins),
  debianSection(),
].join('\n');

const temporary = join(dirname(output), `.THIRD_PARTY_LICENSES.md.${process.pid}`);
writeFileSync(temporary, document);
renameSync(temporary, output);
