import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

const root = fileURLToPath(new URL('.', import.meta.url));

// One HTML page per window label; the shell opens <label>.html (the "main"
// window is index.html). Add later windows here.
const pages: Record<string, string> = {
  main: resolve(root, 'index.html'),
};

// The C++ build passes its own asset folder; a relative value is taken from
// the folder npm runs in (ui/).
const outDir = process.env.BRIMVALE_UI_OUT_DIR ? resolve(process.env.BRIMVALE_UI_OUT_DIR) : resolve(root, 'dist');

export default defineConfig({
  root,
  // Relative asset URLs: pages load from the bridge's "/", from a custom URI
  // scheme in the webview, or from a file path.
  base: './',
  plugins: [svelte()],
  build: {
    outDir,
    // The folder may sit outside ui/; clear it anyway so stale hashed assets
    // never get embedded.
    emptyOutDir: true,
    target: 'es2022',
    rolldownOptions: {
      input: pages,
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
