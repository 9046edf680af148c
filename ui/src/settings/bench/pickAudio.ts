// The shell's open-file dialog for a benchmark's WAV file.

import type { InvokeFn as Invoke } from '../../lib/api';

/** One WAV file chosen by the user, or null when the dialog was dismissed. */
export async function chooseBenchAudio(invoke: Invoke, title: string, filterName: string): Promise<string | null> {
  const chosen = await invoke('plugin:dialog|open', {
    options: { multiple: false, title, filters: [{ name: filterName, extensions: ['wav'] }] },
  });
  if (typeof chosen === 'string' && chosen !== '') return chosen;
  if (Array.isArray(chosen) && typeof chosen[0] === 'string') return chosen[0];
  return null;
}
