// <script lang="ts"> in components is handled by Svelte 5 itself; this file
// exists so svelte-check and the Vite plugin read the same options.
export default {};
