#!/usr/bin/env node
// A stand-in for the back end's loopback bridge, for checking the interface
// and bridge.e2e.mjs without the real back end. Same wire contract:
//   every request needs `Authorization: Bearer <token>`, else 401;
//   GET / and asset paths serve the built interface;
//   POST /invoke {"cmd","args"} -> {"ok":true,"value"} | {"ok":false,"error"};
//   GET /events  Server-Sent Events `data: {"event","payload"}`.
//
// As a program: node e2e/fake-bridge.mjs [--dist DIR] [--data-dir DIR]
// prints {"port","token"} (and writes <data-dir>/ipc-bridge.json) and serves
// until interrupted. Listens on 127.0.0.1 only.

import { randomBytes, timingSafeEqual } from 'node:crypto';
import { createServer } from 'node:http';
import { readFile, rename, stat, writeFile } from 'node:fs/promises';
import { extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const KEEP_ALIVE_MS = 15_000;
const MAX_BODY_BYTES = 1 << 20;

export const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.webp': 'image/webp',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.wasm': 'application/wasm',
};

export const defaultDistDir = () =>
  resolve(process.env.BRIMVALE_UI_OUT_DIR || fileURLToPath(new URL('../dist', import.meta.url)));

/**
 * Starts the fake bridge. `commands` maps a command name to a function of
 * its args returning {ok, value} or {ok, error}, or a promise of one; the default answers the
 * page's engine commands as a back end outside automated runs would.
 */
const engineAnswers = ({ command }) =>
  command === 'get_e2e_mode' ? { ok: true, value: { active: false } } : { ok: true, value: null };

export async function startFakeBridge({ distDir = defaultDistDir(), token, commands } = {}) {
  token ??= randomBytes(16).toString('hex');
  commands ??= { engine_command: engineAnswers };
  const expected = Buffer.from(`Bearer ${token}`);
  const streams = new Set();

  const authorized = (req) => {
    const got = Buffer.from(req.headers.authorization ?? '');
    return got.length === expected.length && timingSafeEqual(got, expected);
  };

  const send = (res, status, type, body) => {
    res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(body);
  };

  async function serveFile(req, res) {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = resolve(distDir, `.${path === '/' ? '/index.html' : path}`);
    if (file !== distDir && !file.startsWith(distDir + sep)) return send(res, 404, 'text/plain', 'not found');
    try {
      if (!(await stat(file)).isFile()) throw new Error('not a file');
      send(res, 200, CONTENT_TYPES[extname(file)] ?? 'application/octet-stream', await readFile(file));
    } catch {
      send(res, 404, 'text/plain', 'not found');
    }
  }

  async function handleInvoke(req, res) {
    let size = 0;
    const parts = [];
    for await (const part of req) {
      size += part.length;
      if (size > MAX_BODY_BYTES) return send(res, 413, 'text/plain', 'body too large');
      parts.push(part);
    }
    let request;
    try {
      request = JSON.parse(Buffer.concat(parts).toString('utf8'));
    } catch {
      return send(res, 400, 'application/json', JSON.stringify({ ok: false, error: 'Invalid JSON body' }));
    }
    const command = commands[request?.cmd];
    // A command may answer later (a promise), as a slow back end would.
    const answer = command ? await command(request.args ?? {}) : { ok: false, error: `Unknown command: ${request?.cmd}` };
    send(res, 200, 'application/json', JSON.stringify(answer));
  }

  function handleEvents(req, res) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', Connection: 'keep-alive' });
    res.write(': connected\n\n');
    const timer = setInterval(() => res.write(': keep-alive\n\n'), KEEP_ALIVE_MS);
    const stream = { res, timer };
    streams.add(stream);
    req.on('close', () => {
      clearInterval(timer);
      streams.delete(stream);
    });
  }

  const server = createServer((req, res) => {
    if (!authorized(req)) return send(res, 401, 'text/plain', 'unauthorized');
    const path = new URL(req.url, 'http://x').pathname;
    if (req.method === 'POST' && path === '/invoke') return void handleInvoke(req, res);
    if (req.method === 'GET' && path === '/events') return handleEvents(req, res);
    if (req.method === 'GET') return void serveFile(req, res);
    send(res, 405, 'text/plain', 'method not allowed');
  });
  await new Promise((ok, fail) => server.once('error', fail).listen(0, '127.0.0.1', ok));

  return {
    port: server.address().port,
    token,
    /** Sends one event to every open event stream. */
    emit(event, payload) {
      const line = `data: ${JSON.stringify({ event, payload })}\n\n`;
      for (const { res } of streams) res.write(line);
    },
    close() {
      for (const { res, timer } of streams) {
        clearInterval(timer);
        res.end();
      }
      streams.clear();
      // A page kept in the browser's back-forward cache, or a request still
      // waiting on a slow answer, holds its connection open, and close()
      // alone would wait for it: the fake back end ends them all.
      const closed = new Promise((ok) => server.close(() => ok()));
      server.closeAllConnections();
      return closed;
    },
  };
}

async function main(argv) {
  const option = (name) => {
    const i = argv.indexOf(name);
    return i === -1 ? undefined : argv[i + 1];
  };
  const dist = option('--dist');
  const dataDir = option('--data-dir');
  const bridge = await startFakeBridge({ distDir: dist ? resolve(dist) : undefined });
  const info = JSON.stringify({ port: bridge.port, token: bridge.token });
  if (dataDir) {
    // Written atomically, as the real back end does, so a reader never sees half a file.
    const target = join(dataDir, 'ipc-bridge.json');
    await writeFile(`${target}.tmp`, info);
    await rename(`${target}.tmp`, target);
  }
  console.log(info);
  const stop = () => bridge.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  await main(process.argv.slice(2));
}
