// The test-only gallery (ui/gallery) for the suites that serve it: the folder
// the main build made (BRIMVALE_UI_GALLERY_DIR, read only: suites running
// side by side share it), else a build of its own into a temporary folder
// that done() removes.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = fileURLToPath(new URL('..', import.meta.url));

/** @returns {Promise<{ dir: string, done: () => void }>} */
export async function builtGallery(prefix = 'brimvale-gallery-') {
  const shared = process.env.BRIMVALE_UI_GALLERY_DIR;
  if (shared) {
    const dir = resolve(shared);
    if (!existsSync(join(dir, 'index.html'))) throw new Error(`no built gallery in ${dir} (BRIMVALE_UI_GALLERY_DIR)`);
    return { dir, done: () => {} };
  }
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const done = () => rmSync(dir, { recursive: true, force: true });
  try {
    const { build } = await import('vite');
    process.env.BRIMVALE_GALLERY_OUT_DIR = dir;
    await build({ configFile: join(uiDir, 'vite.gallery.config.js'), configLoader: 'native', logLevel: 'warn' });
  } catch (e) {
    done();
    throw e;
  }
  return { dir, done };
}
