// Runs the asset bundle's generator on sets of built file names for which
// the table's hash once found no layout ("no perfect hash found"), which
// broke the build after an unrelated change of the interface. Each set is
// written as a small built-interface folder; the generator must succeed and
// list every file in its table.
//
//   node asset_bundle_names_test.mjs <make_asset_bundle.mjs> <names.json>

import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [generator, namesFile] = process.argv.slice(2);
const sets = JSON.parse(readFileSync(namesFile, 'utf8'));
let failed = 0;
for (const [label, names] of Object.entries(sets)) {
  const root = mkdtempSync(join(tmpdir(), 'asset-names-'));
  try {
    const dist = join(root, 'dist');
    mkdirSync(join(dist, 'assets'), { recursive: true });
    writeFileSync(join(dist, 'index.html'), '<!doctype html><title>t</title>');
    for (const name of names) writeFileSync(join(dist, name), `/* ${name} */`);
    const run = spawnSync(process.execPath, [generator, dist, join(root, 'out')], { encoding: 'utf8' });
    const table = run.status === 0 ? readFileSync(join(root, 'out', 'asset_bundle.cpp'), 'utf8') : '';
    const missing = names.filter((name) => !table.includes(JSON.stringify(name)));
    if (run.status !== 0 || missing.length > 0) {
      failed++;
      console.log(`FAIL ${label}: exit ${run.status} ${run.stderr.trim()} missing ${missing.length}`);
    } else {
      console.log(`ok ${label}: ${names.length + 1} files`);
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}
process.exit(failed === 0 ? 0 : 1);
