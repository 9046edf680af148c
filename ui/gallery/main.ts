// Test-only page showing every shared style of the interface. Query:
// ?theme=dark|light|cream, ?accent=<colour>. The checks drive it through
// window.gallery.
import { mount } from 'svelte';
import '../src/app.css';
import { trackInputModality } from '../src/app/mountSteps';
import { applyAccent, applyTheme } from '../src/stores/theme';
import Gallery from './Gallery.svelte';

const query = new URLSearchParams(window.location.search);
applyTheme(query.get('theme') ?? 'dark');
const accent = query.get('accent');
if (accent) applyAccent(accent);
trackInputModality(document.documentElement, window);

declare global {
  interface Window {
    gallery: { applyTheme: typeof applyTheme; applyAccent: typeof applyAccent };
  }
}
window.gallery = { applyTheme, applyAccent };

mount(Gallery, { target: document.getElementById('app')! });
