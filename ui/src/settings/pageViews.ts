// The view of each settings page. A page that is not built yet has no entry
// here and shows a stub card with its title and description; a page's issue
// adds its view below (one import, one line), which replaces the stub.
//
// Every view receives SettingsPageProps and declares only the inputs it uses.

import type { Component } from 'svelte';
import type { PageId } from './pages';
import AboutPage from './pages/AboutPage.svelte';
import PerformancePage from './pages/PerformancePage.svelte';
import AdvancedPage from './pages/advanced/AdvancedPage.svelte';
import LlmSettings from './pages/llm/LlmSettings.svelte';
import VoiceCommandsPage from './pages/VoiceCommandsPage.svelte';
import AppearancePage from './pages/AppearancePage.svelte';
import AudioPage from './pages/AudioPage.svelte';
import ModelSettings from './pages/ModelSettings.svelte';
import GeneralPage from './pages/GeneralPage.svelte';
import HistoryPage from './pages/HistoryPage.svelte';

export interface SettingsPageProps {
  /** The requested sub-tab (validated for the page), or null; it changes while the page stays mounted. */
  subtab: string | null;
  /** Shows `page`, on `subtab` when it is valid there (else none). */
  navigate(page: PageId, subtab?: string | null): void;
  /** Shows the page of "page#elementId" and flashes the element; the sub-tab stays as it is. */
  navigateTo(target: string): void;
  /** Recognition page: open the model catalogue (from the URL's action=download or bv:open_model_catalog). */
  autoOpenCatalog: boolean;
  /** Recognition page: the catalogue is open; clears both requests. */
  onCatalogOpened(): void;
}

/** A page view: it takes any of SettingsPageProps, or none of them. */
export type PageView = Component<SettingsPageProps> | Component<{}>;

export const PAGE_VIEWS: Readonly<Partial<Record<PageId, PageView>>> = {
  about: AboutPage,
  advanced: AdvancedPage,
  llm: LlmSettings,
  voice_commands: VoiceCommandsPage,
  appearance: AppearancePage,
  audio: AudioPage,
  model: ModelSettings,
  general: GeneralPage,
  history: HistoryPage,
  performance: PerformancePage,
};
