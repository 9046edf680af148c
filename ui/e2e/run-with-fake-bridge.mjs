#!/usr/bin/env node
// Runs bridge.e2e.mjs against fake-bridge.mjs, to check the e2e script itself
// while the real back end is not at hand: it must pass on a good answer and
// fail, saying why, on an IPC error and on a wrong token.
// Needs a built interface (npm run build) in BRIMVALE_UI_OUT_DIR or dist/.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defaultDistDir, startFakeBridge } from './fake-bridge.mjs';

const e2eScript = fileURLToPath(new URL('./bridge.e2e.mjs', import.meta.url));

const scenarios = [
  {
    name: 'back end answers the page',
    commands: undefined,
    wantExit: 0,
    wantOutput: /e2e: 1 passed, 0 failed/,
  },
  {
    name: 'engine commands fail',
    commands: { engine_command: () => ({ ok: false, error: 'Settings store unavailable' }) },
    wantExit: 1,
    wantOutput: /engine command of the page failed: "Settings store unavailable/,
  },
  {
    name: 'wrong token',
    commands: undefined,
    wrongToken: true,
    wantExit: 1,
    wantOutput: /answered HTTP 401/,
  },
];

function runE2e(env) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [e2eScript], { env: { ...process.env, ...env } });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('close', (code) => resolve({ code, output }));
  });
}

const dist = defaultDistDir();
if (!existsSync(join(dist, 'index.html'))) {
  console.error(`no built interface in ${dist}: run npm run build first`);
  process.exit(1);
}

let passed = 0;
let failed = 0;
for (const s of scenarios) {
  const bridge = await startFakeBridge({ distDir: dist, commands: s.commands });
  const { code, output } = await runE2e({
    BRIMVALE_BRIDGE_PORT: String(bridge.port),
    BRIMVALE_BRIDGE_TOKEN: s.wrongToken ? (bridge.token[0] === '0' ? '1' : '0') + bridge.token.slice(1) : bridge.token,
  });
  await bridge.close();
  const ok = code === s.wantExit && s.wantOutput.test(output);
  if (ok) passed++;
  else failed++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${s.name} (exit ${code})`);
  if (!ok) console.log(output.replace(/^/gm, '    '));
}
console.log(`fake-bridge: ${passed} passed, ${failed} failed`);
process.exit(failed > 0 ? 1 : 0);
