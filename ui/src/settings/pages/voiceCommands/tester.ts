// The page's tester: a dry run of the matcher on typed text, some time after
// the last input; an answer older than the newest request is dropped.
import type { MatchAnswer } from './conflictCheck';

/** The wait after the last input or language change. */
export const TESTER_DELAY_MS = 250;

export type TesterResult =
  | { kind: 'matched'; id: string }
  | { kind: 'prefix_only' }
  | { kind: 'no_match'; tail: string | null }
  | { kind: 'no_prefix' };

/** The result an answer of the matcher shows. */
export function testerResult(answer: MatchAnswer | null): TesterResult {
  switch (answer?.outcome) {
    case 'matched':
      return { kind: 'matched', id: typeof answer.command_id === 'string' ? answer.command_id : '' };
    case 'prefix_only':
      return { kind: 'prefix_only' };
    case 'no_match':
      return { kind: 'no_match', tail: typeof answer.normalised_tail === 'string' && answer.normalised_tail !== '' ? answer.normalised_tail : null };
    default:
      return { kind: 'no_prefix' };
  }
}

export interface TesterDeps {
  match(text: string, language: string): Promise<MatchAnswer | null>;
  show(result: TesterResult | null): void;
  log(message: string, error: unknown): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
}

export function createTester(deps: TesterDeps) {
  let timer: unknown = null;
  let request = 0;

  return {
    /** Restarts the wait; a blank text clears the result and asks nothing. */
    schedule(text: string, language: string): void {
      if (timer !== null) deps.clearTimer(timer);
      timer = deps.setTimer(() => {
        timer = null;
        const mine = ++request;
        if (text.trim() === '') {
          deps.show(null);
          return;
        }
        deps.match(text, language).then(
          (answer) => {
            if (mine === request) deps.show(testerResult(answer));
          },
          (error: unknown) => {
            if (mine !== request) return;
            deps.log('Voice command test match failed', error);
            deps.show(null);
          },
        );
      }, TESTER_DELAY_MS);
    },
    /** Stops a waiting match and drops the answer of a running one. */
    stop(): void {
      if (timer !== null) deps.clearTimer(timer);
      timer = null;
      request++;
    },
  };
}
