// Entry of the "main" window (the floating bar).
import { mount } from 'svelte';
import App from './App.svelte';
import { ipc } from './lib/ipc';
import './app.css';

// Pick the transport before anything renders, so a bridge token in the URL
// fragment is taken and hidden at once.
ipc();

const target = document.getElementById('app');
if (!target) throw new Error('index.html lacks the #app element');

export default mount(App, { target });
