// The page's command list and its one saving path: every change takes the
// new list at once, drops the undo snapshot and writes `voice_commands_list`
// whole; a failed write puts the previous list back unless something else
// changed it meanwhile. A delete, an import or a reset keeps the list before
// it as the undo snapshot for a while.
import type { VoiceCommand } from './commands';

/** How long a delete, import or reset can be undone. */
export const UNDO_MS = 30_000;

export interface CommandListDeps {
  /** Writes the whole list setting. */
  write(list: VoiceCommand[]): Promise<unknown>;
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(timer: unknown): void;
}

export function createCommandList(deps: CommandListDeps) {
  const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
  let list = $state.raw<VoiceCommand[]>([]);
  let snapshot = $state.raw<VoiceCommand[] | null>(null);
  let timer: unknown = null;

  function dropSnapshot(): void {
    if (timer !== null) clearTimer(timer);
    timer = null;
    snapshot = null;
  }

  /** Shows `next` at once and writes it; rejects with the write's failure after the rollback. */
  async function save(next: VoiceCommand[]): Promise<void> {
    const previous = list;
    list = next;
    dropSnapshot();
    try {
      await deps.write(next);
    } catch (error) {
      if (list === next) list = previous;
      throw error;
    }
  }

  /** Saves `next` and, once written, keeps the list before it as the undo snapshot for UNDO_MS. */
  async function saveUndoable(next: VoiceCommand[]): Promise<void> {
    const previous = list;
    await save(next);
    dropSnapshot();
    snapshot = previous;
    timer = setTimer(() => {
      timer = null;
      snapshot = null;
    }, UNDO_MS);
  }

  return {
    get list(): VoiceCommand[] {
      return list;
    },
    /** The list a delete, import or reset replaced, while it can be undone. */
    get snapshot(): VoiceCommand[] | null {
      return snapshot;
    },
    /** Replaces the list without writing it (loading). */
    set(next: VoiceCommand[]): void {
      list = next;
    },
    save,
    saveUndoable,
    /** Saves the snapshot as the list (which ends the snapshot). */
    undo(): Promise<void> {
      return snapshot === null ? Promise.resolve() : save(snapshot);
    },
    /** Ends the snapshot and its timer (the page closing). */
    dispose: dropSnapshot,
  };
}

export type CommandList = ReturnType<typeof createCommandList>;
