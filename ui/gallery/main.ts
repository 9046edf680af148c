// Test-only page showing every shared style of the interface. Query:
// ?theme=dark|light|cream, ?accent=<colour>. The checks drive it through
// window.gallery; ?page=controls shows the shared controls instead, and
// ?page=settings the settings window's shared components.
import { mount } from 'svelte';
import '../src/app.css';
import { trackInputModality } from '../src/app/mountSteps';
import { applyAccent, applyTheme } from '../src/stores/theme';
import ControlsHarness from './ControlsHarness.svelte';
import Gallery from './Gallery.svelte';
import SettingsHarness from './SettingsHarness.svelte';

const query = new URLSearchParams(window.location.search);
applyTheme(query.get('theme') ?? 'dark');
const accent = query.get('accent');
if (accent) applyAccent(accent);
trackInputModality(document.documentElement, window);

declare global {
  interface Window {
    gallery: { applyTheme: typeof applyTheme; applyAccent: typeof applyAccent };
    /** The shared controls' harness (?page=controls): what the controls reported. */
    harness: { confirms: number; cancels: number; changes: string[]; [more: string]: unknown };
    controls: { openConfirm(): void; setLevel(value: number): void; setMeterActive(on: boolean): void };
    /** The settings components' harness (?page=settings). */
    settingsHarness: {
      setHighlight(label: string | null): void;
      highlightTarget(): string | null;
      showFarRow(shown: boolean): void;
      openFeedback(): void;
      openComboModal(): void;
      comboModalOpen(): boolean;
    };
  }
}
window.gallery = { applyTheme, applyAccent };

const pages = { controls: ControlsHarness, settings: SettingsHarness };
mount(pages[query.get('page') as keyof typeof pages] ?? Gallery, { target: document.getElementById('app')! });
