// Serves the built interface (BRIMVALE_UI_OUT_DIR, else ui/dist) on a port of
// its own with the program's bridge routes passed through, so that a browser
// check loads the pages the program embeds and still talks to the program.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { CONTENT_TYPES, defaultDistDir } from './fake-bridge.mjs';

/**
 * Starts the server in front of the bridge at `bridgeOrigin`. A path that
 * names no file gets the index page, as a window's page address does.
 * Resolves to `{ server, origin }`.
 */
export async function serveBuiltInterface(bridgeOrigin) {
  const dist = defaultDistDir();
  if (!fs.existsSync(path.join(dist, 'index.html'))) throw new Error(`no built interface in ${dist}: run npm run build first`);
  const passThrough = /^\/(invoke|events|emit|sim)(\/|\?|$)/;
  const serveFile = (req, res) => {
    const wanted = path.resolve(dist, `.${decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)}`);
    const inside = wanted.startsWith(dist + path.sep) && fs.existsSync(wanted) && fs.statSync(wanted).isFile();
    const file = inside ? wanted : path.join(dist, 'index.html');
    res.writeHead(200, { 'Content-Type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(file));
  };
  const server = http.createServer((req, res) => {
    if (!passThrough.test(req.url ?? '')) return serveFile(req, res);
    const forward = http.request(`${bridgeOrigin}${req.url}`, { method: req.method, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode ?? 502, answer.headers);
      answer.pipe(res);
    });
    forward.on('error', () => res.destroy());
    // A page that goes ends its event stream at the bridge too (the bridge serves only so many).
    res.on('close', () => forward.destroy());
    req.pipe(forward);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}
