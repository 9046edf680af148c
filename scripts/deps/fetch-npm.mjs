// Fetches the npm packages pinned in scripts/deps/package.json as tarballs,
// checks each against the integrity hash recorded in package-lock.json and
// unpacks it to <dest>/node_modules/<name>/.
//
// Why not `npm ci`: these packages are only carriers of sources, libraries and
// data files. Installing them would pull their whole dependency graph (about
// 150 packages, among them a 300 MB ONNX Runtime for Node that nothing here
// uses), and `npm ci` refuses this lock anyway because one package names
// optional platform builds that were never published. Nothing is installed
// and no package script ever runs.
//
// Usage: node fetch-npm.mjs <dest-dir>
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { createReadStream, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const dest = process.argv[2];
if (!dest) {
  console.error('usage: node fetch-npm.mjs <dest-dir>');
  process.exit(2);
}

const manifest = JSON.parse(readFileSync(join(here, 'package.json'), 'utf8'));
const lock = JSON.parse(readFileSync(join(here, 'package-lock.json'), 'utf8'));

function sriOf(file) {
  return new Promise((resolve, reject) => {
    const hash = createHash('sha512');
    createReadStream(file)
      .on('data', (chunk) => hash.update(chunk))
      .on('end', () => resolve(`sha512-${hash.digest('base64')}`))
      .on('error', reject);
  });
}

const modules = join(dest, 'node_modules');
mkdirSync(modules, { recursive: true });
const scratch = mkdtempSync(join(dest, 'fetch-'));

try {
  for (const [name, pinned] of Object.entries(manifest.dependencies)) {
    const entry = lock.packages?.[`node_modules/${name}`];
    if (!entry || entry.version !== pinned || !entry.integrity?.startsWith('sha512-')) {
      throw new Error(`${name}: package-lock.json does not pin ${pinned} with a sha512 integrity; ` +
        'run `npm install --package-lock-only --ignore-scripts` in scripts/deps');
    }

    const packed = execFileSync('npm', ['pack', `${name}@${pinned}`, '--pack-destination', scratch,
      '--json', '--ignore-scripts', '--silent'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
    const tarball = join(scratch, JSON.parse(packed)[0].filename);

    const actual = await sriOf(tarball);
    if (actual !== entry.integrity) {
      throw new Error(`${name}@${pinned}: integrity mismatch\n  expected ${entry.integrity}\n  got      ${actual}`);
    }

    const target = join(modules, name);
    const staging = `${target}.partial`;
    rmSync(staging, { recursive: true, force: true });
    mkdirSync(staging, { recursive: true });
    execFileSync('tar', ['-xzf', tarball, '-C', staging, '--strip-components=1', '--no-same-owner',
      '--no-same-permissions'], { stdio: 'inherit' });
    rmSync(target, { recursive: true, force: true });
    renameSync(staging, target);
    rmSync(tarball, { force: true });
    console.log(`setup:   ${name}@${pinned} ok`);
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
