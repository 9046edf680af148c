// Builds the test-only style gallery (ui/gallery/) for the style checks; it
// is never part of the interface the program embeds.
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';

const root = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
  root: resolve(root, 'gallery'),
  base: './',
  plugins: [tailwindcss(), svelte()],
  build: {
    outDir: process.env.BRIMVALE_GALLERY_OUT_DIR ? resolve(process.env.BRIMVALE_GALLERY_OUT_DIR) : resolve(root, 'dist-gallery'),
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
  },
});
