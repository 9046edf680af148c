// The wording of update errors: the first matching pattern decides the
// sentence shown and whether it is an information or an error.

import { t } from './i18n';

export type UpdaterErrorSeverity = 'info' | 'error';

interface ErrorCase {
  pattern: RegExp;
  key: string;
  severity: UpdaterErrorSeverity;
}

/** In order: the first match wins. */
export const UPDATER_ERROR_CASES: readonly ErrorCase[] = [
  { pattern: /not found in the archive/i, key: 'updater.error_no_binary', severity: 'error' },
  { pattern: /signature.*(verif|match)|did not match/i, key: 'updater.error_signature', severity: 'error' },
  { pattern: /\b(401|403|unauthorized|forbidden|authentication)\b/i, key: 'updater.errorAuth', severity: 'error' },
  { pattern: /\b(500|502|503|504|internal server|bad gateway|service unavailable)\b/i, key: 'updater.errorServer', severity: 'info' },
  { pattern: /timed?\s*out|timeout/i, key: 'updater.errorTimeout', severity: 'info' },
  { pattern: /dns|failed to lookup|no such host|name resolution/i, key: 'updater.errorDns', severity: 'info' },
  {
    pattern:
      /could not fetch|fetch a valid release|connection refused|connect(\s*(reset|closed|aborted))?|network|tcp|sending request|econnrefused|unreachable|os error 10061|os error 111|curl|libcurl/i,
    key: 'updater.error_unavailable',
    severity: 'info',
  },
  { pattern: /release json/i, key: 'updater.error_fetch_json', severity: 'error' },
];

function matchCase(error: string): ErrorCase | null {
  return UPDATER_ERROR_CASES.find((c) => c.pattern.test(error)) ?? null;
}

/** The sentence shown for an update error; unknown errors keep their raw text. */
export function updaterErrorText(error: string, translate: typeof t = t): string {
  const match = matchCase(error);
  return match ? translate(match.key) : translate('updater.error_unknown', { error });
}

export function updaterErrorSeverity(error: string): UpdaterErrorSeverity {
  return matchCase(error)?.severity ?? 'error';
}
