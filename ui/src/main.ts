// Entry of every window's page: picks the view and mounts it.
import { mount, type Component } from 'svelte';
import App from './App.svelte';
import { lazyViews, type LazyView } from './app/lazyViews';
import { logger } from './app/logger';
import { startPage } from './app/pageStartup';
import { ipc } from './lib/ipc';
import { SETTINGS_WINDOW_LABEL } from './windows/settingsWindowManager';
import './app.css';

// Pick the transport before anything renders, so a bridge token in the URL
// fragment is taken and hidden at once.
ipc();
startPage();

const target = document.getElementById('app');
if (!target) throw new Error('index.html lacks the #app element');

async function mountView(host: HTMLElement): Promise<void> {
  const mode = new URLSearchParams(window.location.search).get('mode');
  const lazy: LazyView | null = mode === SETTINGS_WINDOW_LABEL ? 'settings' : null;
  const view: Component = lazy ? (await lazyViews[lazy]()).default : App;
  mount(view, { target: host });
}

mountView(target).catch((e: unknown) => {
  logger.error(`Mounting the view failed: ${e instanceof Error ? e.message : String(e)}`, { component: 'main' });
});
