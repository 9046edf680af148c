// The files of a hub repository that a model can be downloaded as: asked
// for once per repository, only the answer for the repository still shown
// counts, and a failed list is asked again when the repository is shown again.

import type { QuantFile } from './catalog';
import type { EngineCommandFn } from '../../../lib/api';
import { toAppError } from '../../../lib/api';

export interface HfQuantListDeps {
  engineCommand: EngineCommandFn;
  warn(message: string, context?: Record<string, unknown>): void;
}

export function createHfQuantList(deps: HfQuantListDeps, ext: string | null = '.bin') {
  const state = $state({ files: [] as QuantFile[], loading: false });
  let current: string | null = null;
  let loaded: string | null = null;

  /** Shows the files of `repo` (nothing for an empty one). */
  async function show(repo: string | null): Promise<void> {
    current = repo && repo !== '' ? repo : null;
    if (current === null || current === loaded) return;
    const asked = current;
    // The files shown are cleared for the new repository, so none is loaded
    // any more: a switch back to the previous one must ask again.
    loaded = null;
    state.loading = true;
    state.files = [];
    try {
      const answer = await deps.engineCommand('list_hf_files', ext ? { repo: asked, ext } : { repo: asked });
      if (asked !== current) return;
      state.files = Array.isArray(answer?.files) ? answer.files : [];
      loaded = asked;
    } catch (error) {
      deps.warn('Listing the hub files failed', { repo: asked, error: toAppError(error).message });
      if (asked === current) state.files = [];
    } finally {
      if (asked === current) state.loading = false;
    }
  }

  return {
    get files() {
      return state.files;
    },
    get loading() {
      return state.loading;
    },
    show,
  };
}
