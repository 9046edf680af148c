import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';

const root = fileURLToPath(new URL('.', import.meta.url));
const src = resolve(root, 'src');

// The C++ build passes its own asset folder; a relative value is taken from
// the folder npm runs in (ui/).
const outDir = process.env.BRIMVALE_UI_OUT_DIR ? resolve(process.env.BRIMVALE_UI_OUT_DIR) : resolve(root, 'dist');

// Vite's own cache (the test runner's prepared dependencies) goes where the
// caller says: a read-only checkout has no writable node_modules/.vite.
const cacheDir = process.env.BRIMVALE_UI_CACHE_DIR ? resolve(process.env.BRIMVALE_UI_CACHE_DIR) : undefined;

// Code every view needs lives in a few named chunks that the page preloads;
// the settings window and the first-run wizard stay in chunks of their own
// that load only when those views are shown.
const sharedChunks = [
  { name: 'logger', test: /[\\/]src[\\/]app[\\/]logger\.ts$/, priority: 30 },
  { name: 'shellClient', test: /[\\/]src[\\/]lib[\\/](ipc|sse)\.ts$/, priority: 30 },
  {
    name: 'settingsWindowManager',
    /** @param {string} id */
    test: (id) =>
      /[\\/]node_modules[\\/]svelte[\\/]/.test(id) ||
      id.startsWith(resolve(src, 'lib', 'i18n')) ||
      id.startsWith(resolve(src, 'windows', 'settingsWindowManager')),
    priority: 20,
  },
];

// Eight hexadecimal-like characters of content hash in every built name.
const HASHED = '[name]-[hash:8]';

export default defineConfig({
  root,
  cacheDir,
  // Relative asset URLs: pages load from the bridge's "/", from a custom URI
  // scheme in the webview, or from a file path.
  base: './',
  plugins: [tailwindcss(), svelte()],
  build: {
    outDir,
    // The folder may sit outside ui/; clear it anyway so stale hashed assets
    // never get embedded.
    emptyOutDir: true,
    target: 'es2022',
    // Both webviews know module preloading; no polyfill script.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: { index: resolve(root, 'index.html') },
      output: {
        entryFileNames: `assets/${HASHED}.js`,
        chunkFileNames: `assets/${HASHED}.js`,
        assetFileNames: `assets/${HASHED}[extname]`,
        codeSplitting: { groups: sharedChunks },
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // Each test file still runs in a module context of its own, in worker
    // threads rather than child processes: a quarter less processor time
    // for the whole run, mostly in starting and importing.
    pool: 'threads',
  },
});
