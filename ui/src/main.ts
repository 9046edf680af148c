// Entry of every window's page: the start-up steps, then the root view,
// which picks this window's view.
import { mount } from 'svelte';
import Root from './Root.svelte';
import { startPage } from './app/pageStartup';
import { ipc } from './lib/ipc';
import './app.css';

// Pick the transport before anything renders, so a bridge token in the URL
// fragment is taken and hidden at once.
ipc();
startPage();

const target = document.getElementById('app');
if (!target) throw new Error('index.html lacks the #app element');
mount(Root, { target });
