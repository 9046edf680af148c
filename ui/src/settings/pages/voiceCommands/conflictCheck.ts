// The editor's conflict check: some time after the last phrase change it
// asks the matcher whether one of the new command's phrases already fires
// another command. Answers of an older check are dropped.
import { conflictCandidates, type ConflictCandidate } from './commands';

/** The wait after the last phrase change. */
export const CONFLICT_DELAY_MS = 350;

export interface MatchAnswer {
  outcome?: unknown;
  command_id?: unknown;
  distance?: unknown;
  normalised_tail?: unknown;
}

export interface ConflictFound {
  phrase: string;
  id: string;
  distance: number;
}

export interface ConflictCheckDeps {
  match(candidate: ConflictCandidate): Promise<MatchAnswer | null>;
  /** The warning to show, or null to clear it. */
  report(conflict: ConflictFound | null): void;
  log(message: string, error: unknown): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
}

export function createConflictCheck(deps: ConflictCheckDeps) {
  let timer: unknown = null;
  let generation = 0;

  async function run(mine: number, candidates: ConflictCandidate[], ownId: string): Promise<void> {
    for (const candidate of candidates) {
      let answer: MatchAnswer | null;
      try {
        answer = await deps.match(candidate);
      } catch (error) {
        if (mine === generation) deps.log('Voice command conflict check failed', error);
        return;
      }
      if (mine !== generation) return;
      if (answer?.outcome === 'matched' && typeof answer.command_id === 'string' && answer.command_id !== ownId) {
        const distance = typeof answer.distance === 'number' ? answer.distance : 0;
        deps.report({ phrase: candidate.text, id: answer.command_id, distance });
        return;
      }
    }
  }

  return {
    /** Restarts the wait; the check then runs on the phrases and prefixes given. */
    schedule(phrases: { ru: string[]; en: string[] }, prefixRu: string, prefixEn: string, ownId: () => string): void {
      generation++;
      if (timer !== null) deps.clearTimer(timer);
      timer = deps.setTimer(() => {
        timer = null;
        const mine = ++generation;
        deps.report(null);
        void run(mine, conflictCandidates(phrases, prefixRu, prefixEn), ownId());
      }, CONFLICT_DELAY_MS);
    },
    /** Stops a waiting check and drops the answers of a running one. */
    stop(): void {
      generation++;
      if (timer !== null) deps.clearTimer(timer);
      timer = null;
    },
  };
}
